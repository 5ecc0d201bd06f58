#pragma once
// The buffer module: the object behind a BUFFER_HANDLE.  A data stream makes one per announced consumer
// buffer (contiguous memory, or several segments for a composite buffer) and keeps its own auxiliary
// buffers of the same class, whose content it later copies into consumer buffers.  The buffer keeps the
// memory description, the flags that say who owns it at the moment (queued: with the stream; scheduled:
// with the acquisition engine; new data: filled by the last acquisition) and the streaming results the
// engine reported, and answers the buffer, part, segment and chunk queries.  Payload-specific answers come
// from the product's buffer class through the info providers.
//
// Locking: every state change and query takes the buffer's own lock.  The data stream calls in with its
// own lock held (stream, then buffer); the new-buffer event takes a buffer's lock inside its queue lock.
// The flags are atomic so that the stream may read them without the buffer lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ScanStamps.h"
#include "vezer_izov/modules/DiscoveryTags.h"
#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/GenTLRegMapPort.h"
#include "vezer_izov/runtime/SmartPointers.h"

namespace GenTLCore {

struct BufferSegment {
    void* ptr = nullptr;
    uint64_t size = 0;
};

// What the engine reports about one fill as a whole.
struct BufferStreamingResults {
    uint64_t size_filled = 0; // bytes written
    uint64_t data_size = 0;   // bytes of the data meant for the buffer
    bool complete = false;
    bool data_overflow = false;
};

// What the engine reports about one segment of a composite buffer, or one flow (virtual segment) of a
// contiguous buffer; `size` is the extent of the segment (where the next virtual segment starts).
struct SegmentStreamingResult {
    uint64_t size_filled = 0;
    uint64_t data_size = 0;
    uint64_t size = 0;
    bool complete = false;
    bool data_overflow = false;
    bool completeness_unknown = false;
};

// Memory the producer owns for a buffer: zeroed pages from the system, never written at allocation, so a
// large announcement touches no page until it is filled.
class OwnBufferMemory {
public:
    OwnBufferMemory() = default;
    ~OwnBufferMemory() { Release(); }
    OwnBufferMemory(const OwnBufferMemory&) = delete;
    OwnBufferMemory& operator=(const OwnBufferMemory&) = delete;

    // Replaces the memory by `size` zero bytes; false (nothing changed) when the system cannot give them.
    bool Allocate(uint64_t size) noexcept;
    // Grows to `size` bytes, keeping the content; false (nothing changed) when the system cannot give them.
    bool Grow(uint64_t size) noexcept;
    void Release() noexcept;

    void* Data() const noexcept { return data_; }
    uint64_t Size() const noexcept { return size_; }
    bool Empty() const noexcept { return data_ == nullptr; }

private:
    struct Block {
        void* data = nullptr;
        uint64_t size = 0;
        bool mapped = false;
    };
    static bool Obtain(uint64_t size, Block& out) noexcept;
    static void Free(const Block& block) noexcept;

    void* data_ = nullptr;
    uint64_t size_ = 0;
    bool mapped_ = false;
};

class GenTLBuffer : public GenTLModule {
public:
    // A contiguous buffer.  A null memory pointer makes the buffer allocate zeroed memory of its own; when
    // the system cannot give it, std::bad_alloc leaves the constructor (nothing stays allocated).  An
    // auxiliary buffer always owns its memory and has no user pointer.
    GenTLBuffer(void* contiguous_ptr, uint64_t contiguous_size, void* user_ptr, bool auxiliary,
                const SmartPointer<StreamTag>& tag);
    // A composite buffer over the consumer's segments, in the consumer's order (never auxiliary).
    GenTLBuffer(const std::vector<BufferSegment>& segments, void* user_ptr, bool auxiliary,
                const SmartPointer<StreamTag>& tag);
    // The buffer must be closed by then.
    ~GenTLBuffer() override;

    // The base address of the first segment in hexadecimal ("0x..."); only for an open consumer buffer.
    std::string GetID() const override;
    // The stored id: the stream's id, "_BUF" and the buffer's number.
    std::string GetUniqueID() const override { return buffer_id; }
    bool IsPortImplemented() override { return false; }
    std::string GetModuleName() override { return "TLBuffer"; }
    std::string GetPortName() override;

    // --- state ---------------------------------------------------------------------------------------
    // Queued: with the stream (input queue, engine or output queue).  Queueing resets the results.
    void SetQueued(bool new_status);
    void SetScheduled(bool new_status);
    bool IsQueued() const noexcept { return is_queued.load(std::memory_order_acquire); }
    bool IsScheduled() const noexcept { return is_scheduled.load(std::memory_order_acquire); }
    bool HasNewData() const noexcept { return new_data.load(std::memory_order_acquire); }
    // Readable by the consumer: filled and handed back.
    bool ContainsData() const noexcept { return HasNewData() && !IsQueued(); }
    void ResetStreamingResults();
    // Stores the engine's results of a fill; the caller holds the buffer lock.  Results that describe
    // memory beyond the buffer are clipped to it and flagged as incomplete and larger than the buffer.
    void SetStreamingResults(const BufferStreamingResults& global,
                             const std::vector<SegmentStreamingResult>& segments, bool secondary_fill);
    void SetStreamingResultsLocked(const BufferStreamingResults& global,
                                   const std::vector<SegmentStreamingResult>& segments);
    void SetGlobalStreamingResults(const BufferStreamingResults& global);
    // Copies the data of a filled auxiliary buffer into this consumer buffer, clipped to this buffer.
    void CopyFromAuxiliary(GenTLBuffer& aux_buffer);
    // Grows an auxiliary buffer's memory (content kept); a smaller request changes nothing.  False when
    // memory runs out (the buffer unchanged) or the buffer is not auxiliary.
    bool ResizeAuxiliary(uint64_t size);

    // --- plain reads (fixed at construction) ----------------------------------------------------------
    bool IsComposite() const noexcept { return composite; }
    bool IsAuxiliary() const noexcept { return auxiliary; }
    bool IsMultiPartAware() const noexcept { return multi_part_aware; }
    void* GetUserPointer() const noexcept { return user_ptr; }
    uint64_t GetSize() const noexcept { return total_size; }
    void* GetBase() const noexcept { return segments_.empty() ? nullptr : segments_.front().ptr; }
    // The segments themselves; fixed at construction except for an auxiliary buffer's resize.
    const std::vector<BufferSegment>& Segments() const noexcept { return segments_; }
    std::vector<BufferSegment> GetSegments() const { return segments_; }
    // The consumer's own memory of a contiguous buffer; null for composite buffers and own memory.
    void* GetAnnouncedMemory() const;
    // Copies of the results (under the lock), for the stream and for tests.
    BufferStreamingResults GetGlobalResults() const;
    std::vector<SegmentStreamingResult> GetSegmentResults() const;

    static uint32_t NextBufferNumber() noexcept;
    static bool VerifySegments(const std::vector<BufferSegment>& segments) noexcept;

    // --- queries --------------------------------------------------------------------------------------
    GC_ERROR GetBufferInfo(BUFFER_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size);
    GC_ERROR GetBufferInfoStacked(DS_BUFFER_INFO_STACKED* infos, size_t count);
    GC_ERROR GetBufferPartInfo(uint32_t part_index, BUFFER_PART_INFO_CMD cmd, INFO_DATATYPE* type,
                               void* buffer, size_t* size);
    GC_ERROR GetBufferPartInfoStacked(DS_BUFFER_PART_INFO_STACKED* infos, size_t count);
    GC_ERROR GetNumBufferParts(uint32_t* num_parts);
    GC_ERROR GetNumBufferSegments(uint32_t* num_segments);
    GC_ERROR GetBufferSegmentInfo(uint32_t segment_index, SEGMENT_INFO_CMD cmd, INFO_DATATYPE* type,
                                  void* buffer, size_t* size);
    GC_ERROR GetBufferChunkData(SINGLE_CHUNK_DATA* chunks, size_t* num_chunks);

    // --- the product's answers ------------------------------------------------------------------------
    // Each provider reports its own failure and returns the code, which the query passes back unchanged.
    virtual GC_ERROR GetTimestampNs(uint64_t& value) = 0;
    virtual GC_ERROR GetTimestamp(uint64_t& value) = 0;
    virtual GC_ERROR GetWidth(size_t& value) = 0;
    virtual GC_ERROR GetHeight(size_t& value) = 0;
    virtual GC_ERROR GetXOffset(size_t& value) = 0;
    virtual GC_ERROR GetYOffset(size_t& value) = 0;
    virtual GC_ERROR GetXPadding(size_t& value) = 0;
    virtual GC_ERROR GetYPadding(size_t& value) = 0;
    virtual GC_ERROR GetDeliveredImageHeight(size_t& value) = 0;
    virtual GC_ERROR GetFrameID(uint64_t& value) = 0;
    virtual GC_ERROR GetImagePresent(bool& value) = 0;
    virtual GC_ERROR GetImageOffset(size_t& value) = 0;
    virtual GC_ERROR GetPayloadType(int32_t& value) = 0;
    virtual GC_ERROR GetPixelFormat(uint64_t& value) = 0;
    virtual GC_ERROR GetPixelFormatNamespace(int32_t& value) = 0;
    virtual GC_ERROR GetDeliveredChunkPayloadSize(size_t& value) = 0;
    virtual GC_ERROR GetChunkLayoutID(uint64_t& value) = 0;
    virtual GC_ERROR GetFileName(std::string& value) = 0;
    virtual GC_ERROR GetPixelEndianness(int32_t& value) = 0;
    virtual GC_ERROR ContainsChunkData(bool& value) = 0;
    // Multi-part answers: a product whose branding is multi-part aware overrides all fifteen.
    virtual GC_ERROR GetNumParts(uint32_t& value);
    virtual GC_ERROR GetPartBase(uint32_t part, void*& value);
    virtual GC_ERROR GetPartDataSize(uint32_t part, size_t& value);
    virtual GC_ERROR GetPartDataType(uint32_t part, int32_t& value);
    virtual GC_ERROR GetPartDataFormat(uint32_t part, uint64_t& value);
    virtual GC_ERROR GetPartDataFormatNamespace(uint32_t part, uint64_t& value);
    virtual GC_ERROR GetPartWidth(uint32_t part, size_t& value);
    virtual GC_ERROR GetPartHeight(uint32_t part, size_t& value);
    virtual GC_ERROR GetPartXOffset(uint32_t part, size_t& value);
    virtual GC_ERROR GetPartYOffset(uint32_t part, size_t& value);
    virtual GC_ERROR GetPartXPadding(uint32_t part, size_t& value);
    virtual GC_ERROR GetPartSourceID(uint32_t part, uint64_t& value);
    virtual GC_ERROR GetPartRegionID(uint32_t part, uint64_t& value);
    virtual GC_ERROR GetPartDataPurposeID(uint32_t part, uint64_t& value);
    virtual GC_ERROR GetPartDeliveredImageHeight(uint32_t part, size_t& value);
    // The product's own per-buffer data, copied at the end of CopyFromAuxiliary under this buffer's lock.
    virtual void CopyAuxiliaryResults(GenTLBuffer& aux_buffer) = 0;
    // Told after ResizeAuxiliary grew the memory.
    virtual void OnAuxiliaryResized() = 0;
    // Marks the content after a primary fill when the branding asks for watermarks.
    virtual void ApplyWatermark();
    virtual GC_ERROR GetChunkData(std::vector<SINGLE_CHUNK_DATA>& chunks) = 0;
    // Commands from 1000 up; the defaults know none (-1003).
    virtual GC_ERROR GetCustomBufferInfo(BUFFER_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer,
                                         size_t* size);
    virtual GC_ERROR GetCustomBufferPartInfo(uint32_t part, BUFFER_PART_INFO_CMD cmd, INFO_DATATYPE* type,
                                             void* buffer, size_t* size);

private:
    void Initialize(const std::vector<BufferSegment>& segments, void* user_pointer, bool is_auxiliary,
                    const SmartPointer<StreamTag>& tag);
    GC_ERROR MultiPartFallback();
    // Forgets the last fill; the lock is held.
    void ClearResults();
    // The answering steps shared by the single and stacked forms; the lock is held.
    GC_ERROR AnswerBufferInfo(BUFFER_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size);
    GC_ERROR AnswerPartInfo(uint32_t part, BUFFER_PART_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer,
                            size_t* size);
    // Number of virtual segments of a contiguous buffer or real segments of a composite one, as answered.
    uint32_t SegmentCount() const;

    std::string buffer_id;
    std::vector<BufferSegment> segments_;
    uint64_t total_size = 0;
    bool composite = false;
    void* user_ptr = nullptr;
    OwnBufferMemory own_memory;
    bool auxiliary = false;
    std::atomic<bool> new_data{false};
    BufferStreamingResults global_results;
    std::vector<SegmentStreamingResult> segment_results;
    bool multi_part_aware = false;
    std::atomic<bool> is_queued{false};
    std::atomic<bool> is_scheduled{false};
};

// A buffer's handle is the address of its handle part, as for every object the library hands out.
inline BUFFER_HANDLE BufferToHandle(GenTLBuffer* buffer) noexcept
{
    return static_cast<GenTLHandle*>(buffer);
}
inline GenTLBuffer* HandleToBuffer(BUFFER_HANDLE handle) noexcept
{
    return static_cast<GenTLBuffer*>(static_cast<GenTLHandle*>(handle));
}

// Stamps `step` of the scan a filled buffer holds (by its frame id); only in builds with scan stamps.
inline void StampBuffer(platform::ScanStep step, GenTLBuffer& buffer)
{
    if constexpr (platform::kScanStamps) {
        uint64_t id = 0;
        if (buffer.GetFrameID(id) == GC_ERR_SUCCESS)
            platform::StampScan(step, id);
    }
}

} // namespace GenTLCore
