/*
 * Answers the framework's buffer queries for a GenDC payload. The frame id, image-present, payload
 * type and pixel endianness queries succeed without looking at the buffer's memory. The other
 * queries end in ReportError through NoData or NotAvailable and leave the caller's output
 * untouched, so the error code has to be checked before the value is used. The only state that
 * changes an answer is the frame id, which the stream's engine stores when it fills a buffer and
 * which CopyAuxiliaryResults carries over from an auxiliary buffer.
 */
#include "gentl_producers/GenTessarune/GenTLBufferQV.h"

#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/Logger.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore::Quorvel {

namespace {

// Used mainly where the answer lies inside the container or does not apply to GenDC. The text is
// for the reader; the code is what a caller can act on.
GC_ERROR NoData(const char* text)
{
    return ReportError(GC_ERR_NO_DATA, text);
}

GC_ERROR NotAvailable(const char* text)
{
    return ReportError(GC_ERR_NOT_AVAILABLE, text);
}

// Shared by all the getters that take a part index. GetNumParts has its own text because consumers
// reach it through a different GenTL call.
constexpr const char* kNotMultiPart = "GetBufferPartInfo: buffer does not contain multi-part payload";

} // namespace

// Both constructors leave frame_id at 0 and engine_next null through the member initialisers, so a
// new buffer starts with no frame and in no queue.
GenTLBufferQV::GenTLBufferQV(void* memory, uint64_t size, void* user_pointer, bool is_auxiliary,
                             const SmartPointer<StreamTag>& tag)
    : GenTLBuffer(memory, size, user_pointer, is_auxiliary, tag)
{
}

GenTLBufferQV::GenTLBufferQV(const std::vector<BufferSegment>& segments, void* user_pointer,
                             bool is_auxiliary, const SmartPointer<StreamTag>& tag)
    : GenTLBuffer(segments, user_pointer, is_auxiliary, tag)
{
}

// Refused as not available rather than as no data: the device has no timestamps, so filling the
// buffer would not change the answer.
GC_ERROR GenTLBufferQV::GetTimestampNs(uint64_t&)
{
    return NotAvailable("GetBufferInfo: timestamps not supported by the device");
}

GC_ERROR GenTLBufferQV::GetTimestamp(uint64_t&)
{
    return NotAvailable("GetBufferInfo: timestamps not supported by the device");
}

GC_ERROR GenTLBufferQV::GetWidth(size_t&)
{
    return NoData("GetBufferInfo: width should be queried from GenDC descriptor for GenDC payload");
}

GC_ERROR GenTLBufferQV::GetHeight(size_t&)
{
    return NoData("GetBufferInfo: height should be queried from GenDC descriptor for GenDC payload");
}

GC_ERROR GenTLBufferQV::GetXOffset(size_t&)
{
    return NoData("GetBufferInfo: x-offset should be queried from GenDC descriptor for GenDC payload");
}

GC_ERROR GenTLBufferQV::GetYOffset(size_t&)
{
    return NoData("GetBufferInfo: y-offset should be queried from GenDC descriptor for GenDC payload");
}

GC_ERROR GenTLBufferQV::GetXPadding(size_t&)
{
    return NoData("GetBufferInfo: x-padding should be queried from GenDC descriptor for GenDC payload");
}

GC_ERROR GenTLBufferQV::GetYPadding(size_t&)
{
    return NoData("GetBufferInfo: y-padding should be queried from GenDC descriptor for GenDC payload");
}

GC_ERROR GenTLBufferQV::GetDeliveredImageHeight(size_t&)
{
    return NoData(
        "GetBufferInfo: delivered-height should be queried from GenDC descriptor for GenDC payload");
}

// Succeeds even before the first fill and then gives 0, the initial value. The load is relaxed, so
// it yields a whole id but does not order access to the container's bytes.
GC_ERROR GenTLBufferQV::GetFrameID(uint64_t& value)
{
    value = FrameID();
    return GC_ERR_SUCCESS;
}

// A definite false, not an error: the images sit inside the GenDC container and are found through
// its descriptor, so there is no plain image to read from the buffer.
GC_ERROR GenTLBufferQV::GetImagePresent(bool& value)
{
    value = false;
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLBufferQV::GetImageOffset(size_t&)
{
    // The two blanks are part of the text consumers see.
    return NoData("GetBufferInfo: image offset query not supported  for multi-part and GenDC payloads");
}

// The type is fixed for the class, so it is the same before and after a fill. Every query writes a
// log entry.
GC_ERROR GenTLBufferQV::GetPayloadType(int32_t& value)
{
    value = kPayloadTypeGenDC;
    GENTL_LOG("TLErr", kLogLevelAlways, "[Buffer] Payload Type : " << value);
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLBufferQV::GetPixelFormat(uint64_t&)
{
    return NoData("GetBufferInfo: pixel format should be queried from GenDC descriptor for GenDC payload");
}

GC_ERROR GenTLBufferQV::GetPixelFormatNamespace(int32_t&)
{
    return NoData(
        "GetBufferInfo: pixel format namespace should be queried from GenDC descriptor for GenDC payload");
}

GC_ERROR GenTLBufferQV::GetDeliveredChunkPayloadSize(size_t&)
{
    return NoData("GetBufferInfo: chunk payload size query not applicable for GenDC payload, find chunk "
                  "location based on the GenDC descriptor info.");
}

GC_ERROR GenTLBufferQV::GetChunkLayoutID(uint64_t&)
{
    return NoData("GetBufferInfo: chunk layout ID not supported by the device");
}

GC_ERROR GenTLBufferQV::GetFileName(std::string&)
{
    return NotAvailable("GetBufferInfo: file payload not supported by this implementation");
}

GC_ERROR GenTLBufferQV::GetPixelEndianness(int32_t& value)
{
    value = kPixelEndiannessLittle;
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLBufferQV::ContainsChunkData(bool&)
{
    return NoData("GetBufferInfo: chunk-data should be handled fully by the consumer for GenDC payloads");
}

// Refused rather than answered with 0, so a consumer gets the error before it tries any part
// index.
GC_ERROR GenTLBufferQV::GetNumParts(uint32_t&)
{
    return NoData("GetNumBufferParts: buffer does not contain multi-part payload");
}

// The index is ignored here and in the other part getters: part 0 and part 7 get the same no-data
// error, never one about a bad index.
GC_ERROR GenTLBufferQV::GetPartBase(uint32_t, void*&)
{
    return NoData(kNotMultiPart);
}

GC_ERROR GenTLBufferQV::GetPartDataSize(uint32_t, size_t&)
{
    return NoData(kNotMultiPart);
}

GC_ERROR GenTLBufferQV::GetPartDataType(uint32_t, int32_t&)
{
    return NoData(kNotMultiPart);
}

GC_ERROR GenTLBufferQV::GetPartDataFormat(uint32_t, uint64_t&)
{
    return NoData(kNotMultiPart);
}

GC_ERROR GenTLBufferQV::GetPartDataFormatNamespace(uint32_t, uint64_t&)
{
    return NoData(kNotMultiPart);
}

GC_ERROR GenTLBufferQV::GetPartWidth(uint32_t, size_t&)
{
    return NoData(kNotMultiPart);
}

GC_ERROR GenTLBufferQV::GetPartHeight(uint32_t, size_t&)
{
    return NoData(kNotMultiPart);
}

GC_ERROR GenTLBufferQV::GetPartXOffset(uint32_t, size_t&)
{
    return NoData(kNotMultiPart);
}

GC_ERROR GenTLBufferQV::GetPartYOffset(uint32_t, size_t&)
{
    return NoData(kNotMultiPart);
}

GC_ERROR GenTLBufferQV::GetPartXPadding(uint32_t, size_t&)
{
    return NoData(kNotMultiPart);
}

GC_ERROR GenTLBufferQV::GetPartSourceID(uint32_t, uint64_t&)
{
    return NoData(kNotMultiPart);
}

GC_ERROR GenTLBufferQV::GetPartRegionID(uint32_t, uint64_t&)
{
    return NoData(kNotMultiPart);
}

GC_ERROR GenTLBufferQV::GetPartDataPurposeID(uint32_t, uint64_t&)
{
    return NoData(kNotMultiPart);
}

GC_ERROR GenTLBufferQV::GetPartDeliveredImageHeight(uint32_t, size_t&)
{
    return NoData(kNotMultiPart);
}

// Takes over the frame id alone, so an auxiliary buffer holding frame 42 makes GetFrameID answer
// 42 here. The image bytes are not copied, and engine_next stays as it is because it belongs to
// the queue this buffer is in.
void GenTLBufferQV::CopyAuxiliaryResults(GenTLBuffer& aux_buffer)
{
    // Casting the address gives null for a buffer of another class, where casting the reference
    // would throw. The test after the assertion keeps that null from being used should the
    // assertion return.
    auto* product = dynamic_cast<GenTLBufferQV*>(&aux_buffer);
    GENTL_ASSERT_TEXT(product != nullptr, "aux_buffer_play");
    if (product != nullptr)
        SetFrameID(product->FrameID());
}

// The vector is left as the caller passed it, not cleared. The refusal matches ContainsChunkData,
// so both queries send the consumer to the container.
GC_ERROR GenTLBufferQV::GetChunkData(std::vector<SINGLE_CHUNK_DATA>&)
{
    return NoData(
        "GetBufferChunkData: chunk-data should be handled fully by the consumer for GenDC payloads");
}

} // namespace GenTLCore::Quorvel
