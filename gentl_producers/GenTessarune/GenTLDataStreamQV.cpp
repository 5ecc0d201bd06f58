#include "gentl_producers/GenTessarune/GenTLDataStreamQV.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "gentl_producers/GenTessarune/CommandResult.h"
#include "gentl_producers/GenTessarune/SdkFunctions.h"
#include "platform/ByteOrder.h"
#include "platform/LargePages.h"
#include "platform/ScanStamps.h"
#include "platform/ThreadPriority.h"
#include "vezer_izov/modules/ThreadStepHook.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLRegisterMap.h"
#include "vezer_izov/runtime/Logger.h"
#include "vezer_izov/runtime/MiscUtils.h"
#include "wire/GenDCWire.h"

namespace GenTLCore::Quorvel {

namespace {

constexpr const char* kLogTag = "Stream";

// The custom registers, at the addresses the data stream document reads them.
const RegisterDef kCustomRegisters[] = {
    {GenTLDataStreamQV::kRegStreamLostFrameCount, kRegTypeUInt32, 0x50000000, 4, kRegAccessRO, false},
    {GenTLDataStreamQV::kRegEventNotification, kRegTypeUInt32, 0x50000004, 4, kRegAccessRW, false},
};

} // namespace

GenTLDataStreamQV::GenTLDataStreamQV(const SmartPointer<StreamTag>& tag,
                                     const SmartPointer<SensorInterface>& sensor)
    : GenTLDataStream(tag), stream_tag(tag), sensor_interface(sensor),
      engine_thread(this, &GenTLDataStreamQV::EngineThread)
{
}

GenTLDataStreamQV::~GenTLDataStreamQV()
{
    GENTL_ASSERT_TEXT(!engine_running, "engine thread joined");
}

// ---------------------------------------------------------------------------------------------------------
// Payload and flows

uint64_t GenTLDataStreamQV::GetPayloadSize()
{
    if (!sensor_interface)
        return 0;
    // The cache of the remote PayloadSize read: 0 until the consumer read it, and never negative here.
    const int64_t size = sensor_interface->PayloadSize();
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

std::vector<uint64_t> GenTLDataStreamQV::GetFlowSizes()
{
    if (!sensor_interface)
        return {};
    return sensor_interface->GetFlowSizes();
}

std::vector<uint8_t> GenTLDataStreamQV::GetFlowMappingTable()
{
    if (!sensor_interface)
        return {};
    return sensor_interface->GetFlowMappingTable();
}

std::vector<uint8_t> GenTLDataStreamQV::GetGenDCPrefetchDescriptor()
{
    if (!sensor_interface)
        return {};
    return sensor_interface->GetGenDCDescriptor();
}

// ---------------------------------------------------------------------------------------------------------
// Buffers

SmartPointer<GenTLBuffer> GenTLDataStreamQV::CreateCompositeBuffer(const std::vector<BufferSegment>& segments,
                                                                   void* user_pointer, bool auxiliary)
{
    GENTL_LOG("TLErr", kLogLevelAlways, "[BDataStream] Create Bufferwith segments:" << segments.size());
    return SmartPointer<GenTLBuffer>(new GenTLBufferQV(segments, user_pointer, auxiliary, stream_tag));
}

SmartPointer<GenTLBuffer> GenTLDataStreamQV::CreateBuffer(void* pointer, uint64_t size, void* user_pointer,
                                                          bool auxiliary)
{
    GENTL_LOG("TLErr", kLogLevelAlways, "[BDataStream] Create Buffer size:" << size);
    return SmartPointer<GenTLBuffer>(new GenTLBufferQV(pointer, size, user_pointer, auxiliary, stream_tag));
}

bool GenTLDataStreamQV::PrepareBuffer(GenTLBuffer* buffer)
{
    const bool ours = dynamic_cast<GenTLBufferQV*>(buffer) != nullptr;
    GENTL_ASSERT_TEXT(ours, "buf_play");
    // Memory the producer allocated is mapped untouched; its pages are made present now, at the start,
    // so that the first scans copied into a fresh buffer do not each pay a page fault per page.  The
    // consumer's own memory is left as the consumer made it.
    if (ours &&
        (buffer->IsAuxiliary() || (!buffer->IsComposite() && buffer->GetAnnouncedMemory() == nullptr)))
        for (const BufferSegment& segment : buffer->Segments())
            platform::PopulatePages(segment.ptr, static_cast<size_t>(segment.size));
    return ours;
}

// ---------------------------------------------------------------------------------------------------------
// Engine control

GC_ERROR GenTLDataStreamQV::OpenEngine()
{
    engine_thread.SetPriority(0, platform::kThreadPriorityHighest);
    if (!sensor_interface)
        return GC_ERR_SUCCESS;
    sensor_interface->ExchangeProducerDroppedFrames(0);
    const CommandResult reset = sensor_interface->ResetStreamStatistics();
    if (reset.code != 0)
        GENTL_LOG(kLogTag, kLogLevelWarning,
                  "Failed to reset device stream statistics (ResetStreamStatistics), error: " << reset.code);
    sensor_interface->ClearLostFramesTotal();
    return GC_ERR_SUCCESS;
}

bool GenTLDataStreamQV::StartEngine()
{
    if (!sensor_interface)
        return false;
    {
        std::lock_guard<WaitCondition> guard(output_signal);
        stop_engine = false;
        output_signal.Notify();
    }
    sensor_interface->ResumeFrameWait();
    // No frame older than the engine is copied.  Done here rather than on the engine thread, so that a
    // frame arriving once the start has returned is never thrown away by a thread that began late.
    sensor_interface->ResetOutputQueue();
    sensor_interface->ReleaseQueuedFrames();
    sensor_interface->ExchangeProducerDroppedFrames(0);
    frames_taken.store(0, std::memory_order_relaxed);
    frames_underrun.store(0, std::memory_order_relaxed);
    engine_ended.store(false, std::memory_order_release);
    engine_running = engine_thread.Start();
    return engine_running;
}

void GenTLDataStreamQV::StopEngine()
{
    {
        std::lock_guard<WaitCondition> guard(output_signal);
        stop_engine = true;
        output_signal.Notify();
    }
    if (sensor_interface) {
        sensor_interface->StopWaiting();
        sensor_interface->CancelFrameWait();
    }
    if (engine_running) {
        engine_thread.Join();
        engine_running = false;
    }
}

bool GenTLDataStreamQV::SetEngineThreadPriority(int32_t policy, int32_t priority)
{
    return engine_thread.SetPriority(policy, priority);
}

bool GenTLDataStreamQV::GetEngineThreadPriority(int32_t& policy, int32_t& priority)
{
    return engine_thread.GetPriority(policy, priority);
}

uint64_t GenTLDataStreamQV::GetEngineCounter(int32_t kind)
{
    switch (kind) {
    case kEngineCounterStarted:
        return frames_taken.load(std::memory_order_relaxed);
    case kEngineCounterWaiting: {
        std::lock_guard<std::mutex> guard(input_lock);
        return input_queue.size();
    }
    case kEngineCounterUnderruns:
        return frames_underrun.load(std::memory_order_relaxed);
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Queues

void GenTLDataStreamQV::PutInEngine(GenTLBuffer* buffer, bool first)
{
    // Only the product's buffers reach the engine: the start refuses any other (PrepareBuffer).
    auto* product = dynamic_cast<GenTLBufferQV*>(buffer);
    GENTL_ASSERT_TEXT(product != nullptr, "buf_play");
    if (product == nullptr)
        return;
    // The engine looks for a buffer only when a frame arrives, so nobody is woken.
    std::lock_guard<std::mutex> guard(input_lock);
    if (first)
        input_queue.push_front(product);
    else
        input_queue.push_back(product);
}

void GenTLDataStreamQV::QueueBufferToEngine(GenTLBuffer* buffer)
{
    PutInEngine(buffer, false);
}

void GenTLDataStreamQV::ReturnBufferToEngine(GenTLBuffer* buffer)
{
    PutInEngine(buffer, true);
}

int32_t GenTLDataStreamQV::WaitBuffer(GenTLBuffer*& acquired_buffer)
{
    GENTL_ASSERT_TEXT(acquired_buffer == nullptr, "acquired_buffer == NULL");
    acquired_buffer = nullptr;
    output_signal.Lock();
    for (;;) {
        // The flag first: after a stop, filled buffers still waiting go back through ReleaseEngineBuffers.
        if (stop_engine) {
            output_signal.Unlock();
            return WAITBUF_STOPPED;
        }
        if (!output_queue.empty()) {
            GenTLBuffer* buffer = output_queue.pop_front();
            output_signal.Unlock();
            if (buffer == nullptr) {
                GENTL_ASSERT_TEXT(false, "buffer_module");
                return WAITBUF_FAILED;
            }
            acquired_buffer = buffer;
            return WAITBUF_SUCCESS;
        }
        const int32_t result = output_signal.WaitInfinite();
        if (result != WaitCondition::kNotified && result != WaitCondition::kAborted) {
            GENTL_ASSERT_TEXT(false, "Unexpected failure of wait operation.");
            output_signal.Unlock();
            return WAITBUF_FAILED;
        }
    }
}

void GenTLDataStreamQV::ReleaseEngineBuffers(std::vector<GenTLBuffer*>& rel_bufs)
{
    GENTL_ASSERT_TEXT(rel_bufs.empty(), "rel_bufs.empty()");
    rel_bufs.clear();
    {
        std::lock_guard<std::mutex> guard(input_lock);
        while (!input_queue.empty())
            rel_bufs.push_back(input_queue.pop_front());
    }
    std::lock_guard<WaitCondition> guard(output_signal);
    while (!output_queue.empty())
        rel_bufs.push_back(output_queue.pop_front());
}

// ---------------------------------------------------------------------------------------------------------
// The engine thread

void GenTLDataStreamQV::EngineThread()
{
    SensorInterface& sensor = *sensor_interface;
    FrameIdGap gap;
    for (;;) {
        engine_passes.fetch_add(1, std::memory_order_relaxed);
        FrameHandle_t* frame = nullptr;
        // Only StopEngine ends the wait without a frame.
        if (!sensor.WaitFrame(frame))
            return;
        frames_taken.fetch_add(1, std::memory_order_relaxed);
        uint64_t frame_id = 0;
        Sdk().FrameGetID(frame, &frame_id);
        platform::StampScan(platform::ScanStep::FramePopped, frame_id);
        // A step that fails (no memory for an event or a result) costs that event or frame, never the
        // thread.
        try {
            if (gap.Next(frame_id))
                FireBuffersDiscarded();
            FireModuleEvent(kEventNewFrame, nullptr, 0);
        } catch (const std::exception& e) {
            GENTL_LOG(kLogTag, kLogLevelError, "Frame " << frame_id << ": event not fired: " << e.what());
        }
        FrameOutcome outcome = FrameOutcome::Next;
        try {
            ThreadStepScope step(ThreadStep::EngineFrame);
            outcome = HandleFrame(frame, frame_id);
        } catch (const std::exception& e) {
            GENTL_LOG(kLogTag, kLogLevelError, "Frame " << frame_id << " not delivered: " << e.what());
        }
        if (outcome == FrameOutcome::EndEngine) {
            engine_ended.store(true, std::memory_order_release);
            return;
        }
        std::lock_guard<WaitCondition> guard(output_signal);
        if (stop_engine)
            return;
    }
}

GenTLDataStreamQV::FrameOutcome GenTLDataStreamQV::HandleFrame(FrameHandle_t* frame, uint64_t frame_id)
{
    std::unique_lock<std::mutex> in(input_lock);
    if (input_queue.empty()) {
        in.unlock();
        sensor_interface->CountProducerDroppedFrame();
        Sdk().ReleaseFrame(frame);
        FireBuffersDiscarded();
        // Counted once the drop is fully handled, so that the count tells a watcher it is over.
        frames_underrun.fetch_add(1, std::memory_order_relaxed);
        return FrameOutcome::Next;
    }
    // The framework queues buffers to the engine holding the buffer's lock, so the engine takes a buffer's
    // lock only without input_lock; and the queue never waits for a copy.  The buffer taken is in no queue
    // until it is handed on, which only this thread does (the framework releases the engine's buffers after
    // joining it).
    GenTLBufferQV* const buffer = input_queue.pop_front();
    in.unlock();
    bool held = true;
    bool frame_given_back = false;
    const auto put_back = [&] {
        if (held)
            ReturnBufferToEngine(buffer);
        held = false;
    };
    const auto give_back = [&] {
        if (!frame_given_back)
            Sdk().ReleaseFrame(frame);
        frame_given_back = true;
    };
    try {
        BufferStreamingResults global;
        std::vector<SegmentStreamingResult> segments;
        platform::StampScan(platform::ScanStep::CopyStart, frame_id);
        const CopyOutcome outcome = CopyFrame(frame, *buffer, global, segments);
        platform::StampScan(platform::ScanStep::CopyEnd, frame_id);
        give_back();
        switch (outcome) {
        case CopyOutcome::Copied:
            break;
        case CopyOutcome::CopyFailed:
            // The buffer stays first in line for the next frame; this one is dropped.
            put_back();
            sensor_interface->CountProducerDroppedFrame();
            GENTL_LOG(kLogTag, kLogLevelError,
                      "Frame " << frame_id << " could not be copied into a buffer, dropped");
            FireBuffersDiscarded();
            return FrameOutcome::Next;
        case CopyOutcome::TooSmall:
        case CopyOutcome::SizeFailed:
            // The buffer stays usable and revocable after the stop.
            put_back();
            ReportEngineStop("Insufficient buffer, stopping acquisition");
            return FrameOutcome::EndEngine;
        }
        buffer->SetFrameID(frame_id);
        buffer->SetStreamingResultsLocked(global, segments);
        delivered.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<WaitCondition> guard(output_signal);
        output_queue.push_back(buffer);
        held = false;
        platform::StampScan(platform::ScanStep::EngineOutput, frame_id);
        output_signal.Notify();
        return FrameOutcome::Next;
    } catch (...) {
        // A step that failed while the buffer was in no queue (the copy's bookkeeping, the results): the
        // buffer goes back first in line, as after a failed copy, and the frame back to the SDK, which
        // lets each process hold only a few.  Putting back cannot fail.
        const bool dropped = held;
        put_back();
        give_back();
        if (dropped)
            sensor_interface->CountProducerDroppedFrame();
        throw;
    }
}

GenTLDataStreamQV::CopyOutcome GenTLDataStreamQV::CopyFrame(FrameHandle_t* frame, GenTLBufferQV& buffer,
                                                            BufferStreamingResults& global,
                                                            std::vector<SegmentStreamingResult>& segments)
{
    uint64_t size = 0;
    if (Sdk().FrameGetDataSizeBytes(frame, &size) != 0 || size > std::numeric_limits<uint32_t>::max())
        return CopyOutcome::SizeFailed;
    const std::vector<BufferSegment>& memory = buffer.Segments();
    if (memory.empty())
        return CopyOutcome::TooSmall;
    global = {size, size, true, false};

    if (!buffer.IsComposite() || memory.size() < 2) {
        // One copy, by the SDK, straight into the consumer's memory.
        if (memory[0].size < size)
            return CopyOutcome::TooSmall;
        const auto room =
            static_cast<uint32_t>(std::min<uint64_t>(memory[0].size, std::numeric_limits<uint32_t>::max()));
        if (Sdk().FrameGetRawData(frame, memory[0].ptr, room) != 0)
            return CopyOutcome::CopyFailed;
        copied_bytes.fetch_add(size, std::memory_order_relaxed);
        if (buffer.IsComposite())
            segments.push_back({size, size, memory[0].size, true, false, false});
        return CopyOutcome::Copied;
    }

    // By flow: the descriptor into the first segment, the data after it into the second.
    try {
        if (staging.size() < size)
            staging.resize(size);
    } catch (const std::bad_alloc&) {
        return CopyOutcome::CopyFailed;
    }
    if (Sdk().FrameGetRawData(frame, staging.data(), static_cast<uint32_t>(size)) != 0)
        return CopyOutcome::CopyFailed;
    copied_bytes.fetch_add(size, std::memory_order_relaxed);
    if (size < gendc::kContainerHeaderSize || gendc::ContainerSignature(staging.data()) != gendc::kSignature)
        return CopyOutcome::CopyFailed;
    const uint64_t descriptor = gendc::ContainerDescriptorSize(staging.data());
    if (descriptor > size)
        return CopyOutcome::CopyFailed;
    const uint64_t data = size - descriptor;
    if (memory[0].size < descriptor || memory[1].size < data)
        return CopyOutcome::TooSmall;
    std::memcpy(memory[0].ptr, staging.data(), static_cast<size_t>(descriptor));
    std::memcpy(memory[1].ptr, staging.data() + descriptor, static_cast<size_t>(data));
    copied_bytes.fetch_add(size, std::memory_order_relaxed);
    segments.reserve(memory.size());
    segments.push_back({descriptor, descriptor, memory[0].size, true, false, false});
    segments.push_back({data, data, memory[1].size, true, false, false});
    for (size_t i = 2; i < memory.size(); ++i)
        segments.push_back({0, 0, memory[i].size, true, false, false});
    return CopyOutcome::Copied;
}

void GenTLDataStreamQV::FireBuffersDiscarded()
{
    if (!event_notification.load())
        return;
    sensor_interface->UpdateLostFramesTotal();
    const auto device = static_cast<uint32_t>(sensor_interface->LostFramesTotal());
    const auto producer = static_cast<uint32_t>(sensor_interface->ProducerDroppedFrames());
    GENTL_LOG(kLogTag, kLogLevelAlways,
              "Buffers discarded Event: device:" << device << " producer: " << producer);
    uint8_t data[8];
    platform::StoreLE32(data, device);
    platform::StoreLE32(data + 4, producer);
    FireModuleEvent(kEventBuffersDiscarded, data, sizeof data);
}

void GenTLDataStreamQV::ReportEngineStop(const char* reason)
{
    GENTL_LOG(kLogTag, kLogLevelError, reason);
}

// ---------------------------------------------------------------------------------------------------------
// Registers and events

void GenTLDataStreamQV::DefineTLRegisters()
{
    AddRegisters(std::vector<RegisterDef>(std::begin(kCustomRegisters), std::end(kCustomRegisters)));
}

GC_ERROR GenTLDataStreamQV::ReadCustomUInt32(uint32_t id, uint32_t& value)
{
    switch (id) {
    case kRegStreamLostFrameCount: {
        if (!sensor_interface)
            return ReportError(GC_ERR_ERROR, "Internal error: the data stream has no sensor");
        const CommandResult update = sensor_interface->UpdateLostFramesTotal();
        value = static_cast<uint32_t>(sensor_interface->LostFramesTotal()) +
                static_cast<uint32_t>(sensor_interface->ProducerDroppedFrames());
        return CommandResultToError(update);
    }
    case kRegEventNotification:
        value = event_notification.load() ? 1 : 0;
        return GC_ERR_SUCCESS;
    default:
        GENTL_ASSERT_TEXT(false, "Unknown custom register");
        return ReportError(
            GC_ERR_ERROR,
            "Internal error: cannot identify the data stream custom uint32 register to be read");
    }
}

GC_ERROR GenTLDataStreamQV::WriteCustomUInt32(uint32_t id, uint32_t value)
{
    if (id == kRegEventNotification) {
        event_notification.exchange(value != 0);
        return GC_ERR_SUCCESS;
    }
    GENTL_ASSERT_TEXT(false, "Unknown custom register");
    return ReportError(
        GC_ERR_ERROR, "Internal error: cannot identify the data stream custom uint32 register to be written");
}

bool GenTLDataStreamQV::GetModuleEventDataSize(uint64_t& size)
{
    size = 8;
    return true;
}

} // namespace GenTLCore::Quorvel
