/*
 * Manages the memory and the acquisition results of one GenTL buffer and answers the consumer's
 * info queries about it. The engine's results enter through SetStreamingResults, directly or by
 * way of CopyFromAuxiliary, and are clipped there to the memory the buffer has. The public queries
 * take the object's lock, check their arguments and the buffer's state, and pass the command to an
 * Answer function that reads the stored results or asks a provider method. A composite buffer has
 * real segments at separate addresses, while a contiguous one has a single block that the results
 * may divide into virtual segments. Queuing a buffer wipes its results, so data queries fail until
 * a new fill is stored.
 */
#include "vezer_izov/modules/GenTLBuffer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/LargePages.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/InfoCommandHandling.h"
#include "vezer_izov/runtime/MiscUtils.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace GenTLCore {

namespace {

// Below this size the C allocator's zeroed blocks are cheaper than a mapping of their own; above it the
// allocator maps pages itself, and a direct mapping gives the same untouched zero pages with an exact
// refusal (ENOMEM) for sizes the system cannot give.
constexpr uint64_t kMappingThreshold = 256 * 1024;

std::string DataText(const char* op)
{
    return std::string(op) + ": attempt to query data-related info about a buffer which contains no data or "
                             "is currently owned by "
                             "the acquisition engine";
}

std::string MultiPartText(const char* op)
{
    return std::string(op) + ": this transport layer implementation does not support multi-part payloads.";
}

// Clips a results record to n bytes: the data no longer fits, so the record says so.
template <class R> void ClipTo(R& record, uint64_t n)
{
    // Both sizes are brought within n, and the flags tell the consumer why. A record with 1000
    // bytes filled of 1200 and n = 800 becomes 800 of 800, incomplete and overflowed. The record's
    // own size field, where it has one, is left to the caller.
    record.size_filled = std::min(record.size_filled, n);
    record.data_size = n;
    record.complete = false;
    record.data_overflow = true;
}

// Either figure alone is enough: a record that has filled little but announces more data than fits
// still has to be clipped.
template <class R> bool ExceedsSize(const R& record, uint64_t n)
{
    return record.size_filled > n || record.data_size > n;
}

// Describes the whole buffer as a single segment, for results that come without a segment list.
// The segment's size is the data size, not the size of the buffer's memory.
SegmentStreamingResult RecordFromGlobal(const BufferStreamingResults& g)
{
    SegmentStreamingResult r;
    r.size_filled = g.size_filled;
    r.data_size = g.data_size;
    r.size = g.data_size;
    r.complete = g.complete;
    r.data_overflow = g.data_overflow;
    return r;
}

std::atomic<uint32_t> g_buffer_counter{0};

} // namespace

// ---------------------------------------------------------------------------------------------------
// OwnBufferMemory

bool OwnBufferMemory::Obtain(uint64_t size, Block& out) noexcept
{
    // Zero and sizes above PTRDIFF_MAX are refused first. After this the cast to size_t loses
    // nothing, and pointer differences within the block can be represented.
    if (size == 0 || size > static_cast<uint64_t>(PTRDIFF_MAX))
        return false;
    // A request of 262143 bytes goes to calloc and one of 262144 is mapped. Both give zeroed
    // memory, and the flag stored in the Block tells Free which way to return it.
    if (size < kMappingThreshold) {
        void* p = std::calloc(1, static_cast<size_t>(size));
        if (p == nullptr)
            return false;
        out = Block{p, size, false};
        return true;
    }
    // In large pages where the size allows: a scan copied into the buffer then walks a few address
    // translations instead of one per 4 KiB page.
    void* p = platform::MapZeroedPages(static_cast<size_t>(size));
    if (p == nullptr)
        return false;
    out = Block{p, size, true};
    return true;
}

void OwnBufferMemory::Free(const Block& block) noexcept
{
    if (block.data == nullptr)
        return;
    // The two kinds of block must not be mixed up: a mapping goes back with the size it was
    // requested with, a calloc block goes to free. This is why size and mapped have to travel with
    // the pointer.
    if (block.mapped)
        platform::UnmapPages(block.data, static_cast<size_t>(block.size));
    else
        std::free(block.data);
}

bool OwnBufferMemory::Allocate(uint64_t size) noexcept
{
    // The new block is obtained before the old one is released, so a failed call leaves the
    // present memory as it was. For a short time both exist. The old contents are not carried
    // over; Grow does that.
    Block fresh;
    if (!Obtain(size, fresh))
        return false;
    Release();
    data_ = fresh.data;
    size_ = fresh.size;
    mapped_ = fresh.mapped;
    return true;
}

bool OwnBufferMemory::Grow(uint64_t size) noexcept
{
    // Memory is not shrunk: a smaller or equal request succeeds and leaves block, address and size
    // alone.
    if (size <= size_)
        return true;
    Block fresh;
    if (!Obtain(size, fresh))
        return false;
    // The old bytes are copied to the front of the new block and the rest stays zero. The block
    // then has a new address, so pointers taken from Data() before the call must be fetched again.
    if (data_ != nullptr)
        std::memcpy(fresh.data, data_, static_cast<size_t>(size_));
    Release();
    data_ = fresh.data;
    size_ = fresh.size;
    mapped_ = fresh.mapped;
    return true;
}

void OwnBufferMemory::Release() noexcept
{
    Free(Block{data_, size_, mapped_});
    // The fields are reset because Free works from them. A second Release then sees a null pointer
    // and does nothing.
    data_ = nullptr;
    size_ = 0;
    mapped_ = false;
}

// ---------------------------------------------------------------------------------------------------
// Construction

GenTLBuffer::GenTLBuffer(void* contiguous_ptr, uint64_t contiguous_size, void* user_ptr_, bool auxiliary_,
                         const SmartPointer<StreamTag>& tag)
{
    GENTL_ASSERT_TEXT(contiguous_size != 0, "contiguous_size != 0");
    // An auxiliary buffer works in memory it allocates itself, so it may have neither a consumer's
    // memory nor a user pointer.
    GENTL_ASSERT_TEXT(!auxiliary_ || (contiguous_ptr == nullptr && user_ptr_ == nullptr),
                      "!auxiliary || (contiguous_ptr == NULL && user_ptr_ == NULL)");
    // Must be set before Initialize, which reads it to decide whether the buffer may allocate its
    // own memory.
    composite = false;
    Initialize({BufferSegment{contiguous_ptr, contiguous_size}}, user_ptr_, auxiliary_, tag);
}

GenTLBuffer::GenTLBuffer(const std::vector<BufferSegment>& segments, void* user_ptr_, bool auxiliary_,
                         const SmartPointer<StreamTag>& tag)
{
    // Composite buffers are announced by the consumer; an auxiliary buffer has one contiguous
    // block, which CopyFromAuxiliary and ResizeAuxiliary rely on.
    GENTL_ASSERT_TEXT(!auxiliary_, "!auxiliary");
    composite = true;
    Initialize(segments, user_ptr_, false, tag);
}

void GenTLBuffer::Initialize(const std::vector<BufferSegment>& segments, void* user_pointer,
                             bool is_auxiliary, const SmartPointer<StreamTag>& tag)
{
    // Without a tag buffer_id keeps its initial value, and no number is taken from the counter.
    if (tag)
        buffer_id = MakeBufferID(tag->GetID(), tag->GetIDSuffix(), NextBufferNumber());
    multi_part_aware = GetBranding().MultiPartAware();
    segments_ = segments;
    GENTL_ASSERT_TEXT(own_memory.Empty(), "fixed.own_memory.size()==0");
    if (!composite) {
        GENTL_ASSERT_TEXT(segments_.size() == 1, "fixed.segments.size() == 1");
        // A null pointer in a contiguous buffer asks the buffer to allocate the memory itself. A
        // null pointer in a composite buffer is not filled in and fails VerifySegments below.
        if (segments_.size() == 1 && segments_[0].ptr == nullptr) {
            // A size the system cannot give fails the construction at once; nothing stays allocated.
            if (!own_memory.Allocate(segments_[0].size))
                throw std::bad_alloc();
            // From here on the segment points at the own block. Code that moves the block has to
            // update this pointer too, as ResizeAuxiliary does.
            segments_[0].ptr = own_memory.Data();
        }
    }
    user_ptr = user_pointer;
    auxiliary = is_auxiliary;
    total_size = 0;
    for (const BufferSegment& s : segments_) {
        // On overflow the sum is held at the largest value instead of wrapping to a small one.
        // total_size is the limit that results are clipped to and the answer to BUFFER_INFO_SIZE.
        if (__builtin_add_overflow(total_size, s.size, &total_size)) {
            GENTL_ASSERT_TEXT(false, "total size of the segments exceeds the address space");
            total_size = UINT64_MAX;
            break;
        }
    }
    GENTL_ASSERT_TEXT(VerifySegments(segments_), "VerifySegments (fixed.segments)");
    // Auxiliary buffers are not handed to a consumer, so they get no events and skip Finalize. It
    // comes last, when segments, sizes and user pointer are in place.
    if (!auxiliary) {
        CreateStandardEvents(false, 0);
        Finalize();
    }
}

GenTLBuffer::~GenTLBuffer()
{
    GENTL_ASSERT_TEXT(!IsOpen(), "!IsOpen()");
}

uint32_t GenTLBuffer::NextBufferNumber() noexcept
{
    // fetch_add returns the old value, so the first buffer in the process gets 1, and threads
    // creating buffers at the same time get different numbers. The counter wraps after 2^32
    // buffers.
    return g_buffer_counter.fetch_add(1) + 1;
}

bool GenTLBuffer::VerifySegments(const std::vector<BufferSegment>& segments) noexcept
{
    // An empty list fails as well, so a list that passes has at least one segment with a non-null
    // address and a non-zero size.
    if (segments.empty())
        return false;
    for (const BufferSegment& s : segments)
        if (s.ptr == nullptr || s.size == 0)
            return false;
    return true;
}

std::string GenTLBuffer::GetID() const
{
    GENTL_ASSERT_TEXT(!IsAuxiliary() && IsOpen(), "!IsAuxiliary () && IsOpen ()");
    GENTL_ASSERT_TEXT(!segments_.empty(), "!fixed.segments.empty()");
    // Room for "0x", sixteen hex digits of a 64-bit address and the terminating zero. The text is
    // the base address, for example 0x7f0012340000, and is not the same thing as buffer_id.
    char text[2 + 16 + 1];
    std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(GetBase()));
    return text;
}

std::string GenTLBuffer::GetPortName()
{
    GENTL_ASSERT_TEXT(false, "Unexpected register access for buffer module.");
    return "BufferPort";
}

void* GenTLBuffer::GetAnnouncedMemory() const
{
    GENTL_ASSERT_TEXT(!IsAuxiliary() && !segments_.empty(), "!IsAuxiliary() && !fixed.segments.empty()");
    // The answer is null when there is no single consumer address to give: for a composite buffer,
    // and for one whose memory was allocated here.
    if (composite || !own_memory.Empty() || segments_.empty())
        return nullptr;
    return segments_.front().ptr;
}

BufferStreamingResults GenTLBuffer::GetGlobalResults() const
{
    // The copy is made under the lock and returned by value, so the caller can read it while the
    // buffer is filled again.
    ScopedLock guard(*GetLock());
    return global_results;
}

std::vector<SegmentStreamingResult> GenTLBuffer::GetSegmentResults() const
{
    ScopedLock guard(*GetLock());
    return segment_results;
}

// ---------------------------------------------------------------------------------------------------
// State

void GenTLBuffer::SetQueued(bool new_status)
{
    ScopedLock guard(*GetLock());
    GENTL_ASSERT_TEXT(IsQueued() != new_status, "is_queued != new_status");
    is_queued.store(new_status, std::memory_order_release);
    // Results are dropped when the buffer goes to the engine, not when it comes back, so a buffer
    // taken from the queue keeps its last results for the consumer to query.
    if (new_status)
        ClearResults();
    GENTL_ASSERT_TEXT(!IsScheduled(), "!is_scheduled");
    // A buffer that changes hands is not being filled. The flag is cleared here even if the
    // assertion has found it still set.
    is_scheduled.store(false, std::memory_order_release);
}

void GenTLBuffer::SetScheduled(bool new_status)
{
    ScopedLock guard(*GetLock());
    is_scheduled.store(new_status, std::memory_order_release);
}

void GenTLBuffer::ResetStreamingResults()
{
    ScopedLock guard(*GetLock());
    GENTL_ASSERT_TEXT(IsQueued() || IsAuxiliary(), "is_queued || IsAuxiliary()");
    ClearResults();
}

void GenTLBuffer::ClearResults()
{
    // Takes no lock itself: SetQueued and ResetStreamingResults call it with the lock held. The
    // flag and both sets of results go together, so that no old segment list is left beside empty
    // global results.
    new_data.store(false, std::memory_order_release);
    global_results = BufferStreamingResults{};
    segment_results.clear();
}

// Stores one fill's results after clipping them. It takes no lock, so the caller must hold it, as
// the two wrappers below and CopyFromAuxiliary do. secondary_fill marks data copied from an
// auxiliary buffer: it need not be scheduled, and it is not watermarked.
void GenTLBuffer::SetStreamingResults(const BufferStreamingResults& global,
                                      const std::vector<SegmentStreamingResult>& segments,
                                      bool secondary_fill)
{
    GENTL_ASSERT_TEXT(IsScheduled() || secondary_fill, "is_scheduled || secondary_fill");
    GENTL_ASSERT_TEXT(IsQueued() || IsAuxiliary(), "is_queued || IsAuxiliary()");
    GENTL_ASSERT_TEXT(!IsComposite() || segments.size() == segments_.size(),
                      "!IsComposite() || segment_results.size() == fixed.segments.size()");

    // The engine's word is checked against the memory the buffer owns: nothing stored may describe bytes
    // beyond it.
    BufferStreamingResults g = global;
    // Set by a clip at any level. A single segment that had to be cut marks the whole buffer
    // incomplete and overflowed below, even when the global figures fitted.
    bool clipped = false;
    if (ExceedsSize(g, total_size)) {
        ClipTo(g, total_size);
        clipped = true;
    }
    std::vector<SegmentStreamingResult> s;
    if (segments.empty()) {
        // Made from the clipped copy g, not from the caller's record, so the single segment is
        // already within the buffer.
        s.push_back(RecordFromGlobal(g));
    } else if (composite) {
        // Real segments are each held to their own memory. Room left in one segment does not help
        // its neighbour, since they lie at unrelated addresses.
        s = segments;
        for (size_t i = 0; i < s.size() && i < segments_.size(); ++i) {
            const uint64_t limit = segments_[i].size;
            if (ExceedsSize(s[i], limit)) {
                ClipTo(s[i], limit);
                clipped = true;
            }
            s[i].size = std::min(s[i].size, limit);
        }
    } else {
        // Virtual segments lie back to back in the one memory block.
        s.reserve(segments.size());
        // base is the start of the current virtual segment, the sum of the sizes kept so far. With
        // 100 bytes in total and sizes 60, 60 and 10, the first stays at 60, the second starts at
        // 60 and is cut to 40, and the third would start at 100 and is dropped.
        uint64_t base = 0;
        for (const SegmentStreamingResult& record : segments) {
            // The first record is kept whatever the total, so the list does not end up empty.
            // SegmentCount expects at least one record once there is data.
            if (!s.empty() && base >= total_size) {
                clipped = true; // starts at or beyond the end: not kept
                break;
            }
            SegmentStreamingResult r = record;
            const uint64_t room = total_size - base;
            if (r.size > room) {
                r.size = room;
                clipped = true;
            }
            // Compared with the size after the cut above: a segment shortened from 60 to 40 bytes
            // may not go on reporting 50 bytes of data.
            if (ExceedsSize(r, r.size)) {
                ClipTo(r, r.size);
                clipped = true;
            }
            s.push_back(r);
            base += r.size; // cannot wrap: r.size <= total_size - base
        }
    }
    if (clipped) {
        g.complete = false;
        g.data_overflow = true;
    }

    // The flag is raised before the records are replaced, which is consistent only for readers
    // that hold the lock. The queries in this file take it before they look at either.
    new_data.store(true, std::memory_order_release);
    global_results = g;
    segment_results.swap(s);
    if (!secondary_fill && GetBranding().WatermarkBuffers())
        ApplyWatermark();
}

void GenTLBuffer::SetStreamingResultsLocked(const BufferStreamingResults& global,
                                            const std::vector<SegmentStreamingResult>& segments)
{
    ScopedLock guard(*GetLock());
    SetStreamingResults(global, segments, false);
}

void GenTLBuffer::SetGlobalStreamingResults(const BufferStreamingResults& global)
{
    ScopedLock guard(*GetLock());
    // With no segment list SetStreamingResults makes one record from the global figures, which
    // suits a contiguous buffer. A composite buffer needs one record per segment and fails the
    // assertion there.
    SetStreamingResults(global, {}, false);
}

// Second stage of a fill that first went to an auxiliary buffer: copies the data into this
// buffer's memory and stores adjusted results. For a contiguous target the bytes are copied as one
// run; for a composite target each flow goes to the segment with the same index.
void GenTLBuffer::CopyFromAuxiliary(GenTLBuffer& aux_buffer)
{
    ScopedLock guard(*GetLock());
    GENTL_ASSERT_TEXT(!IsAuxiliary() && aux_buffer.IsAuxiliary(),
                      "!IsAuxiliary() && aux_buffer->IsAuxiliary()");
    GENTL_ASSERT_TEXT(aux_buffer.HasNewData(), "aux_buffer->streaming.new_data");
    if (aux_buffer.segments_.size() != 1)
        return;
    const uint8_t* source = static_cast<const uint8_t*>(aux_buffer.segments_[0].ptr);
    const uint64_t aux_size = aux_buffer.segments_[0].size;
    BufferStreamingResults g = aux_buffer.global_results;
    std::vector<SegmentStreamingResult> r;

    if (!composite) {
        // The copy is bounded by the source as well as the target. With 1000 bytes reported and a
        // target of 800, 800 are copied and the global record is clipped to 800 with the overflow
        // flag. r stays empty, so a single segment record is made later.
        uint64_t length = g.data_size;
        if (length > aux_size) {
            GENTL_ASSERT_TEXT(false, "Reported real acquired data length exceeds buffer");
            length = aux_size;
        }
        const uint64_t target = segments_[0].size;
        std::memcpy(segments_[0].ptr, source, static_cast<size_t>(std::min(length, target)));
        if (target < length)
            ClipTo(g, target);
    } else {
        const std::vector<SegmentStreamingResult>& flows = aux_buffer.segment_results;
        bool overflow = false;
        // Flows beyond the last segment have nowhere to go. They count as overflow when they carry
        // data; empty ones are ignored.
        for (size_t j = segments_.size(); j < flows.size(); ++j)
            if (flows[j].data_size != 0)
                overflow = true;
        const size_t count = std::min(flows.size(), segments_.size());
        r.reserve(segments_.size());
        // Where the current flow starts in the auxiliary block. It advances by the reserved size
        // of the flow before, not by its data: if flow 0 has a size of 4096 and holds 3000 bytes,
        // flow 1 is still read from 4096.
        uint64_t offset = 0;
        bool offset_wrapped = false;
        uint64_t last_end = 0;
        bool copied_any = false;
        for (size_t j = 0; j < count; ++j) {
            if (j > 0 && __builtin_add_overflow(offset, flows[j - 1].size, &offset))
                offset_wrapped = true;
            // The offset is checked before the subtraction below, because aux_size - offset would
            // wrap to a huge amount if the offset were larger. An offset equal to aux_size passes
            // and leaves zero bytes to copy.
            if (offset_wrapped || offset > aux_size) {
                GENTL_ASSERT_TEXT(false, "Reported acquired segment/flow entirely exceeds buffer");
                break;
            }
            SegmentStreamingResult record = flows[j];
            uint64_t amount = record.data_size;
            if (amount > aux_size - offset) {
                GENTL_ASSERT_TEXT(false, "Reported segment/flow acquired data length exceeds buffer");
                amount = aux_size - offset;
            }
            const uint64_t segment_size = segments_[j].size;
            // Both the bytes to copy and the reported figures must fit. For a segment of 500 and a
            // flow with 800 bytes of data, the record is clipped to 500, 500 bytes are copied and
            // the overflow is remembered for the global record.
            if (segment_size < amount || ExceedsSize(record, segment_size)) {
                ClipTo(record, segment_size);
                amount = std::min(amount, segment_size);
                overflow = true;
            }
            record.size = std::min(record.size, segment_size);
            std::memcpy(segments_[j].ptr, source + offset, static_cast<size_t>(amount));
            r.push_back(record);
            // End of this flow's kept data, measured in the auxiliary layout. After the loop it
            // holds the end of the last flow copied.
            last_end = offset + record.data_size;
            copied_any = true;
        }
        // Segments no flow reached hold no data.
        while (r.size() < segments_.size()) {
            SegmentStreamingResult empty;
            empty.complete = true;
            r.push_back(empty);
        }
        if (overflow) {
            g.complete = false;
            g.data_overflow = true;
        }
        // The global size must not reach past the last byte kept. If flow 0 has a size of 1000 and
        // flow 1, which starts there, is clipped to 600, last_end is 1600 and a global data size
        // of 2000 comes down to 1600.
        if (copied_any && last_end < g.data_size) {
            GENTL_ASSERT_TEXT(g.data_overflow, "global_results.data_overflow");
            g.data_size = last_end;
            g.size_filled = std::min(g.size_filled, last_end);
        }
    }

    // Called while this buffer's own records are still unchanged; the new ones are stored by the
    // next call.
    CopyAuxiliaryResults(aux_buffer);
    GENTL_ASSERT_TEXT(IsQueued() || IsAuxiliary(), "is_queued || IsAuxiliary()");
    // The final true marks a secondary fill, since this buffer need not be scheduled while it
    // receives a copy.
    SetStreamingResults(g, r, true);
}

bool GenTLBuffer::ResizeAuxiliary(uint64_t size)
{
    ScopedLock guard(*GetLock());
    if (!(IsAuxiliary() && segments_.size() == 1)) {
        GENTL_ASSERT_TEXT(false, "IsAuxiliary() && fixed.segments.size() == 1");
        return false;
    }
    // An auxiliary buffer that is already large enough keeps its memory, address and size, and
    // OnAuxiliaryResized is not called.
    if (segments_[0].size >= size)
        return true;
    // If the memory cannot be had, segment and total size still describe the old block, which
    // remains usable.
    if (!own_memory.Grow(size))
        return false;
    // Grow has moved the data to another block, so the segment's address must be replaced together
    // with its size. total_size follows because results are clipped to it. The hook runs last and
    // sees the new state.
    segments_[0] = BufferSegment{own_memory.Data(), size};
    total_size = size;
    OnAuxiliaryResized();
    return true;
}

void GenTLBuffer::ApplyWatermark()
{
    // Reached when the branding asks for watermarks and this default is still the one in use.
    GENTL_ASSERT_TEXT(false, "Attempt to apply watermarking but no watermark implemented");
}

// ---------------------------------------------------------------------------------------------------
// Product defaults

GC_ERROR GenTLBuffer::MultiPartFallback()
{
    // Shared answer of the part methods below. The public part queries turn away a product that is
    // not multi-part aware, so getting here through them means the product claims support but
    // supplies no method for the item asked.
    GENTL_ASSERT_TEXT(GetBranding().MultiPartAware(), "GetBranding ().MultiPartAware ()");
    GENTL_ASSERT_TEXT(false, "Attempt to query multi-part info but proper "
                             "multi-part support not implemented");
    return ReportError(GC_ERR_ERROR, "Internal error during multi-part info querying");
}

GC_ERROR GenTLBuffer::GetNumParts(uint32_t&)
{
    return MultiPartFallback();
}
GC_ERROR GenTLBuffer::GetPartBase(uint32_t, void*&)
{
    return MultiPartFallback();
}
GC_ERROR GenTLBuffer::GetPartDataSize(uint32_t, size_t&)
{
    return MultiPartFallback();
}
GC_ERROR GenTLBuffer::GetPartDataType(uint32_t, int32_t&)
{
    return MultiPartFallback();
}
GC_ERROR GenTLBuffer::GetPartDataFormat(uint32_t, uint64_t&)
{
    return MultiPartFallback();
}
GC_ERROR GenTLBuffer::GetPartDataFormatNamespace(uint32_t, uint64_t&)
{
    return MultiPartFallback();
}
GC_ERROR GenTLBuffer::GetPartWidth(uint32_t, size_t&)
{
    return MultiPartFallback();
}
GC_ERROR GenTLBuffer::GetPartHeight(uint32_t, size_t&)
{
    return MultiPartFallback();
}
GC_ERROR GenTLBuffer::GetPartXOffset(uint32_t, size_t&)
{
    return MultiPartFallback();
}
GC_ERROR GenTLBuffer::GetPartYOffset(uint32_t, size_t&)
{
    return MultiPartFallback();
}
GC_ERROR GenTLBuffer::GetPartXPadding(uint32_t, size_t&)
{
    return MultiPartFallback();
}
GC_ERROR GenTLBuffer::GetPartSourceID(uint32_t, uint64_t&)
{
    return MultiPartFallback();
}
GC_ERROR GenTLBuffer::GetPartRegionID(uint32_t, uint64_t&)
{
    return MultiPartFallback();
}
GC_ERROR GenTLBuffer::GetPartDataPurposeID(uint32_t, uint64_t&)
{
    return MultiPartFallback();
}
GC_ERROR GenTLBuffer::GetPartDeliveredImageHeight(uint32_t, size_t&)
{
    return MultiPartFallback();
}

GC_ERROR GenTLBuffer::GetCustomBufferInfo(BUFFER_INFO_CMD, INFO_DATATYPE*, void*, size_t*)
{
    // AnswerBufferInfo comes here for ids from BUFFER_INFO_CUSTOM_ID upwards that it does not
    // handle itself.
    return ReportError(GC_ERR_NOT_IMPLEMENTED, "GetBufferInfo: unknown buffer info command requested");
}

GC_ERROR GenTLBuffer::GetCustomBufferPartInfo(uint32_t, BUFFER_PART_INFO_CMD, INFO_DATATYPE*, void*, size_t*)
{
    return ReportError(GC_ERR_NOT_IMPLEMENTED,
                       "GetBufferPartInfo: unknown buffer part info command requested");
}

// ---------------------------------------------------------------------------------------------------
// Queries

namespace {

// Asks a provider and writes its value; a provider's failure passes back unchanged.
template <class V, class Provider, class Writer> GC_ERROR Answer(Provider provider, Writer writer)
{
    // The value starts zeroed or empty, and the writer is not called after a failure, so the
    // caller's type, buffer and size are then left alone by this function.
    V value{};
    const GC_ERROR result = provider(value);
    if (result != GC_ERR_SUCCESS)
        return result;
    return writer(value);
}

} // namespace

GC_ERROR GenTLBuffer::GetBufferInfo(BUFFER_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size)
{
    ScopedLock guard(*GetLock());
    GENTL_ASSERT_TEXT(!IsAuxiliary() && IsOpen(), "!IsAuxiliary() && IsOpen()");
    return AnswerBufferInfo(cmd, type, buffer, size);
}

// Expects the lock to be held, which lets the stacked query answer all its entries from one
// unchanged state.
GC_ERROR GenTLBuffer::AnswerBufferInfo(BUFFER_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size)
{
    // The range test depends on the numeric order of the command ids: any id between SIZE_FILLED
    // and CONTAINS_CHUNKDATA needs data in the buffer, including ids the switch does not know.
    // Base, size, user pointer and the state flags can be asked without data.
    const bool data_related = cmd == BUFFER_INFO_TIMESTAMP || cmd == BUFFER_INFO_IS_INCOMPLETE ||
                              (cmd >= BUFFER_INFO_SIZE_FILLED && cmd <= BUFFER_INFO_CONTAINS_CHUNKDATA);
    if (data_related && !ContainsData())
        return ReportError(GC_ERR_NOT_AVAILABLE, DataText("GetBufferInfo"));
    auto sizet = [&](size_t v) { return WriteInfoSizeT(type, buffer, size, v); };
    auto u64 = [&](uint64_t v) { return WriteInfoUInt64(type, buffer, size, v); };
    auto b8 = [&](bool v) { return WriteInfoBool8(type, buffer, size, v); };
    switch (cmd) {
    case BUFFER_INFO_BASE:
        if (composite)
            return ReportError(GC_ERR_NO_DATA,
                               "GetBufferInfo: base address query not applicable for composite buffers");
        GENTL_ASSERT_TEXT(segments_.size() == 1, "fixed.segments.size() == 1");
        return WriteInfoPointer(type, buffer, size, GetBase());
    case BUFFER_INFO_SIZE:
        return sizet(static_cast<size_t>(total_size));
    case BUFFER_INFO_USER_PTR:
        return WriteInfoPointer(type, buffer, size, user_ptr);
    case BUFFER_INFO_TIMESTAMP:
        return Answer<uint64_t>([&](uint64_t& v) { return GetTimestamp(v); }, u64);
    case BUFFER_INFO_NEW_DATA:
        // Has its own condition instead of the data check above: a buffer outside the queue that
        // was not filled answers false, not an error.
        if (IsQueued())
            return ReportError(
                GC_ERR_NOT_AVAILABLE,
                "GetBufferInfo: attempt to query new data status for buffer which is currently owned by "
                "the acquisition engine");
        return b8(HasNewData());
    case BUFFER_INFO_IS_QUEUED:
        return b8(IsQueued());
    case BUFFER_INFO_IS_ACQUIRING:
        return b8(IsScheduled());
    case BUFFER_INFO_IS_INCOMPLETE:
        // The command asks for the opposite of what is stored, hence the negation.
        return b8(!global_results.complete);
    case BUFFER_INFO_TLTYPE:
        return WriteInfoString(type, buffer, size, GetBranding().TLType());
    case BUFFER_INFO_SIZE_FILLED:
        return sizet(static_cast<size_t>(global_results.size_filled));
    case BUFFER_INFO_WIDTH:
        return Answer<size_t>([&](size_t& v) { return GetWidth(v); }, sizet);
    case BUFFER_INFO_HEIGHT:
        return Answer<size_t>([&](size_t& v) { return GetHeight(v); }, sizet);
    case BUFFER_INFO_XOFFSET:
        return Answer<size_t>([&](size_t& v) { return GetXOffset(v); }, sizet);
    case BUFFER_INFO_YOFFSET:
        return Answer<size_t>([&](size_t& v) { return GetYOffset(v); }, sizet);
    case BUFFER_INFO_XPADDING:
        return Answer<size_t>([&](size_t& v) { return GetXPadding(v); }, sizet);
    case BUFFER_INFO_YPADDING:
        return Answer<size_t>([&](size_t& v) { return GetYPadding(v); }, sizet);
    case BUFFER_INFO_FRAMEID:
        return Answer<uint64_t>([&](uint64_t& v) { return GetFrameID(v); }, u64);
    case BUFFER_INFO_IMAGEPRESENT:
        return Answer<bool>([&](bool& v) { return GetImagePresent(v); }, b8);
    case BUFFER_INFO_IMAGEOFFSET:
        return Answer<size_t>([&](size_t& v) { return GetImageOffset(v); }, sizet);
    case BUFFER_INFO_PAYLOADTYPE:
        // The provider's signed 32-bit value is widened through int64_t before it becomes
        // unsigned, so a negative value keeps its sign bits: -1 becomes all ones in the wider
        // type.
        return Answer<int32_t>(
            [&](int32_t& v) { return GetPayloadType(v); },
            [&](int32_t v) { return sizet(static_cast<size_t>(static_cast<int64_t>(v))); });
    case BUFFER_INFO_PIXELFORMAT:
        return Answer<uint64_t>([&](uint64_t& v) { return GetPixelFormat(v); }, u64);
    case BUFFER_INFO_PIXELFORMAT_NAMESPACE:
        return Answer<int32_t>(
            [&](int32_t& v) { return GetPixelFormatNamespace(v); },
            [&](int32_t v) { return u64(static_cast<uint64_t>(static_cast<int64_t>(v))); });
    case BUFFER_INFO_DELIVERED_IMAGEHEIGHT:
        return Answer<size_t>([&](size_t& v) { return GetDeliveredImageHeight(v); }, sizet);
    case BUFFER_INFO_DELIVERED_CHUNKPAYLOADSIZE:
        return Answer<size_t>([&](size_t& v) { return GetDeliveredChunkPayloadSize(v); }, sizet);
    case BUFFER_INFO_CHUNKLAYOUTID:
        return Answer<uint64_t>([&](uint64_t& v) { return GetChunkLayoutID(v); }, u64);
    case BUFFER_INFO_FILENAME:
        return Answer<std::string>(
            [&](std::string& v) { return GetFileName(v); },
            [&](const std::string& v) { return WriteInfoString(type, buffer, size, v); });
    case BUFFER_INFO_PIXEL_ENDIANNESS:
        return Answer<int32_t>([&](int32_t& v) { return GetPixelEndianness(v); },
                               [&](int32_t v) { return WriteInfoInt32(type, buffer, size, v); });
    case BUFFER_INFO_DATA_SIZE:
        return sizet(static_cast<size_t>(global_results.data_size));
    case BUFFER_INFO_TIMESTAMP_NS:
        return Answer<uint64_t>([&](uint64_t& v) { return GetTimestampNs(v); }, u64);
    case BUFFER_INFO_DATA_LARGER_THAN_BUFFER:
        return b8(global_results.data_overflow);
    case BUFFER_INFO_CONTAINS_CHUNKDATA:
        return Answer<bool>([&](bool& v) { return ContainsChunkData(v); }, b8);
    case BUFFER_INFO_IS_COMPOSITE:
        return b8(composite);
    default:
        break;
    }
    // Custom ids are tested after the switch, so a product can add commands but cannot take over
    // the ones handled above.
    if (cmd >= BUFFER_INFO_CUSTOM_ID)
        return GetCustomBufferInfo(cmd, type, buffer, size);
    return ReportError(GC_ERR_NOT_IMPLEMENTED, "GetBufferInfo: unknown buffer info command requested");
}

// Answers several commands under one lock. Once the arguments are accepted the call succeeds even
// if entries fail; the caller has to look at each entry's iResult.
GC_ERROR GenTLBuffer::GetBufferInfoStacked(DS_BUFFER_INFO_STACKED* infos, size_t count)
{
    ScopedLock guard(*GetLock());
    GENTL_ASSERT_TEXT(!IsAuxiliary() && IsOpen(), "!IsAuxiliary() && IsOpen()");
    if (infos == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, "GetBufferInfoStacked: invalid info_stacked pointer");
    if (count == 0)
        return ReportError(GC_ERR_INVALID_PARAMETER, "GetBufferInfoStacked: zero infos requested");
    // Failing entries report errors of their own on the way. The error information from before the
    // loop is kept and reported again afterwards, so these failures do not replace it.
    LastErrorInfo saved;
    const bool have_saved = GetLastErrorInfo(saved);
    for (size_t i = 0; i < count; ++i) {
        // The entries are packed: their fields are passed through aligned copies.
        DS_BUFFER_INFO_STACKED& e = infos[i];
        INFO_DATATYPE type = e.iType;
        size_t size = e.iSize;
        e.iResult = AnswerBufferInfo(e.iInfoCmd, &type, e.pBuffer, &size);
        // Type and size are written back whatever the result was. Both also serve as input: iSize
        // was read above as the size passed to the query.
        e.iType = type;
        e.iSize = size;
    }
    if (have_saved)
        ReportError(saved.code, saved.text);
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLBuffer::GetBufferPartInfo(uint32_t part_index, BUFFER_PART_INFO_CMD cmd, INFO_DATATYPE* type,
                                        void* buffer, size_t* size)
{
    ScopedLock guard(*GetLock());
    GENTL_ASSERT_TEXT(!IsAuxiliary() && IsOpen(), "!IsAuxiliary() && IsOpen()");
    // multi_part_aware was read from the branding once, during Initialize, so the answer does not
    // change during the buffer's life.
    if (!multi_part_aware)
        return ReportError(GC_ERR_NOT_IMPLEMENTED, MultiPartText("GetBufferPartInfo"));
    return AnswerPartInfo(part_index, cmd, type, buffer, size);
}

GC_ERROR GenTLBuffer::AnswerPartInfo(uint32_t part, BUFFER_PART_INFO_CMD cmd, INFO_DATATYPE* type,
                                     void* buffer, size_t* size)
{
    if (!ContainsData())
        return ReportError(GC_ERR_NOT_AVAILABLE, DataText("GetBufferPartInfo"));
    auto sizet = [&](size_t v) { return WriteInfoSizeT(type, buffer, size, v); };
    auto u64 = [&](uint64_t v) { return WriteInfoUInt64(type, buffer, size, v); };
    // The switch works on a plain integer because two of its cases, 3300 and 3301, are given as
    // numbers and not as enumerators.
    switch (static_cast<int32_t>(cmd)) {
    case BUFFER_PART_INFO_BASE:
        return Answer<void*>([&](void*& v) { return GetPartBase(part, v); },
                             [&](void* v) { return WriteInfoPointer(type, buffer, size, v); });
    case BUFFER_PART_INFO_DATA_SIZE:
        return Answer<size_t>([&](size_t& v) { return GetPartDataSize(part, v); }, sizet);
    case BUFFER_PART_INFO_DATA_TYPE:
        return Answer<int32_t>(
            [&](int32_t& v) { return GetPartDataType(part, v); },
            [&](int32_t v) { return sizet(static_cast<size_t>(static_cast<int64_t>(v))); });
    case BUFFER_PART_INFO_DATA_FORMAT:
        return Answer<uint64_t>([&](uint64_t& v) { return GetPartDataFormat(part, v); }, u64);
    case BUFFER_PART_INFO_DATA_FORMAT_NAMESPACE:
        return Answer<uint64_t>([&](uint64_t& v) { return GetPartDataFormatNamespace(part, v); }, u64);
    case BUFFER_PART_INFO_WIDTH:
        return Answer<size_t>([&](size_t& v) { return GetPartWidth(part, v); }, sizet);
    case BUFFER_PART_INFO_HEIGHT:
        return Answer<size_t>([&](size_t& v) { return GetPartHeight(part, v); }, sizet);
    case BUFFER_PART_INFO_XOFFSET:
        return Answer<size_t>([&](size_t& v) { return GetPartXOffset(part, v); }, sizet);
    case BUFFER_PART_INFO_YOFFSET:
        return Answer<size_t>([&](size_t& v) { return GetPartYOffset(part, v); }, sizet);
    case BUFFER_PART_INFO_XPADDING:
        return Answer<size_t>([&](size_t& v) { return GetPartXPadding(part, v); }, sizet);
    case BUFFER_PART_INFO_SOURCE_ID:
        return Answer<uint64_t>([&](uint64_t& v) { return GetPartSourceID(part, v); }, u64);
    case BUFFER_PART_INFO_DELIVERED_IMAGEHEIGHT:
        return Answer<size_t>([&](size_t& v) { return GetPartDeliveredImageHeight(part, v); }, sizet);
    // The number is answered in the same way as the named command, and so is 3301 below. Both are
    // caught before the custom branch, so GetCustomBufferPartInfo does not receive them.
    case BUFFER_PART_INFO_REGION_ID:
    case 3300:
        return Answer<uint64_t>([&](uint64_t& v) { return GetPartRegionID(part, v); }, u64);
    case BUFFER_PART_INFO_DATA_PURPOSE_ID:
    case 3301:
        return Answer<uint64_t>([&](uint64_t& v) { return GetPartDataPurposeID(part, v); }, u64);
    default:
        break;
    }
    if (cmd >= BUFFER_PART_INFO_CUSTOM_ID)
        return GetCustomBufferPartInfo(part, cmd, type, buffer, size);
    return ReportError(GC_ERR_NOT_IMPLEMENTED, "GetBufferPartInfo: unknown buffer info command requested");
}

// Lack of multi-part support fails the whole call, whereas a buffer without data does not:
// AnswerPartInfo then puts GC_ERR_NOT_AVAILABLE into each entry's iResult and the call itself
// succeeds.
GC_ERROR GenTLBuffer::GetBufferPartInfoStacked(DS_BUFFER_PART_INFO_STACKED* infos, size_t count)
{
    ScopedLock guard(*GetLock());
    GENTL_ASSERT_TEXT(!IsAuxiliary() && IsOpen(), "!IsAuxiliary() && IsOpen()");
    if (!multi_part_aware)
        return ReportError(GC_ERR_NOT_IMPLEMENTED, MultiPartText("GetBufferPartInfoStacked"));
    if (infos == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER,
                           "GetBufferPartInfoStacked: invalid info_stacked pointer.");
    if (count == 0)
        return ReportError(GC_ERR_INVALID_PARAMETER, "GetBufferPartInfoStacked: zero infos requested");
    LastErrorInfo saved;
    const bool have_saved = GetLastErrorInfo(saved);
    for (size_t i = 0; i < count; ++i) {
        DS_BUFFER_PART_INFO_STACKED& e = infos[i];
        INFO_DATATYPE type = e.iType;
        size_t size = e.iSize;
        e.iResult = AnswerPartInfo(e.iPartIndex, e.iInfoCmd, &type, e.pBuffer, &size);
        e.iType = type;
        e.iSize = size;
    }
    if (have_saved)
        ReportError(saved.code, saved.text);
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLBuffer::GetNumBufferParts(uint32_t* num_parts)
{
    ScopedLock guard(*GetLock());
    GENTL_ASSERT_TEXT(!IsAuxiliary() && IsOpen(), "!IsAuxiliary() && IsOpen()");
    if (!multi_part_aware)
        return ReportError(GC_ERR_NOT_IMPLEMENTED, MultiPartText("GetNumBufferParts"));
    if (num_parts == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, "GetNumBufferParts: invalid num_parts pointer");
    if (!ContainsData())
        return ReportError(GC_ERR_NOT_AVAILABLE, DataText("GetNumBufferParts"));
    // The count goes to a local first, so the caller's variable is left untouched when the
    // provider fails.
    uint32_t value = 0;
    const GC_ERROR result = GetNumParts(value);
    if (result != GC_ERR_SUCCESS)
        return result;
    *num_parts = value;
    return GC_ERR_SUCCESS;
}

// A composite buffer has a fixed number of segments. A contiguous one counts as one segment until
// it holds data and then has as many as the results list, so the count can differ from one fill to
// the next.
uint32_t GenTLBuffer::SegmentCount() const
{
    if (composite)
        return static_cast<uint32_t>(segments_.size());
    if (!ContainsData())
        return 1;
    GENTL_ASSERT_TEXT(!segment_results.empty(), "!streaming.segment_results.empty()");
    return static_cast<uint32_t>(std::max<size_t>(segment_results.size(), 1));
}

GC_ERROR GenTLBuffer::GetNumBufferSegments(uint32_t* num_segments)
{
    ScopedLock guard(*GetLock());
    GENTL_ASSERT_TEXT(!IsAuxiliary() && IsOpen(), "!IsAuxiliary() && IsOpen()");
    if (num_segments == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, "GetNumBufferSegments: invalid num_segments pointer");
    *num_segments = SegmentCount();
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLBuffer::GetBufferSegmentInfo(uint32_t segment_index, SEGMENT_INFO_CMD cmd, INFO_DATATYPE* type,
                                           void* buffer, size_t* size)
{
    ScopedLock guard(*GetLock());
    GENTL_ASSERT_TEXT(!IsAuxiliary() && IsOpen(), "!IsAuxiliary() && IsOpen()");
    const bool has_data = ContainsData();
    // The index is checked before the command. Without data a contiguous buffer accepts just index
    // 0, which the base and size cases below rely on.
    if (segment_index >= SegmentCount()) {
        return ReportError(
            GC_ERR_INVALID_INDEX,
            composite ? "GetBufferSegmentInfo: invalid segment index, exceeding number of real segments "
                        "in composite buffer"
                      : "GetBufferSegmentInfo: invalid segment index, exceeding number of virtual "
                        "segments in contiguous buffer");
    }
    const bool result_related =
        cmd == SEGMENT_INFO_IS_INCOMPLETE || cmd == SEGMENT_INFO_SIZE_FILLED || cmd == SEGMENT_INFO_DATA_SIZE;
    if (result_related) {
        if (!has_data)
            return ReportError(GC_ERR_NOT_AVAILABLE, DataText("GetBufferSegmentInfo"));
        // SegmentCount answers at least 1 even for an empty results list, so an index that passed
        // above still has to be checked against the list itself.
        if (segment_index >= segment_results.size())
            return ReportError(GC_ERR_ERROR, "GetBufferSegmentInfo: missing info about given buffer segment");
    }
    switch (cmd) {
    case SEGMENT_INFO_BASE: {
        if (composite)
            return WriteInfoPointer(type, buffer, size, segments_[segment_index].ptr);
        // Virtual segments have no stored address; it is the base plus the sizes of the segments
        // before. With sizes 60 and 40, segment 1 starts at base + 60. SetStreamingResults has
        // limited the sizes, so the sum stays inside the block.
        uint64_t offset = 0;
        if (has_data)
            for (uint32_t i = 0; i < segment_index; ++i)
                offset += segment_results[i].size; // within the buffer
        return WriteInfoPointer(type, buffer, size, static_cast<uint8_t*>(GetBase()) + offset);
    }
    case SEGMENT_INFO_SIZE: {
        // A contiguous buffer without data reports its whole block as the one segment; with data
        // the size comes from the fill's record.
        uint64_t value = composite ? segments_[segment_index].size
                                   : (has_data ? segment_results[segment_index].size : segments_[0].size);
        return WriteInfoSizeT(type, buffer, size, static_cast<size_t>(value));
    }
    case SEGMENT_INFO_IS_INCOMPLETE:
        // A segment's record can say that its completeness was not determined. The query then
        // fails instead of presenting the complete flag as a fact.
        if (segment_results[segment_index].completeness_unknown)
            return ReportError(GC_ERR_NOT_AVAILABLE,
                               "GetBufferSegmentInfo: completeness of the segment is unknown");
        return WriteInfoBool8(type, buffer, size, !segment_results[segment_index].complete);
    case SEGMENT_INFO_SIZE_FILLED:
        return WriteInfoSizeT(type, buffer, size,
                              static_cast<size_t>(segment_results[segment_index].size_filled));
    case SEGMENT_INFO_DATA_SIZE:
        return WriteInfoSizeT(type, buffer, size,
                              static_cast<size_t>(segment_results[segment_index].data_size));
    default:
        return ReportError(GC_ERR_NOT_IMPLEMENTED,
                           "GetBufferSegmentInfo: unknown segment info command requested");
    }
}

GC_ERROR GenTLBuffer::GetBufferChunkData(SINGLE_CHUNK_DATA* chunks, size_t* num_chunks)
{
    ScopedLock guard(*GetLock());
    GENTL_ASSERT_TEXT(!IsAuxiliary() && IsOpen(), "!IsAuxiliary () && IsOpen ()");
    if (num_chunks == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, "GetBufferChunkData: invalid number-of_chunks pointer");
    if (!ContainsData())
        return ReportError(GC_ERR_NOT_AVAILABLE, DataText("GetBufferChunkData"));
    bool has_chunks = false;
    GC_ERROR result = ContainsChunkData(has_chunks);
    if (result != GC_ERR_SUCCESS)
        return result;
    if (!has_chunks)
        return ReportError(GC_ERR_NO_DATA, "GetBufferChunkData: no valid chunk data in the buffer");
    // The list is built even when only the count is wanted, so a caller that asks for the count
    // and then for the data has the chunks worked out twice.
    std::vector<SINGLE_CHUNK_DATA> list;
    result = GetChunkData(list);
    if (result != GC_ERR_SUCCESS)
        return result;
    // A null array asks for the number of entries needed, and the value passed in num_chunks is
    // not read.
    if (chunks == nullptr) {
        *num_chunks = list.size();
        return GC_ERR_SUCCESS;
    }
    // Nothing is copied in part: with 3 chunks and room for 2 the call fails, and the caller's
    // array and count stay as they were. The count needed comes from a call with a null array.
    if (*num_chunks < list.size())
        return ReportError(GC_ERR_BUFFER_TOO_SMALL,
                           "GetBufferChunkData: the buffer is not sufficient for the complete chunk data.");
    std::copy(list.begin(), list.end(), chunks);
    *num_chunks = list.size();
    return GC_ERR_SUCCESS;
}

} // namespace GenTLCore
