#include "vezer_izov/modules/GenTLDataStream.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "vezer_izov/modules/GenDCProtocolSupport.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/GenTLRegisterMap.h"
#include "vezer_izov/runtime/Logger.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore {

namespace {

constexpr const char* kTag = "Stream";
constexpr uint32_t kRegDocument = 1020;

// The branding's alternative stream id keys, read at the first use after the product branding is
// installed and kept for the life of the process.
std::vector<std::string> AlternativeStreamKeys()
{
    static std::mutex mutex;
    static std::vector<std::string> keys;
    static bool cached = false;
    std::lock_guard<std::mutex> guard(mutex);
    if (cached)
        return keys;
    std::vector<std::string> read = GetBranding().AlternativeStreamIDKeys();
    if (GetBrandingControl()->Installed() != nullptr) {
        keys = read;
        cached = true;
    }
    return read;
}

// Two ranges overlap when they start together or the lower one reaches beyond the higher start.  Written
// without a + la so that nothing wraps near the top of the address space.
bool RangesOverlap(uint64_t a, uint64_t la, uint64_t b, uint64_t lb)
{
    if (a == b)
        return true;
    if (a < b)
        return la > b - a;
    return lb > a - b;
}

uint64_t Address(const void* p)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Construction, open, close

GenTLDataStream::GenTLDataStream(const SmartPointer<StreamTag>& tag)
    : stm_tag(tag), stream_id(tag ? MakeStreamID(tag->GetID(), tag->GetIDSuffix()) : std::string()),
      acq_thread(this, &GenTLDataStream::AcquisitionThread)
{
    GENTL_ASSERT_TEXT(static_cast<bool>(tag), "stm_tag");
    if (!tag) {
        GENTL_LOG("Assert", kLogLevelInfo, "Data stream not fully constructed due to an internal error.");
        MarkInaccessible();
    }
}

GenTLDataStream::~GenTLDataStream()
{
    GENTL_ASSERT_TEXT(!IsOpen(), "!IsOpen()");
    GENTL_ASSERT_TEXT(!stream_info.acquisition_started, "!stream_info.acquisition_started");
    GENTL_ASSERT_TEXT(!stream_info.is_streaming, "!stream_info.is_streaming");
    GENTL_ASSERT_TEXT(announced_pool.size() == 0, "announced_pool.size()==0");
}

void GenTLDataStream::OnFinishConstruction()
{
    GenTLBranding& branding = GetBranding();
    const std::string document = branding.DataStreamXml();
    AddStringRegister(DOCUMENT_REGADDR, document.size(), kRegAccessRO, kRegDocument);
    DefineCustomRegisters();
    FinalizeRegMap();
    SetURLs({MakeModuleURLInfo(document, branding.DataStreamXmlSha1(), branding.DataStreamXmlFileName())});

    // Without its output queue the stream cannot be opened (the open reports it).
    try {
        SmartPointer<GenTLNewBufferEvent> event(new GenTLNewBufferEvent);
        event->FinishConstruction();
        AddEvent(event);
        new_buffer_event = event;
    } catch (const std::bad_alloc&) {
        new_buffer_event.Reset();
    }
    CreateStandardEvents(false, 0);
    Finalize();
}

GC_ERROR GenTLDataStream::ReadString(uint32_t id, std::string& value)
{
    if (id == kRegDocument) {
        value = GetBranding().DataStreamXml();
        return GC_ERR_SUCCESS;
    }
    return GenTLModule::ReadString(id, value);
}

GC_ERROR GenTLDataStream::OnOpen()
{
    GENTL_ASSERT_TEXT(!IsOpen(), "!IsOpen()");
    GENTL_ASSERT_TEXT(queued_pool.empty() && aux_queued_pool.empty(),
                      "queued_pool.empty() && aux_queued_pool.empty()");
    if (!new_buffer_event)
        return ReportError(GC_ERR_OUT_OF_MEMORY, "StreamOpen: failed to instantiate the new buffer event");
    stream_info = StreamInfo{};
    const GC_ERROR result = OpenEngine();
    if (result != GC_ERR_SUCCESS)
        return result;
    acq_thread.ClearPriority();
    acq_thread.SetHighestPriority();
    aux_buffer_count = std::min(GetBranding().AuxiliaryBufferCount(), max_aux_bufs);
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLDataStream::OnClose()
{
    if (stream_info.acquisition_started) {
        stream_info.acquisition_started = false;
        Deconfigure();
    }
    DiscardQueued();
    CreateAuxiliaryBuffers(0, 0);
    CloseEngine();
    announced_pool.clear();
    announced_ranges.clear();
    thread_policy = kNotYetKnown;
    thread_priority = kNotYetKnown;
    buffer_handling_mode = BUFHMODE_OLDEST_FIRST;
    non_functional = false;
    return GC_ERR_SUCCESS;
}

void GenTLDataStream::OnMarkedInaccessible()
{
    non_functional = true;
}

// ---------------------------------------------------------------------------------------------------
// Defaults of the product's operations

uint64_t GenTLDataStream::GetPayloadSize()
{
    GENTL_ASSERT_TEXT(false, "Stream payload size query not properly overriden");
    return 0;
}

std::vector<uint64_t> GenTLDataStream::GetFlowSizes()
{
    GENTL_ASSERT_TEXT(GetBranding().CompositeBufferAware(), "GetBranding ().CompositeBufferAware ()");
    GENTL_ASSERT_TEXT(false, "Flow support not implemented");
    return {};
}

std::vector<uint8_t> GenTLDataStream::GetFlowMappingTable()
{
    const std::vector<uint64_t> sizes = GetFlowSizes();
    if (sizes.empty())
        return {};
    return BuildFlowMappingTable(sizes);
}

GC_ERROR GenTLDataStream::GetCustomStreamInfo(STREAM_INFO_CMD, INFO_DATATYPE*, void*, size_t*)
{
    return ReportError(GC_ERR_NOT_IMPLEMENTED, "GetStreamInfo: unknown stream info command requested");
}

SmartPointer<GenTLBuffer> GenTLDataStream::CreateCompositeBuffer(const std::vector<BufferSegment>&, void*,
                                                                 bool)
{
    GENTL_ASSERT_TEXT(GetBranding().CompositeBufferAware(), "GetBranding ().CompositeBufferAware ()");
    GENTL_ASSERT_TEXT(false, "Composite buffers not implemented");
    return {};
}

bool GenTLDataStream::SetEngineThreadPriority(int32_t, int32_t)
{
    GENTL_ASSERT_TEXT(GetBranding().AcquisitionEngineControlFeatures(),
                      "GetBranding ().AcquisitionEngineControlFeatures ()");
    GENTL_ASSERT_TEXT(false, "Acquisition engine control not implemented");
    return false;
}

bool GenTLDataStream::GetEngineThreadPriority(int32_t&, int32_t&)
{
    GENTL_ASSERT_TEXT(GetBranding().AcquisitionEngineControlFeatures(),
                      "GetBranding ().AcquisitionEngineControlFeatures ()");
    GENTL_ASSERT_TEXT(false, "Acquisition engine control not implemented");
    return false;
}

std::vector<uint8_t> GenTLDataStream::GetGenDCPrefetchDescriptor()
{
    GENTL_ASSERT_TEXT(ImplementsGenDC(), "ImplementsGenDC ()");
    GENTL_ASSERT_TEXT(false, "GenDC support not implemented");
    return {};
}

// ---------------------------------------------------------------------------------------------------
// Announcement

GC_ERROR GenTLDataStream::CheckRanges(uint64_t num_segments, void* const* segments, const uint64_t* sizes)
{
    for (uint64_t i = 0; i < num_segments; ++i) {
        // The last byte must have an address: a segment may end at the top of the address space, not beyond.
        if (segments[i] != nullptr && sizes[i] != 0 && sizes[i] - 1 > UINT64_MAX - Address(segments[i]))
            return ReportError(GC_ERR_INVALID_PARAMETER,
                               "AnnounceBuffer: buffer/segment exceeds the address space");
    }
    // In address order, a segment can only overlap its neighbour.
    std::vector<std::pair<uint64_t, uint64_t>> ordered;
    ordered.reserve(num_segments);
    for (uint64_t i = 0; i < num_segments; ++i)
        ordered.emplace_back(Address(segments[i]), sizes[i]);
    std::sort(ordered.begin(), ordered.end());
    for (size_t i = 1; i < ordered.size(); ++i)
        if (RangesOverlap(ordered[i - 1].first, ordered[i - 1].second, ordered[i].first, ordered[i].second))
            return ReportError(GC_ERR_RESOURCE_IN_USE, "AnnounceBuffer: attempt to announce composite "
                                                       "buffer with mutually overlapping segments");
    // The announced ranges never overlap one another, so only the last one starting at or below a segment
    // and the first one starting above it can reach it.
    for (const auto& [a, la] : ordered) {
        auto above = announced_ranges.upper_bound(a);
        bool overlap = above != announced_ranges.end() && RangesOverlap(a, la, above->first, above->second);
        if (!overlap && above != announced_ranges.begin()) {
            const auto below = std::prev(above);
            overlap = RangesOverlap(a, la, below->first, below->second);
        }
        if (overlap)
            return ReportError(GC_ERR_RESOURCE_IN_USE,
                               "AnnounceBuffer: attempt to announce duplicate or overlapping buffer/segment");
    }
    return GC_ERR_SUCCESS;
}

void GenTLDataStream::ForgetRanges(const GenTLBuffer& buffer)
{
    for (const BufferSegment& s : buffer.Segments()) {
        auto [first, last] = announced_ranges.equal_range(Address(s.ptr));
        for (auto it = first; it != last; ++it) {
            if (it->second == s.size) {
                announced_ranges.erase(it);
                break;
            }
        }
    }
}

GC_ERROR GenTLDataStream::AnnounceBuffer(bool composite, uint64_t num_segments, void* const* segments,
                                         const uint64_t* sizes, void* user_pointer,
                                         SmartPointer<GenTLBuffer>& buffer)
{
    ScopedLock guard(*GetLock());
    GENTL_ASSERT_TEXT(!buffer, "!buf_candidate");
    GENTL_ASSERT_TEXT(segments != nullptr && sizes != nullptr, "psegments && psizes");
    GENTL_ASSERT_TEXT(num_segments != 0, "num_segments != 0");
    GENTL_ASSERT_TEXT(composite || num_segments == 1, "composite || num_segments == 1");
    if (segments == nullptr || sizes == nullptr || num_segments == 0 || (!composite && num_segments != 1))
        return GC_ERR_ERROR;

    uint64_t total = 0;
    bool ranges_checked = false;
    for (uint64_t i = 0; i < num_segments; ++i) {
        if (sizes[i] == 0)
            return ReportError(GC_ERR_BUFFER_TOO_SMALL,
                               "AnnounceBuffer: announcing zero-sized buffer/segment");
        if (__builtin_add_overflow(total, sizes[i], &total))
            return ReportError(GC_ERR_INVALID_PARAMETER,
                               "AnnounceBuffer: buffer/segment exceeds the address space");
        if (segments[i] == nullptr) {
            GENTL_ASSERT_TEXT(!composite && i == 0, "!composite && i == 0");
            continue;
        }
        if (!ranges_checked) {
            ranges_checked = true;
            const GC_ERROR result = CheckRanges(num_segments, segments, sizes);
            if (result != GC_ERR_SUCCESS)
                return result;
        }
    }

    if (stream_info.acquisition_started) {
        if (!GetBranding().AnnounceDuringAcquisition())
            return ReportError(GC_ERR_BUSY,
                               "AnnounceBuffer: announcing buffers during acquisition not supported");
        if (KnowsPayloadSize() && total < GetPayloadSize())
            return ReportError(
                GC_ERR_BUFFER_TOO_SMALL,
                "AnnounceBuffer: the buffer announced while actively streaming is smaller than required");
        if (composite && !flow_sizes.empty()) {
            if (num_segments < flow_sizes.size())
                return ReportError(
                    GC_ERR_BUFFER_TOO_SMALL,
                    "AnnounceBuffer: the buffer announced while actively streaming has less segments than "
                    "required");
            for (size_t i = 0; i < flow_sizes.size(); ++i)
                if (sizes[i] < flow_sizes[i])
                    return ReportError(GC_ERR_BUFFER_TOO_SMALL,
                                       "AnnounceBuffer: the buffer announced while actively streaming "
                                       "contains segments with "
                                       "size insufficient for the flow mapping table");
        }
    }

    SmartPointer<GenTLBuffer> created;
    try {
        if (composite) {
            std::vector<BufferSegment> list;
            list.reserve(num_segments);
            for (uint64_t i = 0; i < num_segments; ++i)
                list.push_back(BufferSegment{segments[i], sizes[i]});
            created = CreateCompositeBuffer(list, user_pointer, false);
            if (created)
                GENTL_ASSERT_TEXT(created->IsComposite(), "comp_buf->IsComposite()");
        } else {
            created = CreateBuffer(segments[0], sizes[0], user_pointer, false);
            if (created)
                GENTL_ASSERT_TEXT(!created->IsComposite(), "!ctg_buf->IsComposite()");
        }
        if (!created)
            return GC_ERR_OUT_OF_MEMORY;
        created->FinishConstruction();
    } catch (const std::bad_alloc&) {
        return GC_ERR_OUT_OF_MEMORY;
    }

    if (stream_info.acquisition_started) {
        bool prepared;
        {
            ScopedLock buffer_guard(*created->GetLock());
            prepared = PrepareBuffer(created.Get());
        }
        if (!prepared)
            return ReportError(GC_ERR_OUT_OF_MEMORY,
                               "AnnounceBuffer: failed to prepare the buffer for streaming");
    }

    const BUFFER_HANDLE handle = BufferToHandle(created.Get());
    GENTL_ASSERT_TEXT(announced_pool.find(handle) == announced_pool.end(),
                      "announced_pool.find(PointerToHandle(buffer_module))==announced_pool.end()");
    try {
        announced_pool.emplace(handle, created);
        try {
            for (const BufferSegment& seg : created->Segments())
                announced_ranges.emplace(Address(seg.ptr), seg.size);
        } catch (const std::bad_alloc&) {
            ForgetRanges(*created);
            announced_pool.erase(handle);
            throw;
        }
    } catch (const std::bad_alloc&) {
        return GC_ERR_OUT_OF_MEMORY;
    }

    const char* kind =
        composite ? " (composite)" : (segments[0] != nullptr ? " (consumer alloc'd)" : " (producer alloc'd)");
    GENTL_LOG(kTag, kLogLevelInfo,
              "Announcing buffer" << kind << ", " << num_segments << " segments"
                                  << ", total size " << total << " bytes"
                                  << ", user ptr " << user_pointer << ", log-id " << created->GetUniqueID());
    buffer = created;
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLDataStream::AnnounceBuffer(void* pointer, uint64_t size, void* user_pointer,
                                         SmartPointer<GenTLBuffer>& buffer)
{
    ScopedLock guard(*GetLock());
    if (pointer == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, "AnnounceBuffer: invalid buffer pointer");
    void* const segments[1] = {pointer};
    const uint64_t sizes[1] = {size};
    return AnnounceBuffer(false, 1, segments, sizes, user_pointer, buffer);
}

GC_ERROR GenTLDataStream::AllocAndAnnounceBuffer(uint64_t size, void* user_pointer,
                                                 SmartPointer<GenTLBuffer>& buffer)
{
    ScopedLock guard(*GetLock());
    void* const segments[1] = {nullptr};
    const uint64_t sizes[1] = {size};
    return AnnounceBuffer(false, 1, segments, sizes, user_pointer, buffer);
}

GC_ERROR GenTLDataStream::AnnounceCompositeBuffer(uint64_t num_segments, void* const* segments,
                                                  const uint64_t* sizes, void* user_pointer,
                                                  SmartPointer<GenTLBuffer>& buffer)
{
    ScopedLock guard(*GetLock());
    if (!GetBranding().CompositeBufferAware())
        return ReportError(
            GC_ERR_NOT_IMPLEMENTED,
            "AnnounceCompositeBuffer: this transport layer implementation does not support composite "
            "buffers");
    if (segments == nullptr || sizes == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, "AnnounceCompositeBuffer: invalid input array pointer");
    if (num_segments == 0)
        return ReportError(GC_ERR_INVALID_PARAMETER, "AnnounceCompositeBuffer: announced zero segments");
    for (uint64_t i = 0; i < num_segments; ++i)
        if (segments[i] == nullptr)
            return ReportError(GC_ERR_INVALID_PARAMETER, "AnnounceCompositeBuffer: invalid segment pointer");
    return AnnounceBuffer(true, num_segments, segments, sizes, user_pointer, buffer);
}

void GenTLDataStream::RemoveFromAnnouncedPool(const SmartPointer<GenTLBuffer>& buffer)
{
    ScopedLock guard(*GetLock());
    if (!buffer)
        return;
    GENTL_ASSERT_TEXT(!buffer->IsQueued(), "!announced_buf->IsQueued ()");
    const auto it = announced_pool.find(BufferToHandle(buffer.Get()));
    const bool found = it != announced_pool.end() && it->second.Get() == buffer.Get();
    GENTL_ASSERT_TEXT(found, "it != announced_pool.end () && it->second == announced_buf");
    if (found && !buffer->IsQueued()) {
        ForgetRanges(*buffer);
        announced_pool.erase(it);
    }
}

GC_ERROR GenTLDataStream::GetBufferID(uint32_t index, BUFFER_HANDLE* buffer)
{
    ScopedLock guard(*GetLock());
    if (index >= announced_pool.size())
        return ReportError(GC_ERR_INVALID_INDEX,
                           "GetBufferID: invalid buffer index, exceeding number of buffers");
    if (buffer == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, "GetBufferID: invalid buffer handle pointer.");
    *buffer = std::next(announced_pool.begin(), static_cast<std::ptrdiff_t>(index))->first;
    return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------
// Queue, flush, revoke

SmartPointer<GenTLBuffer> GenTLDataStream::FindAnnounced(BUFFER_HANDLE buffer)
{
    ScopedLock guard(*GetLock());
    const auto it = announced_pool.find(buffer);
    return it == announced_pool.end() ? SmartPointer<GenTLBuffer>() : it->second;
}

GC_ERROR GenTLDataStream::QueueBuffer(BUFFER_HANDLE buffer)
{
    ScopedLock guard(*GetLock());
    if (non_functional)
        return ReportError(
            GC_ERR_ACCESS_DENIED,
            "QueueBuffer: the stream is marked as non-functional, check and reopen the device.");
    const auto it = announced_pool.find(buffer);
    if (it == announced_pool.end() || !it->second)
        return ReportError(GC_ERR_INVALID_HANDLE,
                           "QueueBuffer: the required buffer was not announced in the data stream.");
    GenTLBuffer* module = it->second.Get();
    ScopedLock buffer_guard(*module->GetLock());
    if (module->IsQueued())
        return ReportError(GC_ERR_RESOURCE_IN_USE, "QueueBuffer: the buffer is already queued");
    EnqueueBuffer(module);
    return GC_ERR_SUCCESS;
}

void GenTLDataStream::EnqueueBuffer(GenTLBuffer* buffer)
{
    GENTL_ASSERT_TEXT(buffer != nullptr, "buffer");
    if (buffer == nullptr)
        return;
    if (stream_info.is_streaming) {
        buffer->SetQueued(true);
        buffer->SetScheduled(true);
        QueueBufferToEngine(buffer);
    } else {
        // Room in the input queue first: when memory runs out the buffer stays idle, never queued in no
        // queue.
        queued_pool.push_back(buffer);
        buffer->SetQueued(true);
    }
}

void GenTLDataStream::EnqueueUnqueued()
{
    for (auto& entry : announced_pool) {
        GenTLBuffer* buffer = entry.second.Get();
        GENTL_ASSERT_TEXT(buffer != nullptr, "announced_buffer");
        if (buffer == nullptr)
            continue;
        ScopedLock buffer_guard(*buffer->GetLock());
        if (!buffer->IsQueued())
            EnqueueBuffer(buffer);
    }
}

void GenTLDataStream::DiscardQueued()
{
    if (new_buffer_event)
        new_buffer_event->Flush();
    for (GenTLBuffer* buffer : queued_pool) {
        GENTL_ASSERT_TEXT(buffer != nullptr, "queued_buffer");
        if (buffer == nullptr)
            continue;
        ScopedLock buffer_guard(*buffer->GetLock());
        GENTL_ASSERT_TEXT(buffer->IsQueued() && !buffer->IsScheduled(),
                          "queued_buffer->IsQueued () && !is_scheduled");
        buffer->ResetStreamingResults();
        buffer->SetScheduled(false);
        buffer->SetQueued(false);
    }
    queued_pool.clear();
}

void GenTLDataStream::HandQueuedToEngine()
{
    if (!stream_info.is_streaming)
        return;
    for (GenTLBuffer* buffer : queued_pool) {
        GENTL_ASSERT_TEXT(buffer != nullptr && buffer->IsQueued(),
                          "buffer_module && buffer_module->IsQueued ()");
        if (buffer == nullptr)
            continue;
        ScopedLock buffer_guard(*buffer->GetLock());
        buffer->SetScheduled(true);
        QueueBufferToEngine(buffer);
    }
    queued_pool.clear();
    for (GenTLBuffer* buffer : aux_queued_pool) {
        if (buffer == nullptr)
            continue;
        ScopedLock buffer_guard(*buffer->GetLock());
        buffer->SetScheduled(true);
        QueueBufferToEngine(buffer);
    }
    aux_queued_pool.clear();
}

bool GenTLDataStream::Deconfigure()
{
    const bool was_streaming = stream_info.is_streaming;
    stream_info.acquisition_started = false;
    bool ok = true;
    if (was_streaming) {
        stream_info.is_streaming = false;
        if (!StopStreaming()) {
            GENTL_LOG(kTag, kLogLevelError, "Failed to stop streaming on the device");
            ok = false;
        }
    }
    StopEngine();
    acq_thread.Join();
    std::vector<GenTLBuffer*> released;
    ReleaseEngineBuffers(released);
    for (GenTLBuffer* buffer : released) {
        GENTL_ASSERT_TEXT(buffer != nullptr, "released_buffers[i]");
        if (buffer == nullptr)
            continue;
        {
            ScopedLock buffer_guard(*buffer->GetLock());
            buffer->SetScheduled(false);
        }
        if (buffer->IsAuxiliary()) {
            aux_queued_pool.push_back(buffer);
        } else {
            GENTL_ASSERT_TEXT(buffer->IsQueued(), "buffer->IsQueued ()");
            queued_pool.push_back(buffer);
        }
    }
    aux_queued_pool.clear();
    flow_sizes.clear();
    if (!UnprepareStreaming()) {
        GENTL_LOG(kTag, kLogLevelError, "Failed while deconfiguring the stream");
        ok = false;
    }
    return ok;
}

bool GenTLDataStream::CreateAuxiliaryBuffers(uint32_t count, uint64_t size)
{
    GENTL_ASSERT_TEXT(!stream_info.acquisition_started, "!stream_info.acquisition_started");
    aux_queued_pool.clear();
    if (aux_buffers.size() > count)
        aux_buffers.resize(count);
    for (auto& aux : aux_buffers)
        if (!aux->ResizeAuxiliary(size))
            return false;
    try {
        while (aux_buffers.size() < count) {
            SmartPointer<GenTLBuffer> aux = CreateBuffer(nullptr, size, nullptr, true);
            if (!aux)
                return false;
            GENTL_ASSERT_TEXT(!aux->IsComposite(), "!buf->IsComposite()");
            aux->FinishConstruction();
            aux_buffers.push_back(aux);
        }
        GENTL_ASSERT_TEXT(aux_queued_pool.empty(), "aux_queued_pool.empty()");
        for (auto& aux : aux_buffers)
            aux_queued_pool.push_back(aux.Get());
    } catch (const std::bad_alloc&) {
        aux_queued_pool.clear();
        return false;
    }
    GENTL_ASSERT_TEXT(aux_buffers.size() == count, "aux_buffers.size() == count");
    return true;
}

void GenTLDataStream::AcquisitionThread()
{
    // The acquisition start that runs this thread is not part of the stream yet; until it is, the thread is
    // never started and Deconfigure's join returns at once.
}

GC_ERROR GenTLDataStream::FlushQueue(ACQ_QUEUE_TYPE operation)
{
    ScopedLock guard(*GetLock());
    switch (operation) {
    case ACQ_QUEUE_INPUT_TO_OUTPUT:
        while (!queued_pool.empty()) {
            GenTLBuffer* buffer = queued_pool.front();
            GENTL_ASSERT_TEXT(buffer != nullptr && buffer->IsQueued(),
                              "queued_buffer && queued_buffer->IsQueued ()");
            if (buffer == nullptr) {
                queued_pool.pop_front();
                continue;
            }
            // Results exist only together with the new-data flag, so a buffer without it has none to forget.
            if (buffer->HasNewData())
                buffer->ResetStreamingResults();
            // A refused push (memory ran out) leaves this buffer and the ones behind it waiting.
            if (!new_buffer_event->PushBuffer(BufferToHandle(buffer), buffer->GetUserPointer()))
                return ReportError(GC_ERR_OUT_OF_MEMORY,
                                   "FlushQueue: out of memory while moving buffers to the output queue");
            queued_pool.pop_front();
        }
        return GC_ERR_SUCCESS;
    case ACQ_QUEUE_OUTPUT_DISCARD:
        new_buffer_event->Flush();
        return GC_ERR_SUCCESS;
    case ACQ_QUEUE_ALL_TO_INPUT:
        if (stream_info.acquisition_started)
            Deconfigure();
        new_buffer_event->Flush();
        EnqueueUnqueued();
        return GC_ERR_SUCCESS;
    case ACQ_QUEUE_UNQUEUED_TO_INPUT:
        if (non_functional)
            return ReportError(
                GC_ERR_ACCESS_DENIED,
                "FlushQueue (unqueued to input): the stream is marked as non-functional, check and reopen "
                "the device.");
        EnqueueUnqueued();
        HandQueuedToEngine();
        return GC_ERR_SUCCESS;
    case ACQ_QUEUE_ALL_DISCARD:
        if (stream_info.acquisition_started)
            Deconfigure();
        DiscardQueued();
        return GC_ERR_SUCCESS;
    default:
        return ReportError(GC_ERR_NOT_IMPLEMENTED, "FlushQueue: unknown queue flush operation requested");
    }
}

GC_ERROR GenTLDataStream::RevokeBuffer(const SmartPointer<GenTLBuffer>& buffer, void** buffer_memory,
                                       void** user_pointer)
{
    ScopedLock guard(*GetLock());
    GENTL_ASSERT_TEXT(buffer && !buffer->IsAuxiliary(), "revoked_buf && !revoked_buf->IsAuxiliary ()");
    if (!buffer || buffer->IsAuxiliary())
        return GC_ERR_ERROR;
    if (stream_info.acquisition_started && !GetBranding().AnnounceDuringAcquisition())
        return ReportError(GC_ERR_BUSY, "RevokeBuffer: revoking buffers during acquisition not supported");
    const auto it = announced_pool.find(BufferToHandle(buffer.Get()));
    if (it == announced_pool.end())
        return ReportError(GC_ERR_INVALID_HANDLE,
                           "RevokeBuffer: no such buffer object exists within  this stream.");
    GENTL_ASSERT_TEXT(it->second.Get() == buffer.Get(), "it->second == revoked_buf");
    if (buffer->IsQueued())
        return ReportError(GC_ERR_BUSY, "RevokeBuffer: attempt to revoke a queued buffer.");
    GENTL_LOG(kTag, kLogLevelInfo, "Revoking buffer " << buffer->GetUniqueID());
    ForgetRanges(*buffer);
    announced_pool.erase(it);
    if (buffer_memory != nullptr)
        *buffer_memory = buffer->GetAnnouncedMemory();
    if (user_pointer != nullptr)
        *user_pointer = buffer->GetUserPointer();
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLDataStream::GetBufferInfo(BUFFER_HANDLE buffer, BUFFER_INFO_CMD cmd, INFO_DATATYPE* type,
                                        void* value, size_t* size)
{
    ScopedLock guard(*GetLock());
    const auto it = announced_pool.find(buffer);
    if (it == announced_pool.end() || !it->second)
        return ReportError(GC_ERR_INVALID_HANDLE,
                           "GetBufferInfo: the required buffer was not announced in the data stream.");
    GenTLBuffer* module = it->second.Get();
    ScopedLock buffer_guard(*module->GetLock());
    GENTL_ASSERT_TEXT(!module->IsAuxiliary() && module->IsOpen(), "!IsAuxiliary() && IsOpen()");
    return module->GetBufferInfo(cmd, type, value, size);
}

GC_ERROR GenTLDataStream::GetBufferPartInfo(BUFFER_HANDLE buffer, uint32_t part_index,
                                            BUFFER_PART_INFO_CMD cmd, INFO_DATATYPE* type, void* value,
                                            size_t* size)
{
    ScopedLock guard(*GetLock());
    const auto it = announced_pool.find(buffer);
    if (it == announced_pool.end() || !it->second)
        return ReportError(GC_ERR_INVALID_HANDLE,
                           "GetBufferPartInfo: the required buffer was not announced in the data stream.");
    GenTLBuffer* module = it->second.Get();
    ScopedLock buffer_guard(*module->GetLock());
    GENTL_ASSERT_TEXT(!module->IsAuxiliary() && module->IsOpen(), "!IsAuxiliary() && IsOpen()");
    if (!module->IsMultiPartAware())
        return ReportError(
            GC_ERR_NOT_IMPLEMENTED,
            "GetBufferPartInfo: this transport layer implementation does not support multi-part payloads.");
    return module->GetBufferPartInfo(part_index, cmd, type, value, size);
}

// ---------------------------------------------------------------------------------------------------
// State

size_t GenTLDataStream::NumAnnounced()
{
    ScopedLock guard(*GetLock());
    return announced_pool.size();
}

std::vector<GenTLBuffer*> GenTLDataStream::InputQueue()
{
    ScopedLock guard(*GetLock());
    return std::vector<GenTLBuffer*>(queued_pool.begin(), queued_pool.end());
}

StreamInfo GenTLDataStream::GetStreamInfo()
{
    ScopedLock guard(*GetLock());
    return stream_info;
}

bool GenTLDataStream::IsNonFunctional()
{
    ScopedLock guard(*GetLock());
    return non_functional;
}

uint32_t GenTLDataStream::GetBufferHandlingMode()
{
    ScopedLock guard(*GetLock());
    return buffer_handling_mode;
}

uint32_t GenTLDataStream::GetAuxBufferCount()
{
    ScopedLock guard(*GetLock());
    return aux_buffer_count;
}

bool StreamIDMatcher::operator()(const SmartPointer<GenTLDataStream>& stream) const
{
    if (!by_key)
        return stream && stream->GetID() == id;
    const std::vector<std::string> keys = AlternativeStreamKeys();
    if (std::find(keys.begin(), keys.end(), key) == keys.end() || !stream)
        return false;
    ScopedLock guard(*stream->GetLock());
    const SmartPointer<StreamTag>& tag = stream->Tag();
    GENTL_ASSERT_TEXT(static_cast<bool>(tag), "stm_tag");
    return tag && tag->MatchesAlternativeKey(key, value);
}

} // namespace GenTLCore
