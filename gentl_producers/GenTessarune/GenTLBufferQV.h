#pragma once
// The product's buffer: every buffer announced on the product's stream, contiguous or composite.  Each one
// carries a whole GenDC container, so the payload type is GenDC and every image, part and chunk query whose
// answer lies inside the container is refused with a text that points to the descriptor or the consumer.
// The one value of its own is the SDK id of the frame the buffer holds.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "vezer_izov/modules/GenTLBuffer.h"

namespace GenTLCore::Quorvel {

class GenTLBufferQV : public GenTLBuffer {
public:
    // GenDC in the GenTL payload-type list, and little-endian pixels.
    static constexpr int32_t kPayloadTypeGenDC = 11;
    static constexpr int32_t kPixelEndiannessLittle = 1;

    GenTLBufferQV(void* memory, uint64_t size, void* user_pointer, bool auxiliary,
                  const SmartPointer<StreamTag>& tag);
    GenTLBufferQV(const std::vector<BufferSegment>& segments, void* user_pointer, bool auxiliary,
                  const SmartPointer<StreamTag>& tag);
    ~GenTLBufferQV() override = default;

    // Set by the stream's engine when it fills the buffer.
    void SetFrameID(uint64_t id) noexcept { frame_id.store(id, std::memory_order_relaxed); }
    uint64_t FrameID() const noexcept { return frame_id.load(std::memory_order_relaxed); }

    GC_ERROR GetTimestampNs(uint64_t& value) override;
    GC_ERROR GetTimestamp(uint64_t& value) override;
    GC_ERROR GetWidth(size_t& value) override;
    GC_ERROR GetHeight(size_t& value) override;
    GC_ERROR GetXOffset(size_t& value) override;
    GC_ERROR GetYOffset(size_t& value) override;
    GC_ERROR GetXPadding(size_t& value) override;
    GC_ERROR GetYPadding(size_t& value) override;
    GC_ERROR GetDeliveredImageHeight(size_t& value) override;
    GC_ERROR GetFrameID(uint64_t& value) override;
    GC_ERROR GetImagePresent(bool& value) override;
    GC_ERROR GetImageOffset(size_t& value) override;
    GC_ERROR GetPayloadType(int32_t& value) override;
    GC_ERROR GetPixelFormat(uint64_t& value) override;
    GC_ERROR GetPixelFormatNamespace(int32_t& value) override;
    GC_ERROR GetDeliveredChunkPayloadSize(size_t& value) override;
    GC_ERROR GetChunkLayoutID(uint64_t& value) override;
    GC_ERROR GetFileName(std::string& value) override;
    GC_ERROR GetPixelEndianness(int32_t& value) override;
    GC_ERROR ContainsChunkData(bool& value) override;
    GC_ERROR GetNumParts(uint32_t& value) override;
    GC_ERROR GetPartBase(uint32_t part, void*& value) override;
    GC_ERROR GetPartDataSize(uint32_t part, size_t& value) override;
    GC_ERROR GetPartDataType(uint32_t part, int32_t& value) override;
    GC_ERROR GetPartDataFormat(uint32_t part, uint64_t& value) override;
    GC_ERROR GetPartDataFormatNamespace(uint32_t part, uint64_t& value) override;
    GC_ERROR GetPartWidth(uint32_t part, size_t& value) override;
    GC_ERROR GetPartHeight(uint32_t part, size_t& value) override;
    GC_ERROR GetPartXOffset(uint32_t part, size_t& value) override;
    GC_ERROR GetPartYOffset(uint32_t part, size_t& value) override;
    GC_ERROR GetPartXPadding(uint32_t part, size_t& value) override;
    GC_ERROR GetPartSourceID(uint32_t part, uint64_t& value) override;
    GC_ERROR GetPartRegionID(uint32_t part, uint64_t& value) override;
    GC_ERROR GetPartDataPurposeID(uint32_t part, uint64_t& value) override;
    GC_ERROR GetPartDeliveredImageHeight(uint32_t part, size_t& value) override;
    void CopyAuxiliaryResults(GenTLBuffer& aux_buffer) override;
    void OnAuxiliaryResized() override {}
    GC_ERROR GetChunkData(std::vector<SINGLE_CHUNK_DATA>& chunks) override;

    // The link of the engine queue the buffer is in (a buffer is in at most one): queueing a buffer, or
    // putting it back first in line after a failed step, never allocates, so it cannot fail.  The engine's
    // queue locks guard it.
    GenTLBufferQV* engine_next = nullptr;

private:
    std::atomic<uint64_t> frame_id{0};
};

} // namespace GenTLCore::Quorvel
