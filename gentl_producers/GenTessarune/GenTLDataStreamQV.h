#pragma once
// The product's data stream: the framework's stream with the frame-to-buffer engine.  The engine thread
// takes each frame handle the SDK put into the sensor interface's queue, copies the frame's GenDC
// container into the oldest buffer the framework handed to the engine, gives the frame back and passes
// the filled buffer to the framework's acquisition thread.  It never waits for a free buffer: a frame that
// finds none is given back at once and counted as dropped.  With no frame queued it blocks until a frame
// arrives or the engine is stopped; it never polls.
//
// A step that fails after the engine took a buffer puts the buffer back first in line and gives the frame
// back to the SDK; the queues link their buffers through the buffers, so that putting back never fails.
//
// Locks: `input_lock` guards `input_queue`; the lock of `output_signal` guards `output_queue` and
// `stop_engine`.  The engine holds neither while it copies or stores a buffer's results: the framework
// queues buffers with the buffer's lock held, so a buffer's lock is never taken inside `input_lock`.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "gentl_producers/GenTessarune/GenTLBufferQV.h"
#include "gentl_producers/GenTessarune/SensorInterface.h"
#include "gentl_producers/GenTessarune/StreamTagQV.h"
#include "vezer_izov/modules/GenTLDataStream.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace GenTLCore::Quorvel {

// The frame-id gap rule of the engine: a jump of more than one, or a step back, is a gap; a repeated id
// and the next id are not; the first frame after a restart never is.
class FrameIdGap {
public:
    void Restart() noexcept { first = true; }
    // Whether `id` follows a gap; remembers it either way.
    bool Next(uint64_t id) noexcept
    {
        const bool gap = !first && id - previous > 1;
        previous = id;
        first = false;
        return gap;
    }

private:
    bool first = true;
    uint64_t previous = 0;
};

// A queue of buffers linked through the buffers themselves: no operation allocates or throws.  The
// caller guards it.
class EngineBufferQueue {
public:
    bool empty() const noexcept { return head_ == nullptr; }
    size_t size() const noexcept { return size_; }
    GenTLBufferQV* front() const noexcept { return head_; }
    void push_back(GenTLBufferQV* buffer) noexcept
    {
        buffer->engine_next = nullptr;
        if (tail_ != nullptr)
            tail_->engine_next = buffer;
        else
            head_ = buffer;
        tail_ = buffer;
        ++size_;
    }
    void push_front(GenTLBufferQV* buffer) noexcept
    {
        buffer->engine_next = head_;
        head_ = buffer;
        if (tail_ == nullptr)
            tail_ = buffer;
        ++size_;
    }
    GenTLBufferQV* pop_front() noexcept
    {
        GenTLBufferQV* buffer = head_;
        if (buffer == nullptr)
            return nullptr;
        head_ = buffer->engine_next;
        if (head_ == nullptr)
            tail_ = nullptr;
        buffer->engine_next = nullptr;
        --size_;
        return buffer;
    }

private:
    GenTLBufferQV* head_ = nullptr;
    GenTLBufferQV* tail_ = nullptr;
    size_t size_ = 0;
};

class GenTLDataStreamQV : public GenTLDataStream {
public:
    // Module event ids.
    static constexpr uint32_t kEventNewFrame = 0xDDDDDD01;
    static constexpr uint32_t kEventBuffersDiscarded = 0xBBBBBB02;
    // Custom register ids.
    static constexpr uint32_t kRegStreamLostFrameCount = 14001;
    static constexpr uint32_t kRegEventNotification = 14002;

    // The local device's stream creation: the stream tag and the device's sensor interface.
    GenTLDataStreamQV(const SmartPointer<StreamTag>& tag, const SmartPointer<SensorInterface>& sensor);
    // The acquisition has been stopped by then (the framework stops it before the stream goes).
    ~GenTLDataStreamQV() override;

    bool ModifiesPayload() override { return false; }
    bool KnowsPayloadSize() override { return true; }
    uint64_t GetPayloadSize() override;
    std::vector<uint64_t> GetFlowSizes() override;
    std::vector<uint8_t> GetFlowMappingTable() override;
    SmartPointer<GenTLBuffer> CreateCompositeBuffer(const std::vector<BufferSegment>& segments,
                                                    void* user_pointer, bool auxiliary) override;
    SmartPointer<GenTLBuffer> CreateBuffer(void* pointer, uint64_t size, void* user_pointer,
                                           bool auxiliary) override;
    GC_ERROR PrepareStreaming() override { return GC_ERR_SUCCESS; }
    bool PrepareBuffer(GenTLBuffer* buffer) override;
    bool UnprepareStreaming() override { return true; }
    GC_ERROR StartStreaming() override { return GC_ERR_SUCCESS; }
    bool StopStreaming() override { return true; }
    void StopEngine() override;
    bool StartEngine() override;
    void QueueBufferToEngine(GenTLBuffer* buffer) override;
    void ReturnBufferToEngine(GenTLBuffer* buffer) override;
    int32_t WaitBuffer(GenTLBuffer*& acquired_buffer) override;
    void ReleaseEngineBuffers(std::vector<GenTLBuffer*>& rel_bufs) override;
    // 0: frames taken since the engine started; 1: buffers waiting in the input queue; 2: frames dropped
    // for want of a buffer since the engine started.
    uint64_t GetEngineCounter(int32_t kind) override;
    GC_ERROR OpenEngine() override;
    void CloseEngine() override {}
    bool SetEngineThreadPriority(int32_t policy, int32_t priority) override;
    bool GetEngineThreadPriority(int32_t& policy, int32_t& priority) override;
    bool ImplementsGenDC() override { return false; }
    std::vector<uint8_t> GetGenDCPrefetchDescriptor() override;

    void DefineTLRegisters() override;
    GC_ERROR ReadCustomUInt32(uint32_t id, uint32_t& value) override;
    GC_ERROR WriteCustomUInt32(uint32_t id, uint32_t value) override;
    bool GetModuleEventDataSize(uint64_t& size) override;

    // Measurements for tests and benchmarks: passes of the engine loop (each wake-up), bytes the
    // producer copied into or towards buffers, and containers delivered.  Relaxed counters.
    uint64_t EnginePasses() const noexcept { return engine_passes.load(std::memory_order_relaxed); }
    uint64_t CopiedBytes() const noexcept { return copied_bytes.load(std::memory_order_relaxed); }
    uint64_t DeliveredContainers() const noexcept { return delivered.load(std::memory_order_relaxed); }
    // Whether the engine thread has ended by itself (insufficient buffer, failed size call).
    bool EngineEnded() const noexcept { return engine_ended.load(std::memory_order_acquire); }

private:
    enum class FrameOutcome { Next, EndEngine };

    void EngineThread();
    // A buffer into the engine's input queue, last in line or (put back) first.
    void PutInEngine(GenTLBuffer* buffer, bool first);
    // Steps for one frame handle, from the input queue to the output queue; the frame is always given
    // back.  EndEngine when the engine cannot go on.
    FrameOutcome HandleFrame(FrameHandle_t* frame, uint64_t frame_id);
    // Copies the container into the buffer; 0 (copied, `filled` set), or why not.
    enum class CopyOutcome { Copied, CopyFailed, TooSmall, SizeFailed };
    CopyOutcome CopyFrame(FrameHandle_t* frame, GenTLBufferQV& buffer, BufferStreamingResults& global,
                          std::vector<SegmentStreamingResult>& segments);
    void FireBuffersDiscarded();
    void ReportEngineStop(const char* reason);

    SmartPointer<StreamTag> stream_tag;
    SmartPointer<SensorInterface> sensor_interface;
    std::mutex input_lock;
    EngineBufferQueue input_queue;
    EngineBufferQueue output_queue;
    WaitCondition output_signal;
    bool stop_engine = false; // under the lock of output_signal
    std::atomic<bool> event_notification{true};
    MemFunThread engine_thread;
    // Whether engine_thread was started and not joined yet (the framework's calls, under its lock).
    bool engine_running = false;
    // The composite buffers' staging area; the engine thread's alone.
    std::vector<uint8_t> staging;

    std::atomic<uint64_t> frames_taken{0};
    std::atomic<uint64_t> frames_underrun{0};
    std::atomic<uint64_t> engine_passes{0};
    std::atomic<uint64_t> copied_bytes{0};
    std::atomic<uint64_t> delivered{0};
    std::atomic<bool> engine_ended{false};
};

} // namespace GenTLCore::Quorvel
