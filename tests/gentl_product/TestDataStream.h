#pragma once
// The test product's data stream: a deterministic fake acquisition engine.  Buffers handed to the engine
// wait in `engine_input` (first in, first out); Fill takes the oldest, stores results into it and moves it
// to `engine_filled`, from which WaitBuffer hands buffers out in order.  With auto_fill set, WaitBuffer
// itself fills the oldest waiting buffer (copying `frame` into it when one is set) as soon as there is one,
// paced by fill_interval when that is not zero.  FailEngine makes the next WaitBuffer answer a failure
// status.  Counters record every call the framework makes, and every refusal a product can answer is a
// public field.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "tests/gentl_product/TestBuffer.h"
#include "vezer_izov/modules/GenTLDataStream.h"

namespace gentl_test {

class TestDataStream : public GenTLCore::GenTLDataStream {
public:
    explicit TestDataStream(const GenTLCore::SmartPointer<GenTLCore::StreamTag>& tag) : GenTLDataStream(tag)
    {
    }
    // The product's destructor ends the engine's work before the framework's part goes.
    ~TestDataStream() override = default;

    bool ModifiesPayload() override { return modifies_payload; }
    bool KnowsPayloadSize() override { return knows_payload_size; }
    uint64_t GetPayloadSize() override { return payload_size; }
    std::vector<uint64_t> GetFlowSizes() override { return flow_sizes_answer; }
    GenTLCore::SmartPointer<GenTLCore::GenTLBuffer>
    CreateCompositeBuffer(const std::vector<GenTLCore::BufferSegment>& segments, void* user_pointer,
                          bool auxiliary) override;
    GenTLCore::SmartPointer<GenTLCore::GenTLBuffer> CreateBuffer(void* pointer, uint64_t size,
                                                                 void* user_pointer, bool auxiliary) override;
    GC_ERROR PrepareStreaming() override;
    bool PrepareBuffer(GenTLCore::GenTLBuffer* buffer) override;
    bool UnprepareStreaming() override;
    GC_ERROR StartStreaming() override;
    bool StopStreaming() override;
    void StopEngine() override;
    bool StartEngine() override;
    void QueueBufferToEngine(GenTLCore::GenTLBuffer* buffer) override;
    int32_t WaitBuffer(GenTLCore::GenTLBuffer*& buffer) override;
    void ReleaseEngineBuffers(std::vector<GenTLCore::GenTLBuffer*>& buffers) override;
    uint64_t GetEngineCounter(int32_t kind) override;
    GC_ERROR OpenEngine() override;
    void CloseEngine() override;
    bool ImplementsGenDC() override { return implements_gendc; }
    std::vector<uint8_t> GetGenDCPrefetchDescriptor() override { return prefetch_descriptor; }
    // The engine's own thread priority, when the branding lets the stream control it.
    bool SetEngineThreadPriority(int32_t policy, int32_t priority) override;
    bool GetEngineThreadPriority(int32_t& policy, int32_t& priority) override;

    // The engine fills its oldest buffer with the results; false when it holds none.
    bool Fill(const GenTLCore::BufferStreamingResults& results,
              const std::vector<GenTLCore::SegmentStreamingResult>& segments = {});
    size_t EngineInputSize();
    size_t EngineFilledSize();
    // The next WaitBuffer answers this status (2 or 3: the engine failed; anything else is undefined).
    void FailEngine(int32_t status);
    // Blocks the engine itself counts as lost (its underrun counter).
    void AddEngineUnderruns(uint64_t count);
    // Whether the stream's acquisition thread is waiting in WaitBuffer with nothing to hand out.
    bool EngineIdleWaiting();

    // Test access to the stream's state that the stream's registers set in a full product.
    void ForceHandlingMode(uint32_t mode);
    void ForceCounters(uint64_t underruns, uint64_t acquired);
    // Puts the stream into the state an acquisition start leaves (started, streaming, engine started, the
    // acquisition thread started, flows fixed), without the start's own steps.
    void ForceStreaming(const std::vector<uint64_t>& flows = {});
    // The auxiliary buffers the stream holds.
    size_t AuxBufferCount();

    // Answers and refusals.
    bool modifies_payload = false;
    bool knows_payload_size = true;
    uint64_t payload_size = 1024;
    bool implements_gendc = false;
    std::vector<uint8_t> prefetch_descriptor;
    bool engine_priority_answer = true;
    int32_t engine_policy = 0;
    int32_t engine_priority = 0;
    bool refuse_create_buffer = false;
    GC_ERROR open_engine_result = GC_ERR_SUCCESS;
    GC_ERROR prepare_streaming_result = GC_ERR_SUCCESS;
    GC_ERROR start_streaming_result = GC_ERR_SUCCESS;
    bool prepare_buffer_answer = true;
    bool unprepare_answer = true;
    bool stop_streaming_answer = true;
    bool start_engine_answer = true;
    std::vector<uint64_t> flow_sizes_answer;
    // Run at the end of StartEngine (before the stream hands buffers to the engine and starts its thread).
    std::function<void()> on_engine_start;
    // Run on the acquisition thread just before WaitBuffer hands out a filled buffer; set while the
    // thread waits for a fill (the engine's lock orders the two).
    std::function<void()> on_hand_out;
    // Set before the acquisition starts: WaitBuffer fills buffers itself.
    bool auto_fill = false;
    std::chrono::nanoseconds fill_interval{0};
    std::vector<uint8_t> frame;

    // Calls the framework made.
    std::atomic<int> engine_opens{0};
    std::atomic<int> engine_closes{0};
    std::atomic<int> buffers_created{0};
    std::atomic<int> buffers_to_engine{0};
    std::atomic<int> engine_stops{0};
    std::atomic<int> engine_starts{0};    // accepted starts
    std::atomic<int> streaming_starts{0}; // accepted starts
    std::atomic<int> streaming_stops{0};
    std::atomic<int> prepares{0}; // accepted preparations
    std::atomic<int> unprepares{0};
    std::atomic<int> buffers_prepared{0};

private:
    std::mutex engine_mutex_;
    std::condition_variable engine_cv_;
    std::deque<GenTLCore::GenTLBuffer*> engine_input;
    std::deque<GenTLCore::GenTLBuffer*> engine_filled;
    bool engine_stopped_ = true;
    bool idle_waiting_ = false;
    int32_t fail_status_ = 0;
    std::chrono::steady_clock::time_point next_fill_{};
    uint64_t blocks_started_ = 0;
    uint64_t underruns_ = 0;
};

} // namespace gentl_test
