/*
 * Plays the acquisition engine for the framework's data stream, with the test in the role of the
 * hardware. Buffers enter through QueueBufferToEngine and leave through WaitBuffer, filled either
 * by the test calling Fill or by WaitBuffer itself with auto_fill. The two deques, the stop flag,
 * the failure status and the block counts are guarded by engine_mutex_, and engine_cv_ wakes the
 * waiting thread when one of them gives it something to do. StartEngine has to come before
 * waiting, since the engine begins in the stopped state. The Force methods work on the framework's
 * own state instead and take the stream's lock.
 */
#include "tests/gentl_product/TestDataStream.h"

#include <algorithm>
#include <cstring>

#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace gentl_test {

using GenTLCore::GenTLBuffer;
using GenTLCore::SmartPointer;

SmartPointer<GenTLBuffer>
TestDataStream::CreateCompositeBuffer(const std::vector<GenTLCore::BufferSegment>& segments,
                                      void* user_pointer, bool auxiliary)
{
    // An empty pointer is the refusal; it returns before the count, so buffers_created leaves
    // refused requests out.
    if (refuse_create_buffer)
        return {};
    buffers_created.fetch_add(1);
    return SmartPointer<GenTLBuffer>(new TestBuffer(segments, user_pointer, auxiliary, Tag()));
}

SmartPointer<GenTLBuffer> TestDataStream::CreateBuffer(void* pointer, uint64_t size, void* user_pointer,
                                                       bool auxiliary)
{
    if (refuse_create_buffer)
        return {};
    buffers_created.fetch_add(1);
    return SmartPointer<GenTLBuffer>(new TestBuffer(pointer, size, user_pointer, auxiliary, Tag()));
}

GC_ERROR TestDataStream::PrepareStreaming()
{
    if (prepare_streaming_result != GC_ERR_SUCCESS)
        return GenTLCore::ReportError(prepare_streaming_result, "TestDataStream: preparation refused");
    prepares.fetch_add(1);
    return GC_ERR_SUCCESS;
}

bool TestDataStream::PrepareBuffer(GenTLBuffer*)
{
    buffers_prepared.fetch_add(1);
    return prepare_buffer_answer;
}

// Counted whatever the answer is, unlike PrepareStreaming, which counts only when it succeeds.
// StopStreaming follows the same rule.
bool TestDataStream::UnprepareStreaming()
{
    unprepares.fetch_add(1);
    return unprepare_answer;
}

GC_ERROR TestDataStream::StartStreaming()
{
    if (start_streaming_result != GC_ERR_SUCCESS)
        return GenTLCore::ReportError(start_streaming_result, "TestDataStream: device refused to stream");
    streaming_starts.fetch_add(1);
    return GC_ERR_SUCCESS;
}

bool TestDataStream::StopStreaming()
{
    streaming_stops.fetch_add(1);
    return stop_streaming_answer;
}

void TestDataStream::StopEngine()
{
    engine_stops.fetch_add(1);
    std::lock_guard<std::mutex> guard(engine_mutex_);
    // Stays set until the next StartEngine, so a WaitBuffer that begins after the stop also
    // returns instead of blocking.
    engine_stopped_ = true;
    engine_cv_.notify_all();
}

bool TestDataStream::StartEngine()
{
    if (!start_engine_answer)
        return false;
    engine_starts.fetch_add(1);
    {
        std::lock_guard<std::mutex> guard(engine_mutex_);
        // A new start forgets the previous stop, a failure nobody collected and the old pacing
        // deadline. Buffers still in the deques are kept.
        engine_stopped_ = false;
        fail_status_ = 0;
        next_fill_ = {};
    }
    // Runs after the lock is released, so the hook may call Fill, FailEngine or other methods that
    // take engine_mutex_.
    if (on_engine_start)
        on_engine_start();
    return true;
}

void TestDataStream::QueueBufferToEngine(GenTLBuffer* buffer)
{
    buffers_to_engine.fetch_add(1);
    std::lock_guard<std::mutex> guard(engine_mutex_);
    engine_input.push_back(buffer);
    // Without auto_fill a queued buffer gives the waiting thread nothing to do; it is woken later
    // by Fill.
    if (auto_fill)
        engine_cv_.notify_all();
}

// Each pass checks in a fixed order: failure, filled buffers, stop, then automatic filling. Any
// wake-up, even a spurious one, just leads to another pass. On a failure or a stop `buffer` stays
// null.
int32_t TestDataStream::WaitBuffer(GenTLBuffer*& buffer)
{
    buffer = nullptr;
    std::unique_lock<std::mutex> lock(engine_mutex_);
    for (;;) {
        if (fail_status_ != 0) {
            const int32_t status = fail_status_;
            // Cleared on delivery, so one FailEngine call yields one failing answer and the
            // following call carries on normally.
            fail_status_ = 0;
            return status;
        }
        if (!engine_filled.empty()) {
            buffer = engine_filled.front();
            engine_filled.pop_front();
            // Copied under the lock and run after the unlock: engine_mutex_ is not recursive, so a
            // hook that calls Fill or EngineInputSize would otherwise deadlock.
            const std::function<void()> hook = on_hand_out;
            lock.unlock();
            if (hook)
                hook();
            return GenTLCore::WAITBUF_SUCCESS;
        }
        // Tested after engine_filled, so buffers filled before the stop are still handed out, and
        // before auto_fill, so waiting ones are no longer filled.
        if (engine_stopped_)
            return GenTLCore::WAITBUF_STOPPED;
        if (auto_fill && !engine_input.empty()) {
            const auto now = std::chrono::steady_clock::now();
            // With an interval of 10 ms, a fill at 100 ms sets the deadline to 110 ms, and a call
            // at 104 ms waits up to 6 ms. The wait is on the condition variable, so a stop or
            // failure ends it early and the next pass sees it.
            if (fill_interval.count() > 0 && now < next_fill_) {
                engine_cv_.wait_until(lock, next_fill_);
                continue;
            }
            next_fill_ = now + fill_interval;
            GenTLBuffer* filled = engine_input.front();
            engine_input.pop_front();
            ++blocks_started_;
            // Other threads can queue, stop or fail the engine during the copy. The buffer is
            // already out of both deques, so ReleaseEngineBuffers does not return it.
            lock.unlock();
            uint64_t length = filled->GetSize();
            if (!frame.empty()) {
                // Never more than the buffer holds: a 600-byte frame in a 1024-byte buffer gives
                // 600, a 2000-byte frame gives 1024. Without a frame the contents stay as they are
                // and the full size is reported.
                length = std::min<uint64_t>(length, frame.size());
                std::memcpy(filled->GetBase(), frame.data(), static_cast<size_t>(length));
            }
            GenTLCore::BufferStreamingResults results;
            results.size_filled = length;
            results.data_size = length;
            results.complete = true;
            filled->SetStreamingResultsLocked(results, {});
            buffer = filled;
            return GenTLCore::WAITBUF_SUCCESS;
        }
        idle_waiting_ = true;
        engine_cv_.wait(lock);
        idle_waiting_ = false;
    }
}

// Appends to the caller's list, waiting buffers first and then filled ones not yet handed out, and
// leaves the engine with none.
void TestDataStream::ReleaseEngineBuffers(std::vector<GenTLBuffer*>& buffers)
{
    std::lock_guard<std::mutex> guard(engine_mutex_);
    buffers.insert(buffers.end(), engine_input.begin(), engine_input.end());
    buffers.insert(buffers.end(), engine_filled.begin(), engine_filled.end());
    engine_input.clear();
    engine_filled.clear();
}

uint64_t TestDataStream::GetEngineCounter(int32_t kind)
{
    std::lock_guard<std::mutex> guard(engine_mutex_);
    // After three buffers are queued and one is filled, started is 1 and waiting is 2; filled
    // buffers do not count as waiting. An unknown kind gives 0.
    switch (kind) {
    case GenTLCore::kEngineCounterStarted:
        return blocks_started_;
    case GenTLCore::kEngineCounterWaiting:
        return engine_input.size();
    case GenTLCore::kEngineCounterUnderruns:
        return underruns_;
    default:
        return 0;
    }
}

GC_ERROR TestDataStream::OpenEngine()
{
    if (open_engine_result != GC_ERR_SUCCESS)
        return GenTLCore::ReportError(open_engine_result, "TestDataStream: engine refused to open");
    engine_opens.fetch_add(1);
    std::lock_guard<std::mutex> guard(engine_mutex_);
    // Reset on opening and not in StartEngine, so the counts run on across a stop and restart.
    blocks_started_ = 0;
    underruns_ = 0;
    return GC_ERR_SUCCESS;
}

void TestDataStream::CloseEngine()
{
    engine_closes.fetch_add(1);
}

bool TestDataStream::Fill(const GenTLCore::BufferStreamingResults& results,
                          const std::vector<GenTLCore::SegmentStreamingResult>& segments)
{
    GenTLBuffer* buffer;
    {
        std::lock_guard<std::mutex> guard(engine_mutex_);
        if (engine_input.empty())
            return false;
        buffer = engine_input.front();
        engine_input.pop_front();
        ++blocks_started_;
    }
    // The results must be in the buffer before it enters engine_filled, because from then on
    // WaitBuffer may hand it out.
    buffer->SetStreamingResultsLocked(results, segments);
    std::lock_guard<std::mutex> guard(engine_mutex_);
    engine_filled.push_back(buffer);
    engine_cv_.notify_all();
    return true;
}

size_t TestDataStream::EngineInputSize()
{
    std::lock_guard<std::mutex> guard(engine_mutex_);
    return engine_input.size();
}

bool TestDataStream::SetEngineThreadPriority(int32_t policy, int32_t priority)
{
    if (!engine_priority_answer)
        return false;
    engine_policy = policy;
    engine_priority = priority;
    return true;
}

bool TestDataStream::GetEngineThreadPriority(int32_t& policy, int32_t& priority)
{
    if (!engine_priority_answer)
        return false;
    policy = engine_policy;
    priority = engine_priority;
    return true;
}

void TestDataStream::FailEngine(int32_t status)
{
    std::lock_guard<std::mutex> guard(engine_mutex_);
    fail_status_ = status;
    engine_cv_.notify_all();
}

void TestDataStream::AddEngineUnderruns(uint64_t count)
{
    std::lock_guard<std::mutex> guard(engine_mutex_);
    underruns_ += count;
}

bool TestDataStream::EngineIdleWaiting()
{
    std::lock_guard<std::mutex> guard(engine_mutex_);
    // idle_waiting_ remains true after a notification until the waiting thread has the lock again.
    // The deque checks cover that gap: right after Fill the flag may still be set, but
    // engine_filled is not empty.
    return idle_waiting_ && engine_filled.empty() && (!auto_fill || engine_input.empty());
}

size_t TestDataStream::EngineFilledSize()
{
    std::lock_guard<std::mutex> guard(engine_mutex_);
    return engine_filled.size();
}

void TestDataStream::ForceHandlingMode(uint32_t mode)
{
    GenTLCore::ScopedLock guard(*GetLock());
    buffer_handling_mode = mode;
}

void TestDataStream::ForceCounters(uint64_t underruns, uint64_t acquired)
{
    GenTLCore::ScopedLock guard(*GetLock());
    stream_info.num_underrun = underruns;
    stream_info.num_acquired = acquired;
}

// Holds the stream's lock while StartEngine takes engine_mutex_, so code that holds engine_mutex_
// must not ask for the stream's lock. The on_engine_start hook also runs under the stream's lock
// here.
void TestDataStream::ForceStreaming(const std::vector<uint64_t>& flows)
{
    GenTLCore::ScopedLock guard(*GetLock());
    flow_sizes = flows;
    stream_info.acquisition_started = true;
    stream_info.is_streaming = true;
    // A refused start leaves the started and streaming flags set, with no buffers handed over and
    // no thread running.
    if (!StartEngine())
        return;
    HandQueuedToEngine();
    // Last, because a thread that reached WaitBuffer before StartEngine would be told at once that
    // the engine is stopped.
    acq_thread_started = acq_thread.Start();
}

size_t TestDataStream::AuxBufferCount()
{
    GenTLCore::ScopedLock guard(*GetLock());
    return aux_buffers.size();
}

} // namespace gentl_test
