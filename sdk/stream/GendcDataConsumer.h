#pragma once
// Consumer thread of the GenDC stream: pops each container from the frame queue and hands it, by
// shared pointer and with where it began in the stream and the checksum the decoder computed, to every
// listener in list order.  Ticks the stream statistics before every pop and
// sleeps no longer than until the open window is due, so windows close even without traffic.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "sdk/stream/WorkerThread.h"
#include <vector>

#include "sdk/stream/BaseDataConsumer.h"
#include "sdk/stream/DataListener.h"
#include "sdk/stream/GenDCFrameQueue.h"
#include "sdk/stream/SDKLogger.h"
#include "wire/GenDCWire.h"

class GendcDataConsumer : public BaseDataConsumer {
public:
    static constexpr uint32_t kSignature = gendc::kSignature;

    // `longestSleepMs`: the consumer also wakes this often (below 1: only for containers, the
    // statistics window and Stop).
    explicit GendcDataConsumer(int32_t longestSleepMs = 0);
    ~GendcDataConsumer() override;

    // This consumer reads the frame queue, not a ring.
    using BaseDataConsumer::SetInputRing;
    void SetInputRing(const std::string& ringName) override { (void)ringName; }
    void Start() override;
    void Stop() override;

    // Only while the thread is stopped.
    void SetFrameQueue(std::shared_ptr<GenDCFrameQueue> queue) { frameQueue_ = std::move(queue); }
    void SetListener(std::shared_ptr<DataListener> listener);
    void AddListener(std::shared_ptr<DataListener> listener);
    bool IsThreadActive() const { return worker_.IsActive(); }
    const ThreadSleepCounters& Sleeps() const override { return worker_.Sleeps(); }

    // One pass of the thread: the statistics tick, then at most one container delivered.  False when
    // nothing was popped.
    bool ConsumeStep();

protected:
    void Run() override;

private:
    using Listeners = std::vector<std::shared_ptr<DataListener>>;

    // The thread, and the flag its body runs by (the worker's own, under this class's name).
    WorkerThread worker_;
    std::atomic<bool>& running_ = worker_.Running();
    // Lists are replaced whole, so a delivery works on a snapshot while the owner changes them.
    std::mutex listMutex_;
    std::shared_ptr<const Listeners> listeners_;
    std::shared_ptr<GenDCFrameQueue> frameQueue_;
    SDKLogger& logger_;
    int32_t longestSleepMs_;
};
