// The frame accessors of the C interface: every one looks its handle up in the frame registry before it
// reads, works on its own shared reference to the scan (so a concurrent release cannot free what it
// reads) and copies only into the caller's buffer.  The checks run in one fixed order, each failure with
// one ERROR line: null frame handle, null output pointer, unregistered handle, then the function's own.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "sdk/control/ApiGuard.h"
#include "sdk/control/OrtivaneSDK.h"
#include "sdk/control/PixelFormatNames.h"
#include "sdk/stream/FrameRegistry.h"
#include "sdk/stream/GenDCScan.h"
#include "sdk/stream/SDKError.h"
#include "sdk/stream/SDKLogger.h"
#include "sdk/stream/SplitCopy.h"
#include "wire/GenDCWire.h"

namespace {

using ScanPointer = std::shared_ptr<GenDCScan>;

// The public header's pixel formats are the ones the scans carry.
static_assert(ORTIVANE_PIXEL_FORMAT_MONO12 == gendc::kPfncMono12);
// The accessors below compare these constants unchanged with GetFormat() of components and parts,
// so a differing value would compile and then find no data; the asserts turn that into a build
// error.
static_assert(ORTIVANE_PIXEL_FORMAT_COORD3D_ABC32F == gendc::kPfncCoord3D_ABC32f);
static_assert(ORTIVANE_PIXEL_FORMAT_CONFIDENCE16 == gendc::kPfncConfidence16);

// Steps 1 to 3 of every accessor.  `outName` names the output pointer for the functions that test one
// before the look-up (null for those that copy into a buffer, which test it after).
int32_t lookUpFrame(FrameHandle_t* frame, const char* prefix, const char* outName, bool outMissing,
                    ScanPointer& scan)
{
    if (frame == nullptr) {
        getLogger().LogMessage(ERROR, "%s Frame Handle is nullptr.", prefix);
        return ARGUMENT_NULLPTR;
    }
    // Accessors that pass a null outName test their buffer after the look-up, so there an
    // unregistered handle is reported ahead of a null buffer.
    if (outName != nullptr && outMissing) {
        getLogger().LogMessage(ERROR, "%s %s pointer is nullptr.", prefix, outName);
        return ARGUMENT_NULLPTR;
    }
    // The look-up can come back empty or hold a null scan; both count as an invalid handle, so
    // after SUCCESS callers may dereference `scan` without a test of their own.
    auto found = FrameRegistry::Instance().Get(frame);
    if (!found || !*found) {
        getLogger().LogMessage(ERROR, "%s Invalid Frame Handle.", prefix);
        return ARGUMENT_INVALID;
    }
    scan = std::move(*found);
    return SUCCESS;
}

// Gives null both for a component without parts and for a null first entry, so one test in the
// caller covers both. fillComponentInfo and the by-index data accessor share this choice, which
// makes the reported dataSize the buffer size that accessor needs.
std::shared_ptr<GenDCPart> firstPart(const GenDCComponent& component)
{
    const auto parts = component.GetParts();
    return parts.empty() ? nullptr : parts.front();
}

// Null stands for an index past the end as well as for a null slot; the by-index accessors report
// both as ARGUMENT_OUT_OF_RANGE.
std::shared_ptr<GenDCComponent> componentAt(const GenDCScan& scan, uint32_t index)
{
    return index < scan.components.size() ? scan.components[index] : nullptr;
}

// The first chunk part of a metadata component, taking components and their parts in order.
std::shared_ptr<GenDCPartChunk> findChunkPart(const GenDCScan& scan)
{
    for (const auto& component : scan.components) {
        if (!component || component->GetTypeId() != GenDCComponent::kTypeMetadata)
            continue;
        for (const auto& part : component->GetParts()) {
            if (!part || part->GetHeaderType() != gendc::kPartMetadataChunk)
                continue;
            // The header type alone does not decide: a part whose object is not a GenDCPartChunk
            // is passed over and the search goes on.
            if (auto chunkPart = std::dynamic_pointer_cast<GenDCPartChunk>(part))
                return chunkPart;
        }
    }
    return nullptr;
}

// The chunk accessors number chunks by their place in this list, so an index reported by one fits
// the others on the same frame. Without a chunk part the list is empty, which callers turn into a
// count of 0 or an error code. A null entry would keep its place, so callers test an entry before
// use.
std::vector<std::shared_ptr<GenDCChunk>> chunksOf(const GenDCScan& scan)
{
    const auto part = findChunkPart(scan);
    return part ? part->GetChunks() : std::vector<std::shared_ptr<GenDCChunk>>{};
}

// Builds the whole record locally and copies it out as the last step, so a failure leaves the
// caller's record untouched. The caller must have set info->size beforehand. A component without a
// first part gives DATA_NOT_AVAILABLE before that size is looked at.
int32_t fillComponentInfo(const GenDCComponent& component, uint32_t index, ComponentInfo_t* info)
{
    const auto part = firstPart(component);
    if (!part)
        return DATA_NOT_AVAILABLE;

    ComponentInfo_t record;
    // Zeroing covers the fields that no branch below sets, any padding between fields, which the
    // final memcpy copies out too, and the end of pixelFormatName.
    std::memset(&record, 0, sizeof(record));
    record.size = ORTIVANE_COMPONENT_INFO_SIZE;
    record.componentIndex = index;
    record.dataSize = part->GetDataSize();
    record.timestamp = component.GetTimestamp();
    record.typeId = component.GetTypeId();
    record.pixelFormat = component.GetFormat();
    // The mask drops the low byte and bits 12, 13 and 15, so header types that differ only there
    // count as one kind: 0x4201 and 0x4203 both give 0x4200. A part must match in kind and in
    // class; otherwise sizes and paddings stay 0.
    const uint16_t kind = part->GetHeaderType() & 0x4F00;
    if (const auto* twoD = dynamic_cast<const GenDCPart2D*>(part.get());
        kind == gendc::kPart2D && twoD != nullptr) {
        record.sizeX = twoD->GetSizeX();
        record.sizeY = twoD->GetSizeY();
        record.paddingX = twoD->GetPaddingX();
        record.paddingY = twoD->GetPaddingY();
    } else if (const auto* oneD = dynamic_cast<const GenDCPart1D*>(part.get());
               kind == gendc::kPart1D && oneD != nullptr) {
        // A one-dimensional part is reported as a single row: a size of 500 gives sizeX 500 and
        // sizeY 1, with paddingY left at 0.
        record.sizeX = static_cast<uint32_t>(oneD->GetSize());
        record.sizeY = 1;
        record.paddingX = oneD->GetPadding();
    }
    // Bits 16 to 23 of a PFNC value hold the bits a pixel takes up, unused ones included:
    // 0x01100005 gives 0x10, so 16 bits.
    record.bitsPerPixel = (record.pixelFormat >> 16) & 0xFF;
    record.regionOffsetX = component.GetRegionOffsetX();
    record.regionOffsetY = component.GetRegionOffsetY();
    record.partCount = static_cast<uint32_t>(component.GetParts().size());
    record.groupId = component.GetGroupId();
    record.sourceId = component.GetSourceId();
    record.regionId = component.GetRegionId();
    record.isChunk = record.typeId == GenDCComponent::kTypeMetadata ? 1 : 0;
    record.isValid = 1;
    // The copy stops one byte short of the array, and the zeroed last byte ends the name even when
    // it is cut.
    std::strncpy(record.pixelFormatName, pixelFormatName(record.pixelFormat),
                 sizeof(record.pixelFormatName) - 1);

    // The caller's record must hold all of ours; a smaller one is left as it was.
    if (info->size < ORTIVANE_COMPONENT_INFO_SIZE)
        return ARGUMENT_INVALID;
    // This overwrites info->size as well, so a caller that passed a larger value finds
    // ORTIVANE_COMPONENT_INFO_SIZE there afterwards.
    std::memcpy(info, &record, sizeof(record));
    return SUCCESS;
}

// Bytes of `scan` into the caller's buffer, shared with the scan's copy helper when it has one.
int32_t copyBytes(const GenDCScan& scan, const uint8_t* data, uint64_t size, void* buffer,
                  uint32_t bufferSize)
{
    // bufferSize is widened to 64 bits for the comparison, so a size of 4294967296 is refused
    // whatever the caller passes, and the casts to size_t below cannot shorten a size that got
    // through.
    if (bufferSize < size)
        return RETURN_BUFFER_TOO_SMALL;
    // Returns before `data` is used, since it may be null here: Ortivane_FrameGetRawData passes
    // null and 0 for a frame without a raw container.
    if (size == 0)
        return SUCCESS;
    if (scan.copier)
        scan.copier->Copy(buffer, data, static_cast<size_t>(size));
    else
        std::memcpy(buffer, data, static_cast<size_t>(size));
    return SUCCESS;
}

// The first part of the given format inside a component of that format.
int32_t copyComponentData(const GenDCScan& scan, uint32_t pixelFormat, void* buffer, uint32_t bufferSize)
{
    if (buffer == nullptr)
        return ARGUMENT_NULLPTR;
    // A matching component without a matching part does not end the search; later components are
    // tried too. The first matching part does end it, even when its copy fails because the buffer
    // is too small.
    for (const auto& component : scan.components) {
        if (!component || component->GetFormat() != pixelFormat)
            continue;
        for (const auto& part : component->GetParts())
            if (part && part->GetFormat() == pixelFormat)
                return copyBytes(scan, part->GetData(), part->GetDataSize(), buffer, bufferSize);
    }
    return DATA_NOT_AVAILABLE;
}

// Common body of the accessors that select by pixel format. `function` is handed in because
// __func__ here would name this helper, not the exported function. `prefix` starts the messages of
// lookUpFrame and `failurePrefix` the one written here, so a failure gets a single line.
int32_t formatAccessor(const char* function, const char* prefix, FrameHandle_t* frame, uint32_t pixelFormat,
                       void* buffer, uint32_t bufferSize, const char* failurePrefix)
{
    return apiGuarded(function, [&]() -> int32_t {
        ScanPointer scan;
        if (const int32_t rc = lookUpFrame(frame, prefix, nullptr, false, scan); rc != SUCCESS)
            return rc;
        const int32_t rc = copyComponentData(*scan, pixelFormat, buffer, bufferSize);
        if (rc != SUCCESS)
            getLogger().LogMessage(ERROR, "%sError Code: %" PRId32, failurePrefix, rc);
        return rc;
    });
}

} // namespace

extern "C" {

ORTIVANE_API int32_t Ortivane_FrameGetID(FrameHandle_t* frame, uint64_t* id)
{
    return apiGuarded(__func__, [&]() -> int32_t {
        ScanPointer scan;
        // The bare test of rc takes any non-zero code as failure, so it counts on SUCCESS being 0.
        if (const int32_t rc = lookUpFrame(frame, "Could not get Frame ID.", "Frame ID", id == nullptr, scan))
            return rc;
        *id = scan->GetId();
        return SUCCESS;
    });
}

// The result is the least bufferSize that Ortivane_FrameGetRawData accepts. A frame without a raw
// container has size 0, which is no error.
ORTIVANE_API int32_t Ortivane_FrameGetDataSizeBytes(FrameHandle_t* frame, uint64_t* size)
{
    return apiGuarded(__func__, [&]() -> int32_t {
        ScanPointer scan;
        if (const int32_t rc =
                lookUpFrame(frame, "Could not get Data Size.", "Data Size", size == nullptr, scan))
            return rc;
        *size = scan->rawContainer ? scan->rawContainer->size() : 0;
        return SUCCESS;
    });
}

ORTIVANE_API int32_t Ortivane_FrameGetRawData(FrameHandle_t* frame, void* buffer, uint32_t bufferSize)
{
    return apiGuarded(__func__, [&]() -> int32_t {
        ScanPointer scan;
        if (const int32_t rc = lookUpFrame(frame, "Could not get Raw Data.", nullptr, false, scan))
            return rc;
        // Starts as the null-buffer result, so a null buffer is an error even for a frame with no
        // raw bytes. Any other buffer succeeds for such a frame, with nothing written.
        int32_t rc = ARGUMENT_NULLPTR;
        if (buffer != nullptr) {
            const auto& raw = scan->rawContainer;
            rc = raw ? copyBytes(*scan, raw->data(), raw->size(), buffer, bufferSize)
                     : copyBytes(*scan, nullptr, 0, buffer, bufferSize);
        }
        if (rc != SUCCESS)
            getLogger().LogMessage(ERROR, "Could not get Raw Data. Error Code: %" PRId32, rc);
        return rc;
    });
}

// Counts null slots too, so the indices 0 to count - 1 cover the whole list.
ORTIVANE_API int32_t Ortivane_FrameGetNrComponents(FrameHandle_t* frame, int32_t* count)
{
    return apiGuarded(__func__, [&]() -> int32_t {
        ScanPointer scan;
        if (const int32_t rc = lookUpFrame(frame, "Could not get Number of Components.", "Component Count",
                                           count == nullptr, scan))
            return rc;
        *count = static_cast<int32_t>(scan->components.size());
        return SUCCESS;
    });
}

ORTIVANE_API int32_t Ortivane_FrameGetComponentInfoByIndex(FrameHandle_t* frame, int32_t index,
                                                           ComponentInfo_t* info)
{
    return apiGuarded(__func__, [&]() -> int32_t {
        ScanPointer scan;
        if (const int32_t rc =
                lookUpFrame(frame, "Could not get Component Info by Index.", "Info", info == nullptr, scan))
            return rc;
        // A negative index turns into a large unsigned one that the range test rejects; -1 is
        // logged as 4294967295.
        const uint32_t position = static_cast<uint32_t>(index);
        const auto component = componentAt(*scan, position);
        if (!component) {
            getLogger().LogMessage(ERROR,
                                   "Could not get Component Info by Index. Component Index [%" PRIu32
                                   "] is out of range.",
                                   position);
            return ARGUMENT_OUT_OF_RANGE;
        }
        const int32_t rc = fillComponentInfo(*component, position, info);
        if (rc != SUCCESS)
            getLogger().LogMessage(
                ERROR, "Could not get Component Info by Index [%" PRIu32 "]. Error Code: %" PRId32, position,
                rc);
        return rc;
    });
}

// Only the first component of the format is considered. When it has no part, or info->size is too
// small, the call ends with that code and no later component is tried. componentIndex in the
// record is the index to use in the by-index calls.
ORTIVANE_API int32_t Ortivane_FrameGetComponentInfo(FrameHandle_t* frame, int32_t pixelFormat,
                                                    ComponentInfo_t* info)
{
    return apiGuarded(__func__, [&]() -> int32_t {
        ScanPointer scan;
        if (const int32_t rc =
                lookUpFrame(frame, "Could not get Component Info.", "Info", info == nullptr, scan))
            return rc;
        const uint32_t format = static_cast<uint32_t>(pixelFormat);
        for (uint32_t i = 0; i < scan->components.size(); ++i) {
            const auto& component = scan->components[i];
            if (!component || component->GetFormat() != format)
                continue;
            const int32_t rc = fillComponentInfo(*component, i, info);
            if (rc != SUCCESS)
                getLogger().LogMessage(ERROR,
                                       "Could not get Component Info [%" PRId32 "]. Error Code: %" PRId32,
                                       pixelFormat, rc);
            return rc;
        }
        getLogger().LogMessage(ERROR,
                               "Could not get Component Info. Component Format [%" PRId32
                               "] is not present in this Frame.",
                               pixelFormat);
        return DATA_NOT_AVAILABLE;
    });
}

ORTIVANE_API int32_t Ortivane_FrameGetComponentDataByIndex(FrameHandle_t* frame, int32_t index, void* buffer,
                                                           uint32_t bufferSize)
{
    return apiGuarded(__func__, [&]() -> int32_t {
        ScanPointer scan;
        if (const int32_t rc =
                lookUpFrame(frame, "Could not get Component Data by Index.", nullptr, false, scan))
            return rc;
        const uint32_t position = static_cast<uint32_t>(index);
        // The chain tests buffer, component and part in that order. Names declared in its
        // conditions stay in scope in the later branches, which lets the last one copy from
        // `part`.
        int32_t rc;
        if (buffer == nullptr) {
            rc = ARGUMENT_NULLPTR;
        } else if (const auto component = componentAt(*scan, position); !component) {
            rc = ARGUMENT_OUT_OF_RANGE;
        } else if (const auto part = firstPart(*component); !part) {
            rc = DATA_NOT_AVAILABLE;
        } else {
            rc = copyBytes(*scan, part->GetData(), part->GetDataSize(), buffer, bufferSize);
        }
        if (rc != SUCCESS)
            getLogger().LogMessage(
                ERROR, "Could not get Component Data by Index [%" PRIu32 "]. Error Code: %" PRId32, position,
                rc);
        return rc;
    });
}

ORTIVANE_API int32_t Ortivane_FrameGetComponentData(FrameHandle_t* frame, int32_t pixelFormat, void* buffer,
                                                    uint32_t bufferSize)
{
    // The longest text fits: 30 characters before the number, 11 for -2147483648, 3 after it and
    // the ending null make 45 of the 64 bytes.
    char failure[64];
    std::snprintf(failure, sizeof(failure), "Could not get Component Data [%" PRId32 "]. ", pixelFormat);
    return formatAccessor(__func__, "Could not get Component Data.", frame,
                          static_cast<uint32_t>(pixelFormat), buffer, bufferSize, failure);
}

ORTIVANE_API int32_t Ortivane_FrameGetIntensity(FrameHandle_t* frame, void* buffer, uint32_t bufferSize)
{
    return formatAccessor(__func__, "Could not get Intensity Data.", frame, ORTIVANE_PIXEL_FORMAT_MONO12,
                          buffer, bufferSize, "Could not get Intensity Data. ");
}

// A point in this format is three 32-bit floats, 12 bytes, so 1000 points without padding need a
// buffer of 12000 bytes.
ORTIVANE_API int32_t Ortivane_FrameGetRange(FrameHandle_t* frame, void* buffer, uint32_t bufferSize)
{
    return formatAccessor(__func__, "Could not get Range Data.", frame, ORTIVANE_PIXEL_FORMAT_COORD3D_ABC32F,
                          buffer, bufferSize, "Could not get Range Data. ");
}

// A frame without a chunk part gives a count of 0 and SUCCESS, not DATA_NOT_AVAILABLE.
ORTIVANE_API int32_t Ortivane_FrameGetNrChunks(FrameHandle_t* frame, int32_t* count)
{
    return apiGuarded(__func__, [&]() -> int32_t {
        ScanPointer scan;
        if (const int32_t rc =
                lookUpFrame(frame, "Could not get Number of Chunks.", "Count", count == nullptr, scan))
            return rc;
        *count = static_cast<int32_t>(chunksOf(*scan).size());
        return SUCCESS;
    });
}

// Both outputs are required, and they are written only once the index has been accepted. chunkSize
// is the least bufferSize that Ortivane_FrameGetChunkDataByIndex takes for the same index.
ORTIVANE_API int32_t Ortivane_FrameGetChunkInfoByIndex(FrameHandle_t* frame, int32_t index, uint32_t* chunkId,
                                                       uint32_t* chunkSize)
{
    return apiGuarded(__func__, [&]() -> int32_t {
        ScanPointer scan;
        if (const int32_t rc = lookUpFrame(frame, "Could not get Chunk Info.", "Output",
                                           chunkId == nullptr || chunkSize == nullptr, scan))
            return rc;
        const uint32_t position = static_cast<uint32_t>(index);
        const auto chunks = chunksOf(*scan);
        if (position >= chunks.size() || !chunks[position]) {
            getLogger().LogMessage(
                ERROR, "Could not get Chunk Info. Chunk Index [%" PRIu32 "] is out of range.", position);
            return ARGUMENT_OUT_OF_RANGE;
        }
        *chunkId = chunks[position]->GetId();
        *chunkSize = chunks[position]->GetLength();
        return SUCCESS;
    });
}

ORTIVANE_API int32_t Ortivane_FrameGetChunkInfo(FrameHandle_t* frame, uint32_t chunkId, int32_t* chunkIndex,
                                                uint32_t* chunkSize)
{
    return apiGuarded(__func__, [&]() -> int32_t {
        ScanPointer scan;
        if (const int32_t rc = lookUpFrame(frame, "Could not get Chunk Info.", "Output",
                                           chunkIndex == nullptr || chunkSize == nullptr, scan))
            return rc;
        const auto chunks = chunksOf(*scan);
        // The first chunk with the ID wins when several share it, and Ortivane_FrameGetChunkData
        // picks the same one.
        for (size_t i = 0; i < chunks.size(); ++i) {
            if (chunks[i] && chunks[i]->GetId() == chunkId) {
                *chunkIndex = static_cast<int32_t>(i);
                *chunkSize = chunks[i]->GetLength();
                return SUCCESS;
            }
        }
        // The ID is logged as a signed number, so 0xFFFFFFFF shows as -1.
        getLogger().LogMessage(
            ERROR, "Could not get Chunk Info. Chunk ID [%" PRId32 "] is not present in this Frame.",
            static_cast<int32_t>(chunkId));
        return DATA_NOT_AVAILABLE;
    });
}

ORTIVANE_API int32_t Ortivane_FrameGetChunkDataByIndex(FrameHandle_t* frame, int32_t index, void* buffer,
                                                       uint32_t bufferSize)
{
    return apiGuarded(__func__, [&]() -> int32_t {
        ScanPointer scan;
        if (const int32_t rc = lookUpFrame(frame, "Could not get Chunk Data by Index.", nullptr, false, scan))
            return rc;
        const uint32_t position = static_cast<uint32_t>(index);
        int32_t rc;
        // A null buffer is reported before the index is looked at, so a call with both wrong gives
        // ARGUMENT_NULLPTR.
        if (buffer == nullptr) {
            rc = ARGUMENT_NULLPTR;
        } else {
            const auto chunks = chunksOf(*scan);
            if (position >= chunks.size() || !chunks[position])
                rc = ARGUMENT_OUT_OF_RANGE;
            else
                rc = copyBytes(*scan, chunks[position]->GetData(), chunks[position]->GetLength(), buffer,
                               bufferSize);
        }
        if (rc != SUCCESS)
            getLogger().LogMessage(
                ERROR, "Could not get Chunk Data by Index [%" PRIu32 "]. Error Code: %" PRId32, position, rc);
        return rc;
    });
}

ORTIVANE_API int32_t Ortivane_FrameGetChunkData(FrameHandle_t* frame, uint32_t chunkId, void* buffer,
                                                uint32_t bufferSize)
{
    return apiGuarded(__func__, [&]() -> int32_t {
        ScanPointer scan;
        if (const int32_t rc = lookUpFrame(frame, "Could not get Chunk Data.", nullptr, false, scan))
            return rc;
        // This result stands when no chunk has the ID, which includes a frame without a chunk
        // part.
        int32_t rc = DATA_NOT_AVAILABLE;
        if (buffer == nullptr) {
            rc = ARGUMENT_NULLPTR;
        } else {
            for (const auto& chunk : chunksOf(*scan)) {
                if (chunk && chunk->GetId() == chunkId) {
                    rc = copyBytes(*scan, chunk->GetData(), chunk->GetLength(), buffer, bufferSize);
                    // Stops at the first match even when its copy failed, so a second chunk with
                    // the same ID cannot replace the error with its own data.
                    break;
                }
            }
        }
        if (rc != SUCCESS)
            getLogger().LogMessage(ERROR, "Could not get Chunk Data [%" PRId32 "]. Error Code: %" PRId32,
                                   static_cast<int32_t>(chunkId), rc);
        return rc;
    });
}

} // extern "C"
