/*
 * Turns a flat container buffer into a tree of components, parts and chunks, following offsets
 * that all count from the container's first byte. Parse sets the buffer, its size and an object
 * budget, and the component and part steps then work on that shared state. Each level checks that
 * a header lies in the buffer before reading its fields, and reports failure as an empty pointer.
 * FindChunk later searches the finished tree without going through the offsets again.
 */
#include "sdk/stream/GenDCDecoder.h"

#include <cinttypes>
#include <cstdio>

namespace {
// Part classes by header type, with the header size each needs.
enum class PartClass { Chunk, Xml, OneD, TwoD, H264, Unknown };

PartClass classOf(uint16_t headerType)
{
    switch (headerType) {
    case gendc::kPartMetadataChunk:
        return PartClass::Chunk;
    case gendc::kPartMetadataXml:
        return PartClass::Xml;
    case gendc::kPart1D:
    case gendc::kPart1DCustom:
        return PartClass::OneD;
    case gendc::kPart2D:
    case gendc::kPart2DJpeg:
    case gendc::kPart2DJpeg2000:
    case gendc::kPart2DCustom:
        return PartClass::TwoD;
    case gendc::kPart2DH264:
        return PartClass::H264;
    // Types not listed end here, and ParsePart rejects them before it asks for a header size.
    default:
        return PartClass::Unknown;
    }
}

// Smallest header a part of this class must have; the default covers the chunk, XML and 1D
// classes, which share one size.
uint32_t headerNeed(PartClass c)
{
    switch (c) {
    case PartClass::TwoD:
        return GenDCPart2D::kHeaderSize;
    case PartClass::H264:
        return GenDCPart2D_H264::kHeaderSize;
    default:
        return GenDCPart1D::kHeaderSize;
    }
}

void printPartError(const char* what, uint32_t format)
{
    std::fprintf(stderr, "[GENDCDecoder Error] Part Decoding. %s Part: [%" PRId32 "]\n", what,
                 static_cast<int32_t>(format));
    std::fflush(stderr);
}
} // namespace

bool GenDCDecoder::Parse(const uint8_t* data, uint32_t size)
{
    // State is cleared before any check, so a rejected container leaves no components or id from
    // the one before.
    components_.clear();
    id_ = 0;
    data_ = data;
    size_ = size;
    // One object per 8 bytes: a 4096-byte container gets a budget of 512 for parts and chunks
    // together.
    budget_ = size / 8;
    // The null and size tests come first because reading the signature needs the header bytes to
    // be there.
    if (data == nullptr || size < gendc::kContainerHeaderSize ||
        gendc::ContainerSignature(data) != kSignature)
        return false;
    if (gendc::ContainerHeaderType(data) != gendc::kContainerHeaderType)
        return false;
    const uint64_t headerSize = gendc::ContainerHeaderSize(data);
    const uint64_t componentCount = gendc::ContainerComponentCount(data);
    const int64_t dataOffset = gendc::ContainerDataOffset(data);
    const uint64_t dataSize = gendc::ContainerDataSize(data);
    // 8 x count fits in 64 bits (count is 32-bit); comparisons are on the remaining room.
    if (gendc::kOffsetEntrySize * componentCount > size_ - gendc::kContainerHeaderSize)
        return false;
    if (headerSize < gendc::kContainerHeaderSize + gendc::kOffsetEntrySize * componentCount)
        return false;
    if (dataOffset < 0 || !Inside(static_cast<uint64_t>(dataOffset), dataSize))
        return false;
    // Set only after the header has passed, and kept even when a component below fails.
    id_ = gendc::ContainerId(data);

    bool all = true;
    components_.reserve(componentCount);
    for (uint64_t i = 0; i < componentCount; ++i) {
        auto component = ParseComponent(gendc::ComponentOffset(data, i));
        if (component)
            components_.push_back(std::move(component));
        else
            all = false;
    }
    return all;
}

std::shared_ptr<GenDCComponent> GenDCDecoder::ParseComponent(int64_t offset)
{
    if (offset < 0)
        return {};
    const uint64_t o = static_cast<uint64_t>(offset);
    if (!Inside(o, gendc::kComponentHeaderSize))
        return {};
    const uint8_t* header = data_ + o;
    if (gendc::ComponentHeaderType(header) != gendc::kComponentHeaderType)
        return {};
    const uint64_t partCount = gendc::ComponentPartCount(header);
    // The sum cannot wrap: the check above showed that the component header ends within the
    // container.
    if (!Inside(o + gendc::kComponentHeaderSize, gendc::kOffsetEntrySize * partCount))
        return {};
    if (gendc::ComponentHeaderSize(header) <
        gendc::kComponentHeaderSize + gendc::kOffsetEntrySize * partCount)
        return {};
    // Tested before the reserve, so the part count alone cannot force a large allocation. The
    // amount is not given back if a part fails later.
    if (partCount > budget_)
        return {};
    budget_ -= partCount;
    std::vector<std::shared_ptr<GenDCPart>> parts;
    parts.reserve(partCount);
    for (uint64_t i = 0; i < partCount; ++i) {
        auto part = ParsePart(gendc::PartOffset(header, i));
        // One bad part discards the whole component, including the parts already built.
        if (!part)
            return {};
        parts.push_back(std::move(part));
    }
    return std::make_shared<GenDCComponent>(header, std::move(parts));
}

std::shared_ptr<GenDCPart> GenDCDecoder::ParsePart(int64_t offset)
{
    if (offset < 0)
        return {};
    const uint64_t o = static_cast<uint64_t>(offset);
    if (!Inside(o, GenDCPart::kCommonHeaderSize))
        return {};
    const uint8_t* header = data_ + o;
    const uint32_t format = gendc::PartFormat(header);
    const uint64_t dataSize = gendc::PartDataSize(header);
    const int64_t dataOffset = gendc::PartDataOffset(header);
    if (dataOffset < 0 || !Inside(static_cast<uint64_t>(dataOffset), dataSize)) {
        printPartError("Consistency Check failed.", format);
        return {};
    }
    const uint8_t* partData = data_ + dataOffset;
    const PartClass c = classOf(gendc::PartHeaderType(header));
    if (c == PartClass::Unknown) {
        printPartError("Invalid Part Type.", format);
        return {};
    }
    const uint32_t need = headerNeed(c);
    // The common header was enough to read the type; the class may need a longer one, both as
    // declared and as really present in the container.
    if (gendc::PartHeaderSize(header) < need || !Inside(o, need))
        return {};
    switch (c) {
    case PartClass::Chunk: {
        auto part = std::make_shared<GenDCPartChunk>(header, partData, dataSize);
        // Chunks draw on the same budget as parts, so the limit spans the whole container.
        if (!part->SplitChunks(&budget_))
            return {};
        return part;
    }
    case PartClass::Xml:
        return std::make_shared<GenDCPartXml>(header, partData, dataSize);
    case PartClass::OneD:
        return std::make_shared<GenDCPart1D>(header, partData, dataSize);
    case PartClass::TwoD:
        return std::make_shared<GenDCPart2D>(header, partData, dataSize);
    case PartClass::H264:
        return std::make_shared<GenDCPart2D_H264>(header, partData, dataSize);
    default:
        return {};
    }
}

std::shared_ptr<GenDCChunk> GenDCDecoder::FindChunk(uint32_t chunkId) const
{
    for (const auto& component : components_) {
        if (!component->IsMetadata())
            continue;
        for (const auto& part : component->GetParts()) {
            auto* chunkPart = dynamic_cast<GenDCPartChunk*>(part.get());
            if (!chunkPart)
                continue;
            if (auto chunk = chunkPart->FindChunk(chunkId))
                return chunk;
        }
    }
    return {};
}
