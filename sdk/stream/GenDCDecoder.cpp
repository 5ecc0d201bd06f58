#include "sdk/stream/GenDCDecoder.h"

#include <cinttypes>
#include <cstdio>

using namespace gendc_field;

namespace {
// Part classes by header type, with the header size each needs.
enum class PartClass { Chunk, Xml, OneD, TwoD, H264, Unknown };

PartClass classOf(uint16_t headerType)
{
    switch (headerType) {
    case 0x4000:
        return PartClass::Chunk;
    case 0x4001:
        return PartClass::Xml;
    case 0x4100:
    case 0x41F0:
        return PartClass::OneD;
    case 0x4200:
    case 0x4201:
    case 0x4202:
    case 0x42F0:
        return PartClass::TwoD;
    case 0x4203:
        return PartClass::H264;
    default:
        return PartClass::Unknown;
    }
}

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
    components_.clear();
    id_ = 0;
    data_ = data;
    size_ = size;
    budget_ = size / 8;
    if (data == nullptr || size < kContainerHeaderSize || u32(data) != kSignature)
        return false;
    if (u16(data + 8) != kContainerHeaderType)
        return false;
    const uint64_t headerSize = u32(data + 12);
    const uint64_t componentCount = u32(data + 52);
    const int64_t dataOffset = i64(data + 40);
    const uint64_t dataSize = u64(data + 32);
    // 8 x count fits in 64 bits (count is 32-bit); comparisons are on the remaining room.
    if (8 * componentCount > size_ - kContainerHeaderSize)
        return false;
    if (headerSize < kContainerHeaderSize + 8 * componentCount)
        return false;
    if (dataOffset < 0 || !Inside(static_cast<uint64_t>(dataOffset), dataSize))
        return false;
    id_ = u64(data + 16);

    bool all = true;
    components_.reserve(componentCount);
    for (uint64_t i = 0; i < componentCount; ++i) {
        auto component = ParseComponent(i64(data + kContainerHeaderSize + 8 * i));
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
    if (!Inside(o, kComponentHeaderSize))
        return {};
    const uint8_t* header = data_ + o;
    if (u16(header) != kComponentHeaderType)
        return {};
    const uint64_t partCount = u16(header + 46);
    if (!Inside(o + kComponentHeaderSize, 8 * partCount))
        return {};
    if (u32(header + 4) < kComponentHeaderSize + 8 * partCount)
        return {};
    if (partCount > budget_)
        return {};
    budget_ -= partCount;
    std::vector<std::shared_ptr<GenDCPart>> parts;
    parts.reserve(partCount);
    for (uint64_t i = 0; i < partCount; ++i) {
        auto part = ParsePart(i64(header + kComponentHeaderSize + 8 * i));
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
    const uint32_t format = u32(header + 8);
    const uint64_t dataSize = u64(header + 24);
    const int64_t dataOffset = i64(header + 32);
    if (dataOffset < 0 || !Inside(static_cast<uint64_t>(dataOffset), dataSize)) {
        printPartError("Consistency Check failed.", format);
        return {};
    }
    const uint8_t* partData = data_ + dataOffset;
    const PartClass c = classOf(u16(header));
    if (c == PartClass::Unknown) {
        printPartError("Invalid Part Type.", format);
        return {};
    }
    const uint32_t need = headerNeed(c);
    if (u32(header + 4) < need || !Inside(o, need))
        return {};
    switch (c) {
    case PartClass::Chunk: {
        auto part = std::make_shared<GenDCPartChunk>(header, partData, dataSize);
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
