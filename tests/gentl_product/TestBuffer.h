/*
 * Lets a test decide what a buffer reports by writing to public fields. The whole-buffer getters
 * go through Give, which checks `refusal` before it assigns, and the part getters go through Part,
 * which makes the same check and then looks at the index. One refusal code therefore switches
 * every getter at once, and resetting it to GC_ERR_SUCCESS brings the stored answers back. The
 * three call counters are atomic, but the answer fields are plain members without a lock, so they
 * must not be changed while another thread may be reading them.
 */
#pragma once
// The test product's buffer: every provider answers a fixed public field, or, when `refusal` is set,
// reports that code and returns it.  With a multi-part branding the part providers answer from `parts`
// (an index beyond them is refused with -1017).  Counts what the framework asks of the product.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "vezer_izov/modules/GenTLBuffer.h"

namespace gentl_test {

// One entry of a multi-part buffer. Offsets, padding, namespace and source id have no field here,
// because the part getters answer them with constants or with the index.
struct TestPart {
    // Not owned: nothing here allocates or frees it, so the test keeps the memory alive as long as
    // the part is in use.
    void* base = nullptr;
    size_t data_size = 0;
    int32_t data_type = 1;
    uint64_t format = 0x01080001;
    size_t width = 0;
    size_t height = 0;
    uint64_t region_id = 0;
    uint64_t purpose_id = 0;
};

class TestBuffer : public GenTLCore::GenTLBuffer {
public:
    using GenTLCore::GenTLBuffer::GenTLBuffer;

    GC_ERROR GetTimestampNs(uint64_t& value) override { return Give(value, timestamp_ns); }
    GC_ERROR GetTimestamp(uint64_t& value) override { return Give(value, timestamp); }
    GC_ERROR GetWidth(size_t& value) override { return Give(value, width); }
    GC_ERROR GetHeight(size_t& value) override { return Give(value, height); }
    GC_ERROR GetXOffset(size_t& value) override { return Give(value, x_offset); }
    GC_ERROR GetYOffset(size_t& value) override { return Give(value, y_offset); }
    GC_ERROR GetXPadding(size_t& value) override { return Give(value, x_padding); }
    GC_ERROR GetYPadding(size_t& value) override { return Give(value, y_padding); }
    GC_ERROR GetDeliveredImageHeight(size_t& value) override { return Give(value, delivered_height); }
    GC_ERROR GetFrameID(uint64_t& value) override { return Give(value, frame_id); }
    GC_ERROR GetImagePresent(bool& value) override { return Give(value, image_present); }
    GC_ERROR GetImageOffset(size_t& value) override { return Give(value, image_offset); }
    GC_ERROR GetPayloadType(int32_t& value) override { return Give(value, payload_type); }
    GC_ERROR GetPixelFormat(uint64_t& value) override { return Give(value, pixel_format); }
    GC_ERROR GetPixelFormatNamespace(int32_t& value) override { return Give(value, pixel_format_namespace); }
    GC_ERROR GetDeliveredChunkPayloadSize(size_t& value) override { return Give(value, chunk_payload_size); }
    GC_ERROR GetChunkLayoutID(uint64_t& value) override { return Give(value, chunk_layout_id); }
    GC_ERROR GetFileName(std::string& value) override { return Give(value, file_name); }
    GC_ERROR GetPixelEndianness(int32_t& value) override { return Give(value, pixel_endianness); }
    // Derived from `chunks` rather than stored, so this answer and GetChunkData cannot disagree.
    GC_ERROR ContainsChunkData(bool& value) override { return Give(value, !chunks.empty()); }
    // Replaces the caller's vector with a copy of `chunks`; earlier contents of `out` are lost,
    // except on a refusal, which leaves them alone.
    GC_ERROR GetChunkData(std::vector<SINGLE_CHUNK_DATA>& out) override { return Give(out, chunks); }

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

    // Takes the auxiliary buffer's frame id (the product's own per-buffer data).
    void CopyAuxiliaryResults(GenTLCore::GenTLBuffer& aux_buffer) override;
    void OnAuxiliaryResized() override { resized.fetch_add(1); }
    void ApplyWatermark() override { watermarks.fetch_add(1); }

    // Any value other than GC_ERR_SUCCESS turns all getters into failures with that code.
    // CopyAuxiliaryResults, OnAuxiliaryResized and ApplyWatermark do not look at it.
    GC_ERROR refusal = GC_ERR_SUCCESS;
    // Not a plain multiple of `timestamp`: 1'000'000 * 1000 gives 1'000'000'000, which is 123
    // less, so a value scaled up from the other field can be told from this one.
    uint64_t timestamp_ns = 1'000'000'123;
    uint64_t timestamp = 1'000'000;
    // The size_t defaults from here on differ from one another (640, 480, 2, 3, 4, 5, 470, 16,
    // 48), so an answer taken from the wrong field shows in a comparison.
    size_t width = 640;
    size_t height = 480;
    size_t x_offset = 2;
    size_t y_offset = 3;
    size_t x_padding = 4;
    size_t y_padding = 5;
    // Smaller than `height` (470 against 480), as for an image that arrived 10 lines short.
    size_t delivered_height = 470;
    uint64_t frame_id = 77;
    bool image_present = true;
    size_t image_offset = 16;
    int32_t payload_type = -2;
    uint64_t pixel_format = 0x01100005;
    int32_t pixel_format_namespace = -1;
    size_t chunk_payload_size = 48;
    uint64_t chunk_layout_id = 9;
    std::string file_name = "frame.bin";
    int32_t pixel_endianness = 1;
    std::vector<SINGLE_CHUNK_DATA> chunks;
    // Its size is the answer of GetNumParts; empty by default, so every part index is refused
    // until a test adds entries.
    std::vector<TestPart> parts;
    std::atomic<int> resized{0};
    std::atomic<int> watermarks{0};
    std::atomic<int> aux_copies{0};

private:
    // Two type parameters let the stored type differ from the caller's, and the const reference
    // also takes temporaries such as the result of `!chunks.empty()`.
    template <class V, class W> GC_ERROR Give(V& out, const W& value)
    {
        if (refusal != GC_ERR_SUCCESS)
            return Refuse();
        // Reached only without a refusal, so a failing getter never touches the caller's variable.
        out = value;
        return GC_ERR_SUCCESS;
    }
    GC_ERROR Refuse();
    // The part, or null after reporting -1017 (or the refusal).
    const TestPart* Part(uint32_t index, GC_ERROR& result);
};

} // namespace gentl_test
