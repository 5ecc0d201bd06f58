/*
 * Runs one data stream: it announces consumer buffers, moves them between the stream's input
 * queue, the acquisition engine and the output queue of the new-buffer event, and answers stream,
 * flow and register queries. A queued buffer waits in queued_pool until streaming starts. The
 * engine then fills it, and the acquisition thread either pushes it to the output queue or returns
 * it to the engine. Consumer calls work under the stream lock and take a buffer's lock after it.
 * The acquisition thread takes buffer locks but not the stream lock, because Deconfigure joins it
 * with that lock held. PrepareAcquisition must precede the start of the engine and thread, and
 * Deconfigure undoes both.
 */
#include "vezer_izov/modules/GenTLDataStream.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "vezer_izov/modules/CommonRegisters.h"
#include "vezer_izov/modules/GenDCProtocolSupport.h"
#include "vezer_izov/modules/ThreadStepHook.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/GenTLRegisterMap.h"
#include "vezer_izov/runtime/InfoCommandHandling.h"
#include "vezer_izov/runtime/Logger.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore {

namespace {

constexpr const char* kTag = "Stream";

// These ids tie the rows of the register table to the switches in the Read and Write methods, so a
// new register needs an entry in both. Ids from 4013 belong to kCommonRegisters, which is why the
// document's id sits further up, at 4018.
enum StreamRegister : uint32_t {
    kRegStreamID = 4001,
    kRegAnnouncedCount = 4002,
    kRegAnnounceMinimum = 4003,
    kRegHandlingMode = 4004,
    kRegAcquisitionActive = 4005,
    kRegModifiesPayload = 4006,
    kRegPayloadSize = 4007,
    kRegPolicyImpl = 4008,
    kRegThreadPolicy = 4009,
    kRegThreadPriority = 4010,
    kRegApplyPriority = 4011,
    kRegAuxBufferCount = 4012,
    kRegDocument = 4018,
};

// The stream's standard registers, as the data stream document addresses them.
const RegisterDef kStreamRegisters[] = {
    {kRegStreamID, kRegTypeString, 0x00000000, 128, kRegAccessRO, false},
    {kRegAnnouncedCount, kRegTypeUInt32, 0x10000000, 4, kRegAccessRO, false},
    {kRegAnnounceMinimum, kRegTypeUInt32, 0x10000004, 4, kRegAccessRO, false},
    {kRegHandlingMode, kRegTypeUInt32, 0x10000008, 4, kRegAccessRW, false},
    {kRegAcquisitionActive, kRegTypeUInt32, 0x1000000C, 4, kRegAccessRO, false},
    {kRegModifiesPayload, kRegTypeUInt32, 0x10000010, 4, kRegAccessRO, false},
    {kRegPayloadSize, kRegTypeUInt32, 0x10000014, 4, kRegAccessRO, false},
    {kRegPolicyImpl, kRegTypeUInt32, 0x20000000, 4, kRegAccessRO, false},
    {kRegThreadPolicy, kRegTypeInt32, 0x20000004, 4, kRegAccessRW, false},
    {kRegThreadPriority, kRegTypeInt32, 0x20000008, 4, kRegAccessRW, false},
    {kRegApplyPriority, kRegTypeUInt32, 0x2000000C, 4, kRegAccessWO, false},
    {kRegAuxBufferCount, kRegTypeUInt32, 0x20000010, 4, kRegAccessRW, false},
};

// The zero, persistence and streaming registers, numbered on from the table.
constexpr CommonRegisters kCommonRegisters{4013};

// Reached when a register is in the map but the switch that should serve it has no case for its
// id. It asserts first, then still gives the port caller an error code.
GC_ERROR UnknownRegister(const char* message)
{
    GENTL_ASSERT_TEXT(false, "false && \"Unknown register\"");
    return ReportError(GC_ERR_ERROR, message);
}

// The branding's alternative stream id keys, read at the first use after the product branding is
// installed and kept for the life of the process.
std::vector<std::string> AlternativeStreamKeys()
{
    // The cache is allocated once and never deleted, so a matcher that still runs while the
    // process shuts down does not meet a destroyed static object.
    static BrandingListCache& cache = *new BrandingListCache;
    return cache.Get([] { return GetBranding().AlternativeStreamIDKeys(); });
}

// Two ranges overlap when they start together or the lower one reaches beyond the higher start.  Written
// without a + la so that nothing wraps near the top of the address space.
bool RangesOverlap(uint64_t a, uint64_t la, uint64_t b, uint64_t lb)
{
    // Equal starts count as an overlap whatever the lengths are, so even an empty range collides
    // with one that begins at the same address.
    if (a == b)
        return true;
    // With a = 100 and la = 50, a range at b = 150 only touches it (50 > 50 is false), while one
    // at b = 149 overlaps by a byte (50 > 49).
    if (a < b)
        return la > b - a;
    return lb > a - b;
}

// Addresses are compared and stored as 64-bit numbers, so the range arithmetic has the same width
// on every platform and does not rely on ordering unrelated pointers.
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
    // A constructor has no result to return, so a stream without its tag is left with an empty id
    // and is marked inaccessible instead.
    if (!tag) {
        GENTL_LOG("Assert", kLogLevelInfo, "Data stream not fully constructed due to an internal error.");
        MarkInaccessible();
    }
}

// Nothing is cleaned up here. The assertions state what OnClose must already have done:
// acquisition and streaming ended and the announced pool emptied.
GenTLDataStream::~GenTLDataStream()
{
    GENTL_ASSERT_TEXT(!IsOpen(), "!IsOpen()");
    GENTL_ASSERT_TEXT(!stream_info.acquisition_started, "!stream_info.acquisition_started");
    GENTL_ASSERT_TEXT(!stream_info.is_streaming, "!stream_info.is_streaming");
    GENTL_ASSERT_TEXT(announced_pool.size() == 0, "announced_pool.size()==0");
}

// Builds the register map, then the events. The standard, common, document and custom registers
// are all added before FinalizeRegMap, and the document is fetched first because its length sets
// the size of its string register.
void GenTLDataStream::OnFinishConstruction()
{
    GenTLBranding& branding = GetBranding();
    const std::string document = branding.DataStreamXml();
    AddRegisterTable(kStreamRegisters);
    AddRegisters(kCommonRegisters.Table());
    AddStringRegister(DOCUMENT_REGADDR, document.size(), kRegAccessRO, kRegDocument);
    DefineCustomRegisters();
    FinalizeRegMap();
    SetURLs({MakeModuleURLInfo(document, branding.DataStreamXmlSha1(), branding.DataStreamXmlFileName())});

    // Without its output queue the stream cannot be opened (the open reports it).
    try {
        SmartPointer<GenTLNewBufferEvent> event(new GenTLNewBufferEvent);
        event->FinishConstruction();
        AddEvent(event);
        // The member is set only after the event is finished and added. A null new_buffer_event
        // therefore means the stream has no output queue, which OnOpen turns into an out-of-memory
        // answer.
        new_buffer_event = event;
    } catch (const std::bad_alloc&) {
        new_buffer_event.Reset();
    }
    CreateStandardEvents(false, 0);
    Finalize();
}

// The state is reset before the engine opens, and a failing engine ends the open with its own
// code. Thread priority and the auxiliary buffer count are set only once the engine is there.
GC_ERROR GenTLDataStream::OnOpen()
{
    GENTL_ASSERT_TEXT(!IsOpen(), "!IsOpen()");
    GENTL_ASSERT_TEXT(queued_pool.empty() && aux_queued_pool.empty(),
                      "queued_pool.empty() && aux_queued_pool.empty()");
    if (!new_buffer_event)
        return ReportError(GC_ERR_OUT_OF_MEMORY, "StreamOpen: failed to instantiate the new buffer event");
    stream_info.Reset();
    const GC_ERROR result = OpenEngine();
    if (result != GC_ERR_SUCCESS)
        return result;
    acq_thread.ClearPriority();
    acq_thread.SetHighestPriority();
    // A branding that asks for more than max_aux_bufs is cut down to that limit without an error,
    // whereas a register write above the limit is refused.
    aux_buffer_count = std::min(GetBranding().AuxiliaryBufferCount(), max_aux_bufs);
    return GC_ERR_SUCCESS;
}

// The order matters. Deconfigure ends the thread and brings the engine's buffers back to
// queued_pool, DiscardQueued clears their flags, and only then do the auxiliary buffers, the
// engine and the announced pool go. The queues hold plain pointers, so emptying the pool earlier
// could leave them pointing at destroyed buffers.
GC_ERROR GenTLDataStream::OnClose()
{
    if (stream_info.acquisition_started) {
        stream_info.acquisition_started = false;
        Deconfigure();
    }
    DiscardQueued();
    // A count of zero drops every auxiliary buffer, so the size is of no account here.
    CreateAuxiliaryBuffers(0, 0);
    CloseEngine();
    announced_pool.clear();
    announced_ranges.clear();
    // Settings made through the registers last only until the close. The next open starts with
    // unknown thread values and the oldest-first mode, and a stream that failed becomes usable
    // again because non_functional is cleared.
    thread_policy = kNotYetKnown;
    thread_priority = kNotYetKnown;
    buffer_handling_mode = BUFHMODE_OLDEST_FIRST;
    non_functional = false;
    return GC_ERR_SUCCESS;
}

// From here on QueueBuffer and the unqueued-to-input flush are refused until OnClose clears the
// mark.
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

// An empty list means that no flow configuration is available. PrepareAcquisition then skips its
// segment checks, and the flow queries answer GC_ERR_NO_DATA.
std::vector<uint64_t> GenTLDataStream::GetFlowSizes()
{
    GENTL_ASSERT_TEXT(GetBranding().CompositeBufferAware(), "GetBranding ().CompositeBufferAware ()");
    GENTL_ASSERT_TEXT(false, "Flow support not implemented");
    return {};
}

// The table is built afresh from the current flow sizes on each call. Without flows it stays
// empty, which the stream info query reports as no data.
std::vector<uint8_t> GenTLDataStream::GetFlowMappingTable()
{
    const std::vector<uint64_t> sizes = GetFlowSizes();
    if (sizes.empty())
        return {};
    return BuildFlowMappingTable(sizes);
}

// Receives the commands from STREAM_INFO_CUSTOM_ID upwards. A product with commands of its own
// overrides it; this default knows none.
GC_ERROR GenTLDataStream::GetCustomStreamInfo(STREAM_INFO_CMD, INFO_DATATYPE*, void*, size_t*)
{
    return ReportError(GC_ERR_NOT_IMPLEMENTED, "GetStreamInfo: unknown stream info command requested");
}

// A product with composite-aware branding must supply its own version. AnnounceBuffer treats a
// missing buffer as out of memory, so that is what the consumer would be told.
SmartPointer<GenTLBuffer> GenTLDataStream::CreateCompositeBuffer(const std::vector<BufferSegment>&, void*,
                                                                 bool)
{
    GENTL_ASSERT_TEXT(GetBranding().CompositeBufferAware(), "GetBranding ().CompositeBufferAware ()");
    GENTL_ASSERT_TEXT(false, "Composite buffers not implemented");
    return {};
}

// Called after the acquisition thread's own priority has been changed, and only with branding that
// has engine control features. The false result makes ApplyThreadPriority log an error.
bool GenTLDataStream::SetEngineThreadPriority(int32_t, int32_t)
{
    GENTL_ASSERT_TEXT(GetBranding().AcquisitionEngineControlFeatures(),
                      "GetBranding ().AcquisitionEngineControlFeatures ()");
    GENTL_ASSERT_TEXT(false, "Acquisition engine control not implemented");
    return false;
}

// The counterpart used by ReadThreadValue to compare the engine with the acquisition thread. False
// means the engine's values are unknown and leads to a warning there, not to a failed read.
bool GenTLDataStream::GetEngineThreadPriority(int32_t&, int32_t&)
{
    GENTL_ASSERT_TEXT(GetBranding().AcquisitionEngineControlFeatures(),
                      "GetBranding ().AcquisitionEngineControlFeatures ()");
    GENTL_ASSERT_TEXT(false, "Acquisition engine control not implemented");
    return false;
}

// Asked only when ImplementsGenDC is true. An empty descriptor is answered to the consumer as no
// data.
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
    // Checks in three passes: no segment may run past the top of the address space, none may
    // overlap another of the same buffer, and none may touch memory already announced. For a
    // segment starting 16 bytes below the top, size 16 passes (15 > 15 is false) and size 17 is
    // refused (16 > 15).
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
    // Pairs sort by address first. If a segment reaches into any later one, it also reaches into
    // the next, so comparing neighbours finds every clash without testing all pairs.
    std::sort(ordered.begin(), ordered.end());
    for (size_t i = 1; i < ordered.size(); ++i)
        if (RangesOverlap(ordered[i - 1].first, ordered[i - 1].second, ordered[i].first, ordered[i].second))
            return ReportError(GC_ERR_RESOURCE_IN_USE, "AnnounceBuffer: attempt to announce composite "
                                                       "buffer with mutually overlapping segments");
    // The announced ranges never overlap one another, so only the last one starting at or below a segment
    // and the first one starting above it can reach it.
    for (const auto& [a, la] : ordered) {
        // Suppose 100 bytes are announced at 1000 and another 100 at 2000. A segment of 10 at 1050
        // clears the range above (10 > 950 is false) but hits the one below (100 > 50). A segment
        // of 900 at 1100 fits exactly between them.
        auto above = announced_ranges.upper_bound(a);
        bool overlap = above != announced_ranges.end() && RangesOverlap(a, la, above->first, above->second);
        if (!overlap && above != announced_ranges.begin()) {
            // A range with the same start as the segment is passed over by upper_bound, so it is
            // found here as the one below.
            const auto below = std::prev(above);
            overlap = RangesOverlap(a, la, below->first, below->second);
        }
        if (overlap)
            return ReportError(GC_ERR_RESOURCE_IN_USE,
                               "AnnounceBuffer: attempt to announce duplicate or overlapping buffer/segment");
    }
    return GC_ERR_SUCCESS;
}

// Also used to undo an announcement that stopped halfway: a segment whose range was never entered
// finds no match and nothing is removed for it.
void GenTLDataStream::ForgetRanges(const GenTLBuffer& buffer)
{
    for (const BufferSegment& s : buffer.Segments()) {
        auto [first, last] = announced_ranges.equal_range(Address(s.ptr));
        for (auto it = first; it != last; ++it) {
            // The size must match as well as the start. The loop ends right after the erase
            // because the iterator is no longer valid and each segment has one entry to lose.
            if (it->second == s.size) {
                announced_ranges.erase(it);
                break;
            }
        }
    }
}

// The common path behind the three public forms. It checks sizes and ranges, repeats the checks of
// a running acquisition, creates and prepares the buffer, and enters it in the pool and the range
// map. The public forms already hold the stream lock when they come here, so that lock has to be
// recursive. The out parameter is written only on success.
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
        // The total is used later as the buffer's size, so a sum that wraps must be refused here;
        // otherwise huge segments could pass for a small buffer.
        if (__builtin_add_overflow(total, sizes[i], &total))
            return ReportError(GC_ERR_INVALID_PARAMETER,
                               "AnnounceBuffer: buffer/segment exceeds the address space");
        // A null segment asks the producer to allocate the memory. There is no address to check
        // yet, so the range checks are skipped for it.
        if (segments[i] == nullptr) {
            GENTL_ASSERT_TEXT(!composite && i == 0, "!composite && i == 0");
            continue;
        }
        // CheckRanges looks at the whole array, so one call at the first segment with memory
        // covers all of them. The loop goes on for the sizes of the rest.
        if (!ranges_checked) {
            ranges_checked = true;
            const GC_ERROR result = CheckRanges(num_segments, segments, sizes);
            if (result != GC_ERR_SUCCESS)
                return result;
        }
    }

    // A buffer that joins a running acquisition has missed PrepareAcquisition, so the same demands
    // on total size and on the segments are made here.
    if (stream_info.acquisition_started) {
        if (!GetBranding().AnnounceDuringAcquisition())
            return ReportError(GC_ERR_BUSY,
                               "AnnounceBuffer: announcing buffers during acquisition not supported");
        if (KnowsPayloadSize() && total < GetPayloadSize())
            return ReportError(
                GC_ERR_BUFFER_TOO_SMALL,
                "AnnounceBuffer: the buffer announced while actively streaming is smaller than required");
        // flow_sizes holds what PrepareAcquisition found at the start. With flows of 4096 and 512
        // bytes, segments of 4096 and 256 are refused because of the second one. Segments beyond
        // the number of flows are not checked.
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
            // Made and finished in one step, so that a buffer whose memory the system cannot give goes
            // quietly as the out-of-memory answer, not as an unfinished object.
            created = FinishCreatedHandle([&] { return CreateCompositeBuffer(list, user_pointer, false); });
            if (created)
                GENTL_ASSERT_TEXT(created->IsComposite(), "comp_buf->IsComposite()");
        } else {
            created =
                FinishCreatedHandle([&] { return CreateBuffer(segments[0], sizes[0], user_pointer, false); });
            if (created)
                GENTL_ASSERT_TEXT(!created->IsComposite(), "!ctg_buf->IsComposite()");
        }
        if (!created)
            return GC_ERR_OUT_OF_MEMORY;
    } catch (const std::bad_alloc&) {
        return GC_ERR_OUT_OF_MEMORY;
    }

    // For the same reason the buffer is prepared for streaming now. It is in no pool at this
    // point, so a failure needs no undoing beyond dropping the local pointer.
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
    // The pool and the range map must agree. If memory runs out while the ranges are entered, the
    // inner handler removes those already in and the pool entry, then throws on to the outer one,
    // which gives the answer.
    try {
        announced_pool.emplace(handle, created);
        try {
            // The ranges come from the buffer and not from the caller's arrays, so memory the
            // producer allocated itself is entered under its real address.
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
    // Null is refused here because the common path would take it as a request to allocate the
    // memory.
    if (pointer == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, "AnnounceBuffer: invalid buffer pointer");
    void* const segments[1] = {pointer};
    const uint64_t sizes[1] = {size};
    return AnnounceBuffer(false, 1, segments, sizes, user_pointer, buffer);
}

// The null segment tells the common path that the buffer must bring its own memory. A size of zero
// is refused there, as for consumer memory.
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
    // Null segments have to be caught here: for a composite buffer the common path merely asserts
    // and passes them over.
    for (uint64_t i = 0; i < num_segments; ++i)
        if (segments[i] == nullptr)
            return ReportError(GC_ERR_INVALID_PARAMETER, "AnnounceCompositeBuffer: invalid segment pointer");
    return AnnounceBuffer(true, num_segments, segments, sizes, user_pointer, buffer);
}

// Takes a buffer out again without the consumer's revoke. A null pointer is ignored, and a buffer
// that is still queued stays in the pool, because the queues refer to it by plain pointer.
void GenTLDataStream::RemoveFromAnnouncedPool(const SmartPointer<GenTLBuffer>& buffer)
{
    ScopedLock guard(*GetLock());
    if (!buffer)
        return;
    GENTL_ASSERT_TEXT(!buffer->IsQueued(), "!announced_buf->IsQueued ()");
    const auto it = announced_pool.find(BufferToHandle(buffer.Get()));
    // The entry must hold this very object and not just have the same handle, since a handle is an
    // address.
    const bool found = it != announced_pool.end() && it->second.Get() == buffer.Get();
    GENTL_ASSERT_TEXT(found, "it != announced_pool.end () && it->second == announced_buf");
    if (found && !buffer->IsQueued()) {
        // The ranges go first, while the pool still holds the buffer they are read from.
        ForgetRanges(*buffer);
        announced_pool.erase(it);
    }
}

// A buffer belongs to the consumer's view of the stream only while its handle is open: from its
// registration in the handle pool (an announcement still in progress, or one being undone, is invisible)
// until the pool closes it (a close of the stream, its device or the library shuts the buffers before
// the stream empties its list).  Every call that lists, queues, queries or counts announced buffers sees
// only these.
bool GenTLDataStream::IsVisible(const GenTLBuffer* buffer)
{
    return buffer != nullptr && buffer->IsOpen();
}

// Walks the whole pool, so the result can be lower than the pool's size while some buffers have no
// open handle.
size_t GenTLDataStream::VisibleCount()
{
    size_t count = 0;
    for (const auto& entry : announced_pool)
        if (IsVisible(entry.second.Get()))
            ++count;
    return count;
}

// The index counts visible buffers only. With three entries of which the second is closed, index 1
// gives the third entry and index 2 is out of range. The index is checked before the output
// pointer, so a bad index is reported even when the pointer is null.
GC_ERROR GenTLDataStream::GetBufferID(uint32_t index, BUFFER_HANDLE* buffer)
{
    ScopedLock guard(*GetLock());
    auto it = announced_pool.begin();
    for (uint32_t seen = 0; it != announced_pool.end(); ++it) {
        if (!IsVisible(it->second.Get()))
            continue;
        if (seen == index)
            break;
        ++seen;
    }
    if (it == announced_pool.end())
        return ReportError(GC_ERR_INVALID_INDEX,
                           "GetBufferID: invalid buffer index, exceeding number of buffers");
    if (buffer == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, "GetBufferID: invalid buffer handle pointer.");
    *buffer = it->first;
    return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------
// Queue, flush, revoke

SmartPointer<GenTLBuffer> GenTLDataStream::FindAnnounced(BUFFER_HANDLE buffer)
{
    // An unknown handle and a closed buffer give the same empty result, so a caller cannot tell
    // them apart.
    ScopedLock guard(*GetLock());
    const auto it = announced_pool.find(buffer);
    if (it == announced_pool.end() || !IsVisible(it->second.Get()))
        return SmartPointer<GenTLBuffer>();
    return it->second;
}

// Failures are told apart in a fixed order: a failed stream first, then an unknown handle, then a
// closed buffer, then one that is already queued.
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
    // Visibility and the queued flag are read under the buffer's lock, which is kept through
    // EnqueueBuffer, so neither can change between the check and the queueing.
    ScopedLock buffer_guard(*module->GetLock());
    if (!IsVisible(module))
        return ReportError(GC_ERR_INVALID_HANDLE,
                           "QueueBuffer: the required buffer was not announced in the data stream.");
    if (module->IsQueued())
        return ReportError(GC_ERR_RESOURCE_IN_USE, "QueueBuffer: the buffer is already queued");
    EnqueueBuffer(module);
    return GC_ERR_SUCCESS;
}

// The caller holds both the stream lock and the buffer's lock. While streaming, the buffer skips
// the input queue and goes straight to the engine; otherwise it waits in queued_pool for the next
// start.
void GenTLDataStream::EnqueueBuffer(GenTLBuffer* buffer)
{
    GENTL_ASSERT_TEXT(buffer != nullptr, "buffer");
    if (buffer == nullptr)
        return;
    if (stream_info.is_streaming) {
        // Both flags are set before the hand-over, because the engine may start to fill the buffer
        // as soon as it has it.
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

// Closed buffers and those already queued are passed over, so calling it twice queues nothing a
// second time.
void GenTLDataStream::EnqueueUnqueued()
{
    for (auto& entry : announced_pool) {
        GenTLBuffer* buffer = entry.second.Get();
        GENTL_ASSERT_TEXT(buffer != nullptr, "announced_buffer");
        if (buffer == nullptr)
            continue;
        ScopedLock buffer_guard(*buffer->GetLock());
        if (IsVisible(buffer) && !buffer->IsQueued())
            EnqueueBuffer(buffer);
    }
}

// Empties the output queue and the input queue. Buffers still in the engine are not reached, so
// callers that want those too run Deconfigure first, which moves them into queued_pool.
void GenTLDataStream::DiscardQueued()
{
    // The event can be missing when its construction ran out of memory.
    if (new_buffer_event)
        new_buffer_event->Flush();
    for (GenTLBuffer* buffer : queued_pool) {
        GENTL_ASSERT_TEXT(buffer != nullptr, "queued_buffer");
        if (buffer == nullptr)
            continue;
        ScopedLock buffer_guard(*buffer->GetLock());
        // A buffer waiting here is with the stream but not with the engine: HandQueuedToEngine
        // empties the queue when it schedules the buffers, and Deconfigure clears the scheduled
        // flag before putting them back.
        GENTL_ASSERT_TEXT(buffer->IsQueued() && !buffer->IsScheduled(),
                          "queued_buffer->IsQueued () && !is_scheduled");
        buffer->ResetStreamingResults();
        buffer->SetScheduled(false);
        buffer->SetQueued(false);
    }
    queued_pool.clear();
}

// Does nothing unless streaming is on, so FlushQueue may call it at any time. Consumer buffers go
// in before the auxiliary ones.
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
    // Auxiliary buffers are not checked for the queued flag: that flag describes consumer buffers,
    // and CreateAuxiliaryBuffers lists its buffers without setting it.
    for (GenTLBuffer* buffer : aux_queued_pool) {
        if (buffer == nullptr)
            continue;
        ScopedLock buffer_guard(*buffer->GetLock());
        buffer->SetScheduled(true);
        QueueBufferToEngine(buffer);
    }
    aux_queued_pool.clear();
}

// Takes the stream back to idle in this order: device, engine, thread, buffers, preparation. It
// also serves a start that got only part of the way. A step that fails is logged and remembered in
// the result, but the later steps still run, so no thread or buffer is left behind.
bool GenTLDataStream::Deconfigure()
{
    const bool was_streaming = stream_info.is_streaming;
    stream_info.acquisition_started = false;
    bool ok = true;
    // The acquisition thread clears is_streaming and stops the device itself when it reaches its
    // count or the engine fails. In that case the device is not stopped a second time here.
    if (was_streaming) {
        stream_info.is_streaming = false;
        if (!StopStreaming()) {
            GENTL_LOG(kTag, kLogLevelError, "Failed to stop streaming on the device");
            ok = false;
        }
    }
    // The engine must stop before the join: the thread waits inside WaitBuffer and leaves when
    // that reports the stop.
    StopEngine();
    // A thread that ended by itself must still be joined, while one that never started must not
    // be. This flag records whether Start succeeded.
    if (acq_thread_started) {
        acq_thread.Join();
        acq_thread_started = false;
    }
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
            // A consumer buffer keeps its queued flag and returns to the input queue, so the next
            // start hands it to the engine again without the consumer queueing it anew.
            GENTL_ASSERT_TEXT(buffer->IsQueued(), "buffer->IsQueued ()");
            queued_pool.push_back(buffer);
        }
    }
    // No buffer is lost by this: aux_buffers owns them, and CreateAuxiliaryBuffers lists them
    // again at the next start.
    aux_queued_pool.clear();
    flow_sizes.clear();
    if (!UnprepareStreaming()) {
        GENTL_LOG(kTag, kLogLevelError, "Failed while deconfiguring the stream");
        ok = false;
    }
    return ok;
}

// Brings the auxiliary buffers to the given count and size, reusing those that exist. Going from
// five buffers to three drops two, grows the others where needed and lists all three. After a
// false result the waiting list is empty, but aux_buffers may be partly filled, so
// PrepareAcquisition then calls again with zero.
bool GenTLDataStream::CreateAuxiliaryBuffers(uint32_t count, uint64_t size)
{
    GENTL_ASSERT_TEXT(!stream_info.acquisition_started, "!stream_info.acquisition_started");
    // The list holds plain pointers, so it is emptied before shrinking aux_buffers can destroy
    // what they point to.
    aux_queued_pool.clear();
    if (aux_buffers.size() > count)
        aux_buffers.resize(count);
    // Resizing only grows a buffer, so one left from a larger payload keeps its memory.
    for (auto& aux : aux_buffers)
        if (!aux->ResizeAuxiliary(size))
            return false;
    try {
        while (aux_buffers.size() < count) {
            // The null memory pointer and the final true ask the product for an auxiliary buffer
            // that owns its memory and has no user pointer.
            SmartPointer<GenTLBuffer> aux =
                FinishCreatedHandle([&] { return CreateBuffer(nullptr, size, nullptr, true); });
            if (!aux)
                return false;
            GENTL_ASSERT_TEXT(!aux->IsComposite(), "!buf->IsComposite()");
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

// ---------------------------------------------------------------------------------------------------
// Acquisition

void StreamState::Reset()
{
    num_underrun.store(0, std::memory_order_relaxed);
    num_acquired.store(0, std::memory_order_relaxed);
    num_to_acquire.store(0, std::memory_order_relaxed);
    is_streaming.store(false, std::memory_order_release);
    acquisition_started = false;
    persistence_active = false;
}

// Each value is loaded on its own. While the acquisition thread runs, the counters may therefore
// come from slightly different moments and need not add up.
StreamInfo StreamState::Snapshot() const
{
    StreamInfo info;
    info.num_underrun = num_underrun.load(std::memory_order_relaxed);
    info.num_acquired = num_acquired.load(std::memory_order_relaxed);
    info.num_to_acquire = num_to_acquire.load(std::memory_order_relaxed);
    info.is_streaming = is_streaming.load(std::memory_order_acquire);
    info.acquisition_started = acquisition_started;
    info.persistence_active = persistence_active;
    return info;
}

// Everything that can refuse the start without touching the engine comes first: buffers present,
// payload size, flow sizes. After PrepareStreaming has succeeded, a failure must be undone with
// UnprepareStreaming.
GC_ERROR GenTLDataStream::PrepareAcquisition(uint64_t num_to_acquire)
{
    stream_info.num_to_acquire.store(num_to_acquire, std::memory_order_relaxed);
    stream_info.num_acquired.store(0, std::memory_order_relaxed);
    if (announced_pool.empty())
        return ReportError(GC_ERR_INVALID_BUFFER,
                           "StartAcquisition: no buffers announced, nothing to be acquired");

    // Zero stands for an unknown payload size from here on, which is why a stream that does report
    // zero is refused.
    uint64_t payload = 0;
    if (KnowsPayloadSize()) {
        payload = GetPayloadSize();
        if (payload == 0)
            return ReportError(
                GC_ERR_ERROR,
                "StartAcquisition: the reported stream payload size is zero, nothing to be acquired");
        for (const auto& entry : announced_pool)
            if (entry.second->GetSize() < payload)
                return ReportError(
                    GC_ERR_BUFFER_TOO_SMALL,
                    "StartAcquisition: one or more of the announced buffers are smaller than required");
    }

    // Kept as a member because AnnounceBuffer checks against it while the acquisition runs;
    // Deconfigure clears it.
    flow_sizes.clear();
    if (GetBranding().CompositeBufferAware())
        flow_sizes = GetFlowSizes();
    if (!flow_sizes.empty()) {
        for (const auto& entry : announced_pool) {
            const GenTLBuffer& buffer = *entry.second;
            // Contiguous buffers have no real segments to compare with the flows, so the total
            // size check above is all they get here.
            if (!buffer.IsComposite())
                continue;
            const std::vector<BufferSegment>& segments = buffer.Segments();
            if (segments.size() < flow_sizes.size())
                return ReportError(GC_ERR_BUFFER_TOO_SMALL,
                                   "StartAcquisition: one or more of the announced "
                                   "composite buffers has less segments than required");
            for (size_t i = 0; i < flow_sizes.size(); ++i)
                if (segments[i].size < flow_sizes[i])
                    return ReportError(
                        GC_ERR_BUFFER_TOO_SMALL,
                        "StartAcquisition: one or more of the announced composite buffers contains "
                        "segments with size insufficient for the flow mapping table");
        }
    }

    const GC_ERROR prepared = PrepareStreaming();
    if (prepared != GC_ERR_SUCCESS)
        return prepared;
    uint64_t largest = 0;
    for (const auto& entry : announced_pool) {
        GenTLBuffer* buffer = entry.second.Get();
        largest = std::max(largest, buffer->GetSize());
        bool ok;
        {
            ScopedLock buffer_guard(*buffer->GetLock());
            ok = PrepareBuffer(buffer);
        }
        if (!ok) {
            UnprepareStreaming();
            return ReportError(GC_ERR_OUT_OF_MEMORY,
                               "StartAcquisition: failed to prepare the buffers for streaming");
        }
    }

    // With a known payload of 1000000 bytes the auxiliary buffers get that size. When it is
    // unknown and the announced buffers have 4096 and 8192 bytes, they get 8192, so whatever fits
    // a consumer buffer fits them too.
    const uint64_t aux_size = payload != 0 ? payload : largest;
    GENTL_ASSERT_TEXT(aux_size != 0, "aux_buf_size != 0");
    if (aux_size == 0 || !CreateAuxiliaryBuffers(aux_buffer_count, aux_size)) {
        GENTL_LOG(
            kTag, kLogLevelWarning,
            "StartAcquisition: failed to create required auxiliary buffers, continuing without aux buffers");
        // Missing auxiliary buffers do not stop the acquisition. Dropping the ones already made
        // leaves a consistent state, and the engine then has only consumer buffers to fill.
        CreateAuxiliaryBuffers(0, 0);
    }
    for (auto& aux : aux_buffers) {
        bool ok;
        {
            ScopedLock buffer_guard(*aux->GetLock());
            ok = PrepareBuffer(aux.Get());
        }
        if (!ok) {
            GENTL_LOG(kTag, kLogLevelWarning,
                      "StartAcquisition: failed to prepare aux buffersfor streaming, continuing without aux "
                      "buffers");
            CreateAuxiliaryBuffers(0, 0);
            // The loop has to end here, because the vector it walks has just been emptied.
            break;
        }
    }
    return GC_ERR_SUCCESS;
}

// Starts in the order preparation, device, engine, buffers, thread. Each failure undoes what came
// before it, and acquisition_started is set only when everything runs.
GC_ERROR GenTLDataStream::StartAcquisition(ACQ_START_FLAGS flags, uint64_t num_to_acquire)
{
    ScopedLock guard(*GetLock());
    GENTL_LOG(kTag, kLogLevelInfo, "Acquisition start requested");
    if (stream_info.persistence_active)
        return ReportError(GC_ERR_BUSY, "StartAcquisition: not allowed during active persistence operation");
    if (stream_info.acquisition_started)
        return ReportError(GC_ERR_RESOURCE_IN_USE, "StartAcquisition: acquisition already started");
    if (flags != ACQ_START_FLAGS_DEFAULT)
        return ReportError(GC_ERR_NOT_IMPLEMENTED,
                           "StartAcquisition: the requested acquisition start flag(s) not implemented");
    if (num_to_acquire == 0)
        return ReportError(GC_ERR_INVALID_PARAMETER,
                           "StartAcquisition: the consumer requested to acquire zero buffers");
    const GC_ERROR prepared = PrepareAcquisition(num_to_acquire);
    if (prepared != GC_ERR_SUCCESS)
        return prepared;

    // The count starts again before any buffer can reach the output queue: a consumer already waiting in
    // EventGetData may take the first buffer as soon as the engine has it.
    new_buffer_event->ResetNumDelivered();
    const GC_ERROR started = StartStreaming();
    if (started != GC_ERR_SUCCESS) {
        UnprepareStreaming();
        return started;
    }
    // This must come before HandQueuedToEngine, which does nothing while the flag is off. It also
    // tells Deconfigure that the device has to be stopped if a later step fails.
    stream_info.is_streaming.store(true, std::memory_order_release);
    // An engine or a thread that cannot start would leave an acquisition that never delivers: the start is
    // undone and reported instead.
    bool running = StartEngine();
    if (running) {
        HandQueuedToEngine();
        running = acq_thread.Start();
        acq_thread_started = running;
    }
    if (!running) {
        Deconfigure();
        return ReportError(GC_ERR_ERROR,
                           "StartAcquisition: failed to start the acquisition engine or thread");
    }
    GENTL_LOG(kTag, kLogLevelInfo, "Acquisition started");
    // Stays set when the thread ends by itself after its last buffer or a failure, so the consumer
    // still has to stop the acquisition, and that stop joins the thread.
    stream_info.acquisition_started = true;
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLDataStream::StopAcquisition(ACQ_STOP_FLAGS flags)
{
    ScopedLock guard(*GetLock());
    GENTL_LOG(kTag, kLogLevelInfo, "Acquisition stop requested");
    // Stopping twice is an error unless the branding tolerates it. An acquisition whose thread has
    // already ended still counts as started and goes through Deconfigure.
    if (!stream_info.acquisition_started) {
        if (GetBranding().TolerateStopWhenStopped())
            return GC_ERR_SUCCESS;
        return ReportError(GC_ERR_RESOURCE_IN_USE,
                           "StopAcquisition: attempt to stop acquisition when it is not started");
    }
    if (!Deconfigure())
        return ReportError(GC_ERR_IO, "StopAcquisition: failed to stop the streaming");
    if (static_cast<uint32_t>(flags) >= 2)
        return ReportError(GC_ERR_NOT_IMPLEMENTED,
                           "StopAcquisition: the requested acquisition stop flag(s) not implemented");
    GENTL_LOG(kTag, kLogLevelInfo, "Acquisition stopped");
    return GC_ERR_SUCCESS;
}

// For a consumer buffer that goes back without reaching the consumer. It stays queued throughout,
// so the consumer never sees it as its own, and its old results are cleared before the engine can
// fill it again.
void GenTLDataStream::RequeueToEngine(GenTLBuffer* buffer)
{
    ScopedLock buffer_guard(*buffer->GetLock());
    GENTL_ASSERT_TEXT(buffer->IsQueued(), "ret_buffer->IsQueued ()");
    buffer->ResetStreamingResults();
    buffer->SetScheduled(true);
    QueueBufferToEngine(buffer);
}

// Runs until the engine stops or fails, an unknown status arrives, or the wanted number of buffers
// is reached. Nothing called from here may wait for the stream lock: StopAcquisition holds it
// while joining this thread, so both would wait for ever.
void GenTLDataStream::AcquisitionThread()
{
    for (;;) {
        GenTLBuffer* buffer = nullptr;
        const int32_t status = WaitBuffer(buffer);
        GENTL_ASSERT_TEXT((buffer != nullptr) == (status == WAITBUF_SUCCESS),
                          "(acquired_buffer != NULL) == (buf_status == WAITBUF_SUCCESS)");
        if (status == WAITBUF_STOPPED)
            return;
        if (status == WAITBUF_FAILED || status == WAITBUF_FAILED_FATAL) {
            // Clearing the flag leaves Deconfigure no second device stop to make. non_functional
            // then blocks QueueBuffer until the stream is closed and opened again.
            stream_info.is_streaming.store(false, std::memory_order_release);
            StopStreaming();
            non_functional.store(true, std::memory_order_release);
            GENTL_LOG(kTag, kLogLevelError,
                      "Failure in the acquisition engine, stopping the acquisition thread. The stream (and "
                      "possibly also the device) is unuseable.");
            return;
        }
        if (status != WAITBUF_SUCCESS) {
            GENTL_ASSERT_TEXT(false, "Unknown wait buffer status");
            GENTL_LOG(
                kTag, kLogLevelError,
                "Acquisition engine reports unknown status. Undefined behaviour, stopping the acquisition "
                "thread.");
            // Here is_streaming stays set, so the device is stopped later, by Deconfigure.
            return;
        }
        if (buffer == nullptr)
            continue;
        StampBuffer(platform::ScanStep::BufferTaken, *buffer);
        // A delivery that fails (no memory for its event) costs that delivery, never the thread.
        try {
            ThreadStepScope step(ThreadStep::AcquisitionBuffer);
            HandleFilledBuffer(buffer);
        } catch (const std::exception& e) {
            GENTL_LOG(kTag, kLogLevelError, "A filled buffer could not be delivered: " << e.what());
        }

        const uint64_t wanted = stream_info.num_to_acquire.load(std::memory_order_relaxed);
        // With a request for 10 buffers the thread stops after the delivery that brings
        // num_acquired to 10. Displaced buffers are subtracted from that count, so in the
        // overwriting modes more than 10 fills may be needed. GENTL_INFINITE switches the limit
        // off.
        if (wanted != GENTL_INFINITE && stream_info.num_acquired.load(std::memory_order_relaxed) >= wanted) {
            stream_info.is_streaming.store(false, std::memory_order_release);
            StopStreaming();
            GENTL_LOG(kTag, kLogLevelInfo,
                      "Implicit stop of the acquisition thread (required number of buffers reached).");
            return;
        }
    }
}

// The buffer's lock is released before delivery. The new-buffer event takes buffer locks inside
// its queue lock, so pushing with the buffer locked would take the two in the opposite order and
// could deadlock.
void GenTLDataStream::HandleFilledBuffer(GenTLBuffer* buffer)
{
    {
        ScopedLock buffer_guard(*buffer->GetLock());
        buffer->SetScheduled(false);
        GENTL_ASSERT_TEXT(buffer->HasNewData(), "acquired_buffer->HasNewData()");
    }
    // Until it is delivered or back in the engine the buffer is in no queue: a step that fails meanwhile
    // puts it back first in line, where the engine takes it next, so that it is never lost to the stream.
    bool placed = false;
    try {
        DeliverFilledBuffer(buffer, placed);
    } catch (...) {
        // Once the buffer is placed it may already be in the consumer's hands, so it is taken back
        // only when placed is still false.
        if (!placed)
            ReturnFirstToEngine(buffer);
        throw;
    }
}

// The same steps as RequeueToEngine except for the hand-over and the queued check, so it also
// serves auxiliary buffers.
void GenTLDataStream::ReturnFirstToEngine(GenTLBuffer* buffer)
{
    ScopedLock buffer_guard(*buffer->GetLock());
    buffer->ResetStreamingResults();
    buffer->SetScheduled(true);
    ReturnBufferToEngine(buffer);
}

void GenTLDataStream::ReturnBufferToEngine(GenTLBuffer* buffer)
{
    QueueBufferToEngine(buffer);
}

// A consumer buffer is pushed to the output queue, in newest-only mode in place of everything
// waiting there. An auxiliary buffer is never handed out: in the overwriting modes its content
// replaces a waiting buffer, and in oldest-first mode it is dropped.
void GenTLDataStream::DeliverFilledBuffer(GenTLBuffer* buffer, bool& placed)
{
    // These values are read before the push. Once a consumer buffer is delivered, the consumer may
    // take, queue or revoke it, so the code below does not touch it again.
    const bool aux = buffer->IsAuxiliary();
    const BUFFER_HANDLE handle = BufferToHandle(buffer);
    void* const user_pointer = buffer->GetUserPointer();
    std::vector<BUFFER_HANDLE> returned;
    bool overwrote = false;
    bool delivered = false;

    uint32_t mode = buffer_handling_mode;
    if (mode >= BUFHMODE_LAST) {
        GENTL_ASSERT_TEXT(false, "Unknown buffer handling mode");
        mode = BUFHMODE_OLDEST_FIRST;
    }
    if (!aux) {
        StampBuffer(platform::ScanStep::NewBufferQueued, *buffer);
        if (mode == BUFHMODE_NEWEST_ONLY)
            delivered = new_buffer_event->PushBufferWithPolicy(handle, user_pointer,
                                                               EventQueueModification::ReplaceAll, returned);
        else
            delivered = new_buffer_event->PushBuffer(handle, user_pointer);
    } else if (mode != BUFHMODE_OLDEST_FIRST) {
        // An empty output queue (or no memory) leaves nothing to overwrite: the block is dropped.
        const int32_t policy = mode == BUFHMODE_NEWEST_ONLY ? EventQueueModification::OverwriteOldestKeepOne
                                                            : EventQueueModification::OverwriteOldest;
        overwrote = new_buffer_event->PushBufferWithPolicy(handle, user_pointer, policy, returned);
        GENTL_ASSERT_TEXT(policy != EventQueueModification::OverwriteOldest || returned.empty(),
                          "returned_bufs.empty ()");
        delivered = overwrote;
    }

    // Set at once after the push, so that an exception from a later step cannot send a delivered
    // buffer back to the engine.
    placed = delivered;
    if (delivered) {
        stream_info.num_acquired.fetch_add(1, std::memory_order_relaxed);
    } else {
        // A dropped block, or a consumer buffer the output queue could not take for want of memory: the
        // data are lost and counted as an underrun, and the buffer stays in the acquisition.
        stream_info.num_underrun.fetch_add(1, std::memory_order_relaxed);
        GENTL_LOG(kTag, kLogLevelDebug, "Dropping a new block, no buffers available");
    }
    // Blocks the consumer will no longer see move from acquired to underrun. If three delivered
    // buffers come back in returned when a new consumer buffer is pushed, num_acquired goes from 3
    // to 4 and then to 1, and num_underrun rises by 3. An auxiliary push adds one more for the
    // buffer whose content it overwrote.
    const uint64_t displaced = returned.size() + (overwrote ? 1 : 0);
    if (displaced > 0) {
        GENTL_LOG(kTag, kLogLevelDebug,
                  "Dropping " << displaced << " old blocks depending on the buffer handling mode");
        stream_info.num_underrun.fetch_add(displaced, std::memory_order_relaxed);
        stream_info.num_acquired.fetch_sub(displaced, std::memory_order_relaxed);
    }

    // An auxiliary buffer returns to the engine whether or not its content was used. It does not
    // go through RequeueToEngine, which expects a queued buffer.
    if (aux) {
        ScopedLock buffer_guard(*buffer->GetLock());
        buffer->ResetStreamingResults();
        buffer->SetScheduled(true);
        QueueBufferToEngine(buffer);
        placed = true;
    } else if (!delivered) {
        RequeueToEngine(buffer);
        placed = true;
    }
    // Consumer buffers pushed out of the output queue have kept their queued flag and go to the
    // engine for another fill.
    for (BUFFER_HANDLE h : returned) {
        GenTLBuffer* ret_buffer = HandleToBuffer(h);
        GENTL_ASSERT_TEXT(ret_buffer != nullptr && !ret_buffer->IsAuxiliary(), "!ret_buffer->IsAuxiliary()");
        if (ret_buffer == nullptr || ret_buffer->IsAuxiliary())
            continue;
        RequeueToEngine(ret_buffer);
    }
}

GC_ERROR GenTLDataStream::FlushQueue(ACQ_QUEUE_TYPE operation)
{
    ScopedLock guard(*GetLock());
    switch (operation) {
    case ACQ_QUEUE_INPUT_TO_OUTPUT:
        // A buffer leaves the input queue only after its push has succeeded, so at every moment it
        // is in at least one queue.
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
        // Stopping first clears is_streaming, so EnqueueUnqueued puts the buffers in queued_pool
        // and not in the engine. Those that Deconfigure brought back are already queued and are
        // passed over.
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
        // While streaming, EnqueueUnqueued feeds the engine directly, and the second call takes
        // along whatever still waits in queued_pool. When idle, the second call does nothing.
        EnqueueUnqueued();
        HandQueuedToEngine();
        return GC_ERR_SUCCESS;
    case ACQ_QUEUE_ALL_DISCARD:
        // Deconfigure moves the engine's buffers into queued_pool, where DiscardQueued can reach
        // them.
        if (stream_info.acquisition_started)
            Deconfigure();
        DiscardQueued();
        return GC_ERR_SUCCESS;
    default:
        return ReportError(GC_ERR_NOT_IMPLEMENTED, "FlushQueue: unknown queue flush operation requested");
    }
}

// Takes a buffer out of the stream and gives its memory and user pointer back. Both outputs are
// optional. The caller's smart pointer keeps the buffer alive after the pool entry is gone, so
// they can still be read from it.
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
    // A queued buffer must stay, because the input queue, the output queue or the engine still
    // refers to it by plain pointer or handle.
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

// Holds the stream lock and then the buffer's lock for the whole query, so the buffer can be
// neither revoked nor refilled while the answer is written.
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
    if (!IsVisible(module))
        return ReportError(GC_ERR_INVALID_HANDLE,
                           "GetBufferInfo: the required buffer was not announced in the data stream.");
    GENTL_ASSERT_TEXT(!module->IsAuxiliary(), "!IsAuxiliary() && IsOpen()");
    return module->GetBufferInfo(cmd, type, value, size);
}

// Takes the same route as GetBufferInfo, with one more condition: a buffer that is not multi-part
// aware has no parts to describe, and that is reported before the index or command is looked at.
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
    if (!IsVisible(module))
        return ReportError(GC_ERR_INVALID_HANDLE,
                           "GetBufferPartInfo: the required buffer was not announced in the data stream.");
    GENTL_ASSERT_TEXT(!module->IsAuxiliary(), "!IsAuxiliary() && IsOpen()");
    if (!module->IsMultiPartAware())
        return ReportError(
            GC_ERR_NOT_IMPLEMENTED,
            "GetBufferPartInfo: this transport layer implementation does not support multi-part payloads.");
    return module->GetBufferPartInfo(part_index, cmd, type, value, size);
}

// ---------------------------------------------------------------------------------------------------
// Information and flows

GC_ERROR GenTLDataStream::GetStreamInfo(STREAM_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size)
{
    ScopedLock guard(*GetLock());
    // Custom commands are split off first, so the product sees each of them and the switch deals
    // only with the standard ones.
    if (cmd >= STREAM_INFO_CUSTOM_ID)
        return GetCustomStreamInfo(cmd, type, buffer, size);
    switch (cmd) {
    case STREAM_INFO_ID:
        return WriteInfoString(type, buffer, size, stream_id);
    case STREAM_INFO_NUM_DELIVERED:
        return WriteInfoUInt64(type, buffer, size, new_buffer_event->GetNumDelivered());
    case STREAM_INFO_NUM_UNDERRUN:
        // Two sources are added: blocks the engine lost by itself and blocks DeliverFilledBuffer
        // dropped or overwrote.
        return WriteInfoUInt64(type, buffer, size,
                               GetEngineCounter(kEngineCounterUnderruns) +
                                   stream_info.num_underrun.load(std::memory_order_relaxed));
    case STREAM_INFO_NUM_ANNOUNCED:
        return WriteInfoSizeT(type, buffer, size, VisibleCount());
    case STREAM_INFO_NUM_QUEUED:
        // Buffers wait in the engine or in queued_pool. With three waiting in the engine and two
        // in the pool the answer is 5, and moving them from one to the other does not change it.
        return WriteInfoSizeT(type, buffer, size,
                              static_cast<size_t>(GetEngineCounter(kEngineCounterWaiting)) +
                                  queued_pool.size());
    case STREAM_INFO_NUM_AWAIT_DELIVERY:
        return WriteInfoSizeT(type, buffer, size, new_buffer_event->GetNumInQueue());
    case STREAM_INFO_NUM_STARTED:
        return WriteInfoUInt64(type, buffer, size, GetEngineCounter(kEngineCounterStarted));
    case STREAM_INFO_PAYLOAD_SIZE:
        if (!ModifiesPayload())
            return ReportError(
                GC_ERR_NOT_AVAILABLE,
                "GetStreamInfo: the payload size of this data stream is not modified by the producer, "
                "PayloadSize of the remote device should be used.");
        // A stream that defines the payload but cannot tell it yet has no size to give: the consumer hears
        // so, rather than a size it would allocate by.
        if (!KnowsPayloadSize())
            return ReportError(GC_ERR_NOT_AVAILABLE,
                               "GetStreamInfo: the payload size of this data stream is not known.");
        return WriteInfoSizeT(type, buffer, size, static_cast<size_t>(GetPayloadSize()));
    case STREAM_INFO_IS_GRABBING:
        // Tells whether data is flowing, so it turns false when the thread stops by itself, even
        // though the consumer has not yet stopped the acquisition.
        return WriteInfoBool8(type, buffer, size, stream_info.is_streaming.load(std::memory_order_acquire));
    case STREAM_INFO_DEFINES_PAYLOADSIZE:
        return WriteInfoBool8(type, buffer, size, ModifiesPayload());
    case STREAM_INFO_TLTYPE:
        return WriteInfoString(type, buffer, size, GetBranding().TLType());
    case STREAM_INFO_NUM_CHUNKS_MAX:
        return ReportError(
            GC_ERR_NOT_AVAILABLE,
            "GetStreamInfo: the max number of chunks is unknown, the chunk layout is device specific.");
    // One buffer is enough to start, and an alignment of 1 means that any address will do.
    case STREAM_INFO_BUF_ANNOUNCE_MIN:
    case STREAM_INFO_BUF_ALIGNMENT:
        return WriteInfoSizeT(type, buffer, size, 1);
    case STREAM_INFO_FLOW_TABLE: {
        if (!GetBranding().CompositeBufferAware())
            return ReportError(GC_ERR_NOT_IMPLEMENTED,
                               "GetStreamInfo: this transport layer implementation does not support flows");
        const std::vector<uint8_t> table = GetFlowMappingTable();
        if (table.empty())
            return ReportError(
                GC_ERR_NO_DATA,
                "GetStreamInfo: flow configuration currently not available/applicable/queriable");
        return WriteInfoBuffer(type, buffer, size, table.data(), table.size());
    }
    case STREAM_INFO_GENDC_PREFETCH_DESCRIPTOR: {
        if (!ImplementsGenDC())
            return ReportError(
                GC_ERR_NOT_IMPLEMENTED,
                "GetStreamInfo: this transport layer implementation (or device) does not GenDC "
                "streaming");
        const std::vector<uint8_t> descriptor = GetGenDCPrefetchDescriptor();
        if (descriptor.empty())
            return ReportError(
                GC_ERR_NO_DATA,
                "GetStreamInfo: GenDC prefetch descriptor currently not available/applicable/queriable");
        return WriteInfoBuffer(type, buffer, size, descriptor.data(), descriptor.size());
    }
    default:
        return ReportError(GC_ERR_NOT_IMPLEMENTED, "GetStreamInfo: unknown stream info command requested");
    }
}

// Asks the product for the flows at each call and does not use flow_sizes, which is filled only
// for an acquisition, so the answer is also available before a start.
GC_ERROR GenTLDataStream::GetNumFlows(uint32_t* num_flows)
{
    ScopedLock guard(*GetLock());
    if (!GetBranding().CompositeBufferAware())
        return ReportError(GC_ERR_NOT_IMPLEMENTED,
                           "GetNumFlows: this transport layer implementation does not support flows");
    if (num_flows == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, "GetNumFlows: invalid num_flows pointer");
    const std::vector<uint64_t> sizes = GetFlowSizes();
    if (sizes.empty())
        return ReportError(GC_ERR_NO_DATA,
                           "GetNumFlows: flow configuration currently not available/applicable/queriable");
    *num_flows = static_cast<uint32_t>(sizes.size());
    return GC_ERR_SUCCESS;
}

// The index is checked before the command, so an index beyond the flows is reported even when the
// command is unknown too.
GC_ERROR GenTLDataStream::GetFlowInfo(uint32_t index, FLOW_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer,
                                      size_t* size)
{
    ScopedLock guard(*GetLock());
    if (!GetBranding().CompositeBufferAware())
        return ReportError(GC_ERR_NOT_IMPLEMENTED,
                           "GetFlowInfo: this transport layer implementation does not support flows");
    const std::vector<uint64_t> sizes = GetFlowSizes();
    if (sizes.empty())
        return ReportError(GC_ERR_NO_DATA,
                           "GetFlowInfo: flow configuration currently not available/applicable/queriable");
    if (index >= sizes.size())
        return ReportError(GC_ERR_INVALID_INDEX,
                           "GetFlowInfo: invalid flow index, exceeding number of flows");
    if (cmd != FLOW_INFO_SIZE)
        return ReportError(GC_ERR_NOT_IMPLEMENTED, "GetFlowInfo: unknown flow info command requested");
    return WriteInfoSizeT(type, buffer, size, static_cast<size_t>(sizes[index]));
}

// ---------------------------------------------------------------------------------------------------
// Registers and thread priority

GC_ERROR GenTLDataStream::ReadString(uint32_t id, std::string& value)
{
    ScopedLock guard(*GetLock());
    switch (id) {
    case kRegStreamID:
        value = stream_id;
        return GC_ERR_SUCCESS;
    case kRegDocument:
        value = GetBranding().DataStreamXml();
        return GC_ERR_SUCCESS;
    default:
        return UnknownRegister("Internal error: cannot identify the data stream string register to be read");
    }
}

GC_ERROR GenTLDataStream::ReadUInt32(uint32_t id, uint32_t& value)
{
    ScopedLock guard(*GetLock());
    switch (id) {
    case kRegAnnouncedCount:
        value = static_cast<uint32_t>(VisibleCount());
        return GC_ERR_SUCCESS;
    case kRegAnnounceMinimum:
        value = 1;
        return GC_ERR_SUCCESS;
    case kRegHandlingMode:
        value = buffer_handling_mode;
        return GC_ERR_SUCCESS;
    // Shows acquisition_started, not is_streaming: it stays 1 after the thread has delivered its
    // last wanted buffer, until the acquisition is stopped.
    case kRegAcquisitionActive:
        value = stream_info.acquisition_started ? 1 : 0;
        return GC_ERR_SUCCESS;
    case kRegModifiesPayload:
        value = ModifiesPayload() ? 1 : 0;
        return GC_ERR_SUCCESS;
    case kRegPayloadSize:
        // Only a stream that knows its payload size has one to tell; a port read of the others answers 0.
        value = KnowsPayloadSize() ? static_cast<uint32_t>(GetPayloadSize()) : 0;
        return GC_ERR_SUCCESS;
    case kRegPolicyImpl:
        value = 0;
        return GC_ERR_SUCCESS;
    case kRegAuxBufferCount:
        value = aux_buffer_count;
        return GC_ERR_SUCCESS;
    default:
        // Registers shared with other modules are tried last; Read tells by its result whether the
        // id is one of them.
        if (kCommonRegisters.Read(id, value))
            return GC_ERR_SUCCESS;
        return UnknownRegister("Internal error: cannot identify the data stream uint32 register to be read");
    }
}

// Asks the acquisition thread for its real policy or priority and remembers the answer, which
// replaces a value written earlier but not yet applied. If the thread cannot tell, the remembered
// value is returned, which may still be kNotYetKnown.
int32_t GenTLDataStream::ReadThreadValue(bool policy)
{
    int32_t current_policy = 0;
    int32_t current_priority = 0;
    if (!acq_thread.GetPriority(current_policy, current_priority)) {
        GENTL_LOG(kTag, kLogLevelError, "Failed to query thread priority parameters");
        return policy ? thread_policy : thread_priority;
    }
    const int32_t answer = policy ? current_policy : current_priority;
    (policy ? thread_policy : thread_priority) = answer;
    if (GetBranding().AcquisitionEngineControlFeatures()) {
        int32_t engine_policy = 0;
        int32_t engine_priority = 0;
        const bool known = GetEngineThreadPriority(engine_policy, engine_priority);
        // A difference between the thread and the product's engine is logged as a warning; the
        // thread's value remains the answer.
        if (!known || (policy ? engine_policy : engine_priority) != answer)
            GENTL_LOG(kTag, kLogLevelWarning,
                      (policy ? "Stream engine scheduling policy not synced with TL-specific code"
                              : "Stream engine thread priority not synced with TL-specific code"));
    }
    return answer;
}

GC_ERROR GenTLDataStream::ReadInt32(uint32_t id, int32_t& value)
{
    ScopedLock guard(*GetLock());
    if (id != kRegThreadPolicy && id != kRegThreadPriority)
        return UnknownRegister("Internal error: cannot identify the data stream int32 register to be read");
    value = ReadThreadValue(id == kRegThreadPolicy);
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLDataStream::WriteUInt32(uint32_t id, uint32_t value)
{
    ScopedLock guard(*GetLock());
    switch (id) {
    case kRegHandlingMode:
        if (value >= BUFHMODE_LAST)
            return ReportError(GC_ERR_INVALID_VALUE, "Trying to set an unknown buffer handling mode value");
        // The acquisition thread reads the mode without the stream lock, so it must not change
        // while that thread may be running.
        if (stream_info.acquisition_started)
            return ReportError(GC_ERR_ACCESS_DENIED,
                               "Cannot change the buffer handling mode during active acquisition");
        buffer_handling_mode = value;
        return GC_ERR_SUCCESS;
    // A trigger register: the written value is ignored, and the write puts the stored policy and
    // priority into effect together.
    case kRegApplyPriority:
        ApplyThreadPriority();
        return GC_ERR_SUCCESS;
    case kRegAuxBufferCount:
        if (value > max_aux_bufs)
            return ReportError(GC_ERR_INVALID_VALUE,
                               "The requested number of auxiliary buffers is out of valid range");
        if (stream_info.acquisition_started)
            return ReportError(GC_ERR_ACCESS_DENIED,
                               "Cannot change the number of auxiliary buffers during active acquisition");
        // Only the number is stored; the buffers themselves are made or dropped by the next
        // PrepareAcquisition.
        aux_buffer_count = value;
        return GC_ERR_SUCCESS;
    default:
        // Write returns whether the id is a common register and puts the outcome of the write in
        // result, so a refused write is not mistaken for an unknown id.
        if (GC_ERROR result = GC_ERR_SUCCESS; kCommonRegisters.Write(*this, id, result))
            return result;
        return UnknownRegister(
            "Internal error: cannot identify the data stream uint32 register to be written");
    }
}

// The values are only stored. They reach the thread through ApplyThreadPriority, so policy and
// priority can be written in either order and then applied as a pair.
GC_ERROR GenTLDataStream::WriteInt32(uint32_t id, int32_t value)
{
    ScopedLock guard(*GetLock());
    switch (id) {
    case kRegThreadPolicy:
        thread_policy = value;
        return GC_ERR_SUCCESS;
    case kRegThreadPriority:
        thread_priority = value;
        return GC_ERR_SUCCESS;
    default:
        return UnknownRegister(
            "Internal error: cannot identify the data stream int32 register to be written");
    }
}

void GenTLDataStream::ApplyThreadPriority()
{
    // When only the policy was written, the priority is taken from the thread itself, so the
    // placeholder value is not applied as a priority.
    if (thread_priority == kNotYetKnown) {
        int32_t policy = 0;
        int32_t priority = 0;
        if (acq_thread.GetPriority(policy, priority))
            thread_priority = priority;
    }
    // The thread comes first. If it refuses the values, the engine is left alone, so the two are
    // not driven further apart.
    if (!acq_thread.SetPriority(thread_policy, thread_priority)) {
        GENTL_LOG(kTag, kLogLevelError, "Failed to configure thread priority parameters");
        return;
    }
    if (GetBranding().AcquisitionEngineControlFeatures() &&
        !SetEngineThreadPriority(thread_policy, thread_priority))
        GENTL_LOG(kTag, kLogLevelError, "Failed to configure thread priority parameters in TL-specific code");
}

// Only checks that no acquisition is running and changes no state, so the matching end call has
// nothing to undo.
bool GenTLDataStream::CorePrepareFeaturePersistence()
{
    if (stream_info.acquisition_started) {
        GENTL_LOG(kTag, kLogLevelError, "Refusing feature persistence start during active acquisition");
        return false;
    }
    return true;
}

bool GenTLDataStream::CoreEndFeaturePersistence()
{
    return true;
}

bool GenTLDataStream::CorePrepareRegisterStreaming()
{
    if (stream_info.acquisition_started) {
        GENTL_LOG(kTag, kLogLevelError, "Refusing feature persistence start during active acquisition");
        return false;
    }
    // While this is set StartAcquisition answers busy, so the registers cannot be streamed into a
    // running acquisition.
    stream_info.persistence_active = true;
    return true;
}

// Policy and priority written during the register streaming were only stored, so they are applied
// here, before acquisitions are allowed again.
bool GenTLDataStream::CoreEndRegisterStreaming()
{
    ApplyThreadPriority();
    stream_info.persistence_active = false;
    return true;
}

// ---------------------------------------------------------------------------------------------------
// State

size_t GenTLDataStream::NumAnnounced()
{
    // Counts every entry in the pool, including buffers whose handle is not open, unlike the
    // number the consumer is told.
    ScopedLock guard(*GetLock());
    return announced_pool.size();
}

// Returns a copy of the list, but the pointers in it do not keep the buffers alive.
std::vector<GenTLBuffer*> GenTLDataStream::InputQueue()
{
    ScopedLock guard(*GetLock());
    return std::vector<GenTLBuffer*>(queued_pool.begin(), queued_pool.end());
}

StreamInfo GenTLDataStream::GetStreamInfo()
{
    ScopedLock guard(*GetLock());
    return stream_info.Snapshot();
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
    // Without a key the stream's own id is compared. With a key the tag decides, but only for keys
    // the branding lists; any other key matches no stream, and that is settled before a lock is
    // taken.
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
