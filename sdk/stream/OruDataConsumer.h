#pragma once
// Consumer of the sensor's own containers: reads the decoder's descriptors and hands each container,
// and each container nested in a wrapper, to the listeners that accept its id.  Runs every listener on
// its own thread; the container bytes are read in place in the byte ring.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "sdk/stream/WorkerThread.h"
#include <vector>

#include "sdk/stream/BaseDataConsumer.h"
#include "sdk/stream/BaseDataDecoder.h"
#include "sdk/stream/DataListener.h"
#include "sdk/stream/RingBuffer.h"
#include "sdk/stream/SDKLogger.h"

class OruDataConsumer : public BaseDataConsumer {
public:
    explicit OruDataConsumer(std::shared_ptr<RingBufferRegistry> registry);
    ~OruDataConsumer() override;

    void SetInputRing(const std::string& ringName) override;
    void SetInputRing(const RingBufferChunk& ring) override;
    void Start() override;
    void Stop() override;

    void AddWrapperId(uint32_t id);
    void SetListener(std::shared_ptr<DataListener> listener);
    void AddListener(std::shared_ptr<DataListener> listener);
    bool IsThreadActive() const { return worker_.IsActive(); }
    const ThreadSleepCounters& Sleeps() const override { return worker_.Sleeps(); }

    // The thread's body in pieces, so that it can also be driven step by step.
    bool BeginConsuming();
    // Delivers at most one descriptor; false when none was there.
    bool ConsumeStep();
    void EndConsuming();

    // Hands one container (and, for a wrapper id, its nested containers) to the listeners.
    void Deliver(const ChunkDescriptor& descriptor);

protected:
    void Run() override;

private:
    using Listeners = std::vector<std::shared_ptr<DataListener>>;
    // Sleeps until the decoder commits a descriptor or Stop.
    void Wait();
    void Dispatch(const Listeners& listeners, uint32_t id, const uint8_t* data, uint32_t length);

    std::shared_ptr<RingBufferChunk> inputRing_;
    // The thread, and the flag its body runs by (the worker's own, under this class's name).
    WorkerThread worker_;
    std::atomic<bool>& running_ = worker_.Running();
    RingReaderSleep sleep_;
    // Lists are replaced whole, so a delivery works on a snapshot while the owner changes them.
    mutable std::mutex listMutex_;
    std::shared_ptr<const std::vector<uint32_t>> wrapperIds_;
    std::shared_ptr<const Listeners> listeners_;
    SDKLogger& logger_;
    std::shared_ptr<RingBufferRegistry> registry_;
    uint32_t consumed_ = 0;
};
