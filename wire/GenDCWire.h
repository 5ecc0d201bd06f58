#pragma once
// The GenDC container as it lies in memory and on the wire: its constants, the packed layouts of its
// headers and inline accessors for their fields.  The SDK's stream decoders, the framework's
// descriptor builder and the product's buffer split all read and write containers through this one
// header, so they agree by construction.  (The sensor emulator keeps its own copy on purpose: it
// checks this side.)
//
// Every number is little-endian.  The accessors read untrusted bytes at any alignment and check
// nothing: the caller has made sure the field lies inside the container.

#include <cstddef>
#include <cstdint>

#include "platform/ByteOrder.h"

namespace gendc {

inline constexpr uint32_t kSignature = 0x43444E47; // "GNDC"

// Header types.
inline constexpr uint16_t kContainerHeaderType = 0x1000;
inline constexpr uint16_t kComponentHeaderType = 0x2000;
inline constexpr uint16_t kPartMetadataChunk = 0x4000;
inline constexpr uint16_t kPartMetadataXml = 0x4001;
inline constexpr uint16_t kPart1D = 0x4100;
inline constexpr uint16_t kPart1DCustom = 0x41F0;
inline constexpr uint16_t kPart2D = 0x4200;
inline constexpr uint16_t kPart2DJpeg = 0x4201;
inline constexpr uint16_t kPart2DJpeg2000 = 0x4202;
inline constexpr uint16_t kPart2DH264 = 0x4203;
inline constexpr uint16_t kPart2DCustom = 0x42F0;
inline constexpr uint16_t kFlowTableHeaderType = 0x7000;

// Component TypeId values.
inline constexpr uint64_t kTypeIntensity = 1;
inline constexpr uint64_t kTypeRange = 4;
inline constexpr uint64_t kTypeConfidence = 6;
inline constexpr uint64_t kTypeMetadata = 0x8001; // the chunk component

// Pixel formats (PFNC codes) of the components this system sends and announces.
inline constexpr uint32_t kPfncMono12 = 0x01100005;
inline constexpr uint32_t kPfncConfidence16 = 0x011000C7;
inline constexpr uint32_t kPfncCoord3D_ABC32f = 0x026000C0;
inline constexpr uint32_t kPfncData8 = 0x01080116;

// The chunk that holds the CRC-32C of every byte of the container before its 8-byte value.
inline constexpr uint32_t kCrcChunkId = 0x43523332; // "CR32"
inline constexpr uint32_t kCrcValueBytes = 8;
// The sensor puts the CRC chunk last: its value and then the chunk's 8-byte tag (id, length) end the
// container, so the checksum covers all but the last 16 bytes.
inline constexpr uint32_t kCrcTailBytes = 16;

// Container header; the component offsets (one u64 each) follow it.  Nothing shorter can be a
// container.
struct [[gnu::packed]] ContainerHeader {
    uint32_t Signature;
    uint8_t Version[3];
    uint8_t Reserved0;
    uint16_t HeaderType;
    uint16_t Flags;
    uint32_t HeaderSize;
    uint64_t Id;
    uint16_t VariableFields;
    uint8_t Reserved1[6];
    uint64_t DataSize;
    int64_t DataOffset;
    uint32_t DescriptorSize;
    uint32_t ComponentCount;
};
static_assert(sizeof(ContainerHeader) == 56 && offsetof(ContainerHeader, Id) == 16 &&
              offsetof(ContainerHeader, DataSize) == 32 && offsetof(ContainerHeader, DescriptorSize) == 48);

// Component header; the part offsets (one u64 each) follow it.
struct [[gnu::packed]] ComponentHeader {
    uint16_t HeaderType;
    uint16_t Flags;
    uint32_t HeaderSize;
    uint16_t Reserved0;
    uint16_t GroupId;
    uint16_t SourceId;
    uint16_t RegionId;
    uint32_t RegionOffsetX;
    uint32_t RegionOffsetY;
    uint64_t Timestamp;
    uint64_t TypeId;
    uint32_t Format;
    uint16_t Reserved1;
    uint16_t PartCount;
};
static_assert(sizeof(ComponentHeader) == 48 && offsetof(ComponentHeader, Format) == 40);

// The fields every part header begins with.
struct [[gnu::packed]] PartHeader {
    uint16_t HeaderType;
    uint16_t Flags;
    uint32_t HeaderSize;
    uint32_t Format;
    uint16_t Reserved0;
    uint16_t FlowId;
    uint64_t FlowOffset;
    uint64_t DataSize;
    int64_t DataOffset;
};
static_assert(sizeof(PartHeader) == 40);

// Metadata (chunk, XML) and 1D parts.
struct [[gnu::packed]] Part1DHeader {
    PartHeader Common;
    uint64_t Size;
    uint16_t Padding;
    uint8_t Reserved[14];
};
static_assert(sizeof(Part1DHeader) == 64 && offsetof(Part1DHeader, Padding) == 48);

// 2D parts (and the compressed 2D kinds, whose headers begin alike).
struct [[gnu::packed]] Part2DHeader {
    PartHeader Common;
    uint32_t SizeX;
    uint32_t SizeY;
    uint16_t PaddingX;
    uint16_t PaddingY;
    uint8_t Reserved[4];
};
static_assert(sizeof(Part2DHeader) == 56 && offsetof(Part2DHeader, PaddingY) == 50);

// The H.264 part header is the 2D one with 16 more bytes.
inline constexpr uint32_t kPart2DH264HeaderSize = 72;

// Flow mapping table header; the flow sizes (one u64 each) follow it.
struct [[gnu::packed]] FlowTableHeader {
    uint16_t HeaderType;
    uint16_t Flags;
    uint32_t HeaderSize;
    uint32_t Version;
    uint32_t FlowCount;
};
static_assert(sizeof(FlowTableHeader) == 16);

// The tag that ends each chunk of a chunk part's data, read from the end backwards: the chunk's data
// of `Length` bytes stands right before it.
struct [[gnu::packed]] ChunkTag {
    uint32_t Id;
    uint32_t Length;
};
static_assert(sizeof(ChunkTag) == 8);

inline constexpr uint32_t kContainerHeaderSize = sizeof(ContainerHeader);
inline constexpr uint32_t kComponentHeaderSize = sizeof(ComponentHeader);
inline constexpr uint32_t kPartHeaderCommonSize = sizeof(PartHeader);
inline constexpr uint32_t kPart1DHeaderSize = sizeof(Part1DHeader);
inline constexpr uint32_t kPart2DHeaderSize = sizeof(Part2DHeader);
inline constexpr uint32_t kFlowTableHeaderSize = sizeof(FlowTableHeader);
inline constexpr uint32_t kChunkTagSize = sizeof(ChunkTag);
// Bytes a container needs before its id can be read.
inline constexpr uint32_t kContainerIdEnd = offsetof(ContainerHeader, Id) + sizeof(uint64_t);
// Each entry of the offset lists after the container and component headers, and of the flow sizes.
inline constexpr uint32_t kOffsetEntrySize = 8;

// Container header fields, `c` at the container's first byte.
inline uint32_t ContainerSignature(const uint8_t* c)
{
    return platform::LoadLE32(c + offsetof(ContainerHeader, Signature));
}
inline uint16_t ContainerHeaderType(const uint8_t* c)
{
    return platform::LoadLE16(c + offsetof(ContainerHeader, HeaderType));
}
inline uint32_t ContainerHeaderSize(const uint8_t* c)
{
    return platform::LoadLE32(c + offsetof(ContainerHeader, HeaderSize));
}
inline uint64_t ContainerId(const uint8_t* c)
{
    return platform::LoadLE64(c + offsetof(ContainerHeader, Id));
}
inline uint64_t ContainerDataSize(const uint8_t* c)
{
    return platform::LoadLE64(c + offsetof(ContainerHeader, DataSize));
}
inline int64_t ContainerDataOffset(const uint8_t* c)
{
    return platform::LoadLE<int64_t>(c + offsetof(ContainerHeader, DataOffset));
}
inline uint32_t ContainerDescriptorSize(const uint8_t* c)
{
    return platform::LoadLE32(c + offsetof(ContainerHeader, DescriptorSize));
}
inline uint32_t ContainerComponentCount(const uint8_t* c)
{
    return platform::LoadLE32(c + offsetof(ContainerHeader, ComponentCount));
}
// Offset of component i from the container's first byte.
inline int64_t ComponentOffset(const uint8_t* c, uint64_t i)
{
    return platform::LoadLE<int64_t>(c + kContainerHeaderSize + kOffsetEntrySize * i);
}

// Component header fields, `h` at the component header.
inline uint16_t ComponentHeaderType(const uint8_t* h)
{
    return platform::LoadLE16(h + offsetof(ComponentHeader, HeaderType));
}
inline uint32_t ComponentHeaderSize(const uint8_t* h)
{
    return platform::LoadLE32(h + offsetof(ComponentHeader, HeaderSize));
}
inline uint16_t ComponentGroupId(const uint8_t* h)
{
    return platform::LoadLE16(h + offsetof(ComponentHeader, GroupId));
}
inline uint16_t ComponentSourceId(const uint8_t* h)
{
    return platform::LoadLE16(h + offsetof(ComponentHeader, SourceId));
}
inline uint16_t ComponentRegionId(const uint8_t* h)
{
    return platform::LoadLE16(h + offsetof(ComponentHeader, RegionId));
}
inline uint32_t ComponentRegionOffsetX(const uint8_t* h)
{
    return platform::LoadLE32(h + offsetof(ComponentHeader, RegionOffsetX));
}
inline uint32_t ComponentRegionOffsetY(const uint8_t* h)
{
    return platform::LoadLE32(h + offsetof(ComponentHeader, RegionOffsetY));
}
inline uint64_t ComponentTimestamp(const uint8_t* h)
{
    return platform::LoadLE64(h + offsetof(ComponentHeader, Timestamp));
}
inline uint64_t ComponentTypeId(const uint8_t* h)
{
    return platform::LoadLE64(h + offsetof(ComponentHeader, TypeId));
}
inline uint32_t ComponentFormat(const uint8_t* h)
{
    return platform::LoadLE32(h + offsetof(ComponentHeader, Format));
}
inline uint16_t ComponentPartCount(const uint8_t* h)
{
    return platform::LoadLE16(h + offsetof(ComponentHeader, PartCount));
}
// Offset of part i from the container's first byte.
inline int64_t PartOffset(const uint8_t* h, uint64_t i)
{
    return platform::LoadLE<int64_t>(h + kComponentHeaderSize + kOffsetEntrySize * i);
}

// Part header fields, `h` at the part header.
inline uint16_t PartHeaderType(const uint8_t* h)
{
    return platform::LoadLE16(h + offsetof(PartHeader, HeaderType));
}
inline uint32_t PartHeaderSize(const uint8_t* h)
{
    return platform::LoadLE32(h + offsetof(PartHeader, HeaderSize));
}
inline uint32_t PartFormat(const uint8_t* h)
{
    return platform::LoadLE32(h + offsetof(PartHeader, Format));
}
inline uint64_t PartDataSize(const uint8_t* h)
{
    return platform::LoadLE64(h + offsetof(PartHeader, DataSize));
}
inline int64_t PartDataOffset(const uint8_t* h)
{
    return platform::LoadLE<int64_t>(h + offsetof(PartHeader, DataOffset));
}
inline uint64_t Part1DSize(const uint8_t* h)
{
    return platform::LoadLE64(h + offsetof(Part1DHeader, Size));
}
inline uint16_t Part1DPadding(const uint8_t* h)
{
    return platform::LoadLE16(h + offsetof(Part1DHeader, Padding));
}
inline uint32_t Part2DSizeX(const uint8_t* h)
{
    return platform::LoadLE32(h + offsetof(Part2DHeader, SizeX));
}
inline uint32_t Part2DSizeY(const uint8_t* h)
{
    return platform::LoadLE32(h + offsetof(Part2DHeader, SizeY));
}
inline uint16_t Part2DPaddingX(const uint8_t* h)
{
    return platform::LoadLE16(h + offsetof(Part2DHeader, PaddingX));
}
inline uint16_t Part2DPaddingY(const uint8_t* h)
{
    return platform::LoadLE16(h + offsetof(Part2DHeader, PaddingY));
}

// Chunk tag fields, `t` at the tag.
inline uint32_t ChunkTagId(const uint8_t* t)
{
    return platform::LoadLE32(t + offsetof(ChunkTag, Id));
}
inline uint32_t ChunkTagLength(const uint8_t* t)
{
    return platform::LoadLE32(t + offsetof(ChunkTag, Length));
}

// The value of the CRC chunk, `v` at its data.
inline uint64_t CrcValue(const uint8_t* v)
{
    return platform::LoadLE64(v);
}

} // namespace gendc
