#pragma once
// Base of the decoders that find containers in a connection's byte ring: the input ring (attached as a
// reader when the decoder starts), the decoder's own thread with its start, stop and sleep until the
// receiver commits bytes, and, for a decoder that passes containers on as descriptors, the chunk ring of
// ChunkDescriptors it writes (made only for a capacity above 0).  The sensor-format decoder writes such
// descriptors and, in its engine, runs step by step on the receive thread instead of its own; the GenDC
// decoder makes no chunk ring: it gathers each container in a buffer of its own and pushes it into a
// frame queue.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sdk/stream/WorkerThread.h"

#include "sdk/stream/RingBuffer.h"
#include "sdk/stream/SDKLogger.h"

// One container found in the byte ring; `data` points at its first byte inside the ring (no copy).
struct ChunkDescriptor {
    uint32_t id;
    uint32_t length;
    const uint8_t* data;
};
static_assert(sizeof(ChunkDescriptor) == 16, "a descriptor fills one 16-byte chunk");

class BaseDataDecoder {
public:
    // Creates the output chunk ring "<name>_<this in hex>" in the registry (none for a capacity of 0);
    // logs an ERROR when that fails.
    BaseDataDecoder(std::string name, std::shared_ptr<RingBufferRegistry> registry, uint32_t chunkSize,
                    uint32_t capacity);
    // A subclass stops the thread in its own destructor, while its Run still exists.
    virtual ~BaseDataDecoder();
    BaseDataDecoder(const BaseDataDecoder&) = delete;
    BaseDataDecoder& operator=(const BaseDataDecoder&) = delete;

    // Starts the thread unless it runs; an ended thread is joined first.  Returns once the thread has
    // attached its input ring, so every byte written after Start returns is seen by the decoder.
    virtual void Start();
    // Ends the thread and joins it.
    virtual void Stop();

    // The byte ring to read; attached by the thread when it starts.  Only while the thread and the
    // consumer of the output ring are stopped (the output ring then wakes through the input's signal).
    void SetInputRing(const std::string& ringName);
    // The same, with the receiver's ring handed over as the object.
    void SetInputRing(const RingBufferRAW& ring);
    std::shared_ptr<RingBufferChunk> GetOutputRing() const { return outputRing_; }
    bool IsThreadActive() const { return worker_.IsActive(); }
    // The sleeps of the decoder's thread.
    const ThreadSleepCounters& Sleeps() const { return worker_.Sleeps(); }

protected:
    virtual void Run() = 0;
    // Run calls this once its input ring is attached (or attaching failed); it releases Start.
    void NotifyStarted();
    // Sleeps until the input ring's writer commits bytes (or what WaitForInput waits for), or Stop.
    void Wait();
    // The sleep of Wait once the thread's ring is known; input commits or Stop end it.
    virtual void WaitForInput();

    std::string name_;
    std::shared_ptr<RingBufferRAW> inputRing_;
    std::shared_ptr<RingBufferChunk> outputRing_;
    // The thread, and the flag its body runs by (the worker's own, under this class's name).
    WorkerThread worker_;
    std::atomic<bool>& running_ = worker_.Running();
    RingReaderSleep sleep_;
    SDKLogger& logger_;
    std::shared_ptr<RingBufferRegistry> registry_;

private:
    // Lets the output ring wake this thread through the input ring's signal.
    void WakeThroughInput(const std::shared_ptr<RingBufHead>& input);
};
