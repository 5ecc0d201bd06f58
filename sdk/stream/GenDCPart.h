#pragma once
// The parts of a GenDC component, laid over the container's bytes (nothing is copied).  The container
// must outlive every part.

#include <cstdint>
#include <memory>
#include <vector>

#include "sdk/stream/GenDCChunk.h"
#include "sdk/stream/WireFormat.h"

namespace gendc_field {
// Little-endian reads at any alignment: the SDK's one reader.
inline uint16_t u16(const uint8_t* p)
{
    return wire::loadU16(p);
}
inline uint32_t u32(const uint8_t* p)
{
    return wire::loadU32(p);
}
inline uint64_t u64(const uint8_t* p)
{
    return wire::loadU64(p);
}
inline int64_t i64(const uint8_t* p)
{
    return static_cast<int64_t>(wire::loadU64(p));
}
} // namespace gendc_field

class GenDCPart {
public:
    // Common part header: the fields every part type shares (40 bytes).
    static constexpr uint32_t kCommonHeaderSize = 40;

    GenDCPart(const uint8_t* header, const uint8_t* data, uint64_t dataSize)
        : header_(header), data_(data), dataSize_(dataSize), typeSpecific_(header)
    {
    }
    virtual ~GenDCPart() = default;
    virtual uint64_t GetSize() const = 0;

    const uint8_t* GetHeader() const { return header_; }
    uint16_t GetHeaderType() const { return gendc_field::u16(header_); }
    uint32_t GetHeaderSize() const { return gendc_field::u32(header_ + 4); }
    uint32_t GetFormat() const { return gendc_field::u32(header_ + 8); }
    uint64_t GetHeaderDataSize() const { return gendc_field::u64(header_ + 24); }
    const uint8_t* GetData() const { return data_; }
    uint64_t GetDataSize() const { return dataSize_; }
    const uint8_t* GetTypeSpecificHeader() const { return typeSpecific_; }

    // Copies the part's data; nothing (and false) when the buffer is smaller than the data size.
    bool CopyTo(void* buffer, uint64_t bufferSize) const;

protected:
    const uint8_t* header_;
    const uint8_t* data_;
    uint64_t dataSize_;
    const uint8_t* typeSpecific_;
};

class GenDCPart1D : public GenDCPart {
public:
    static constexpr uint32_t kHeaderSize = 64;
    using GenDCPart::GenDCPart;
    uint64_t GetSize() const override { return gendc_field::u64(typeSpecific_ + 40); }
    uint16_t GetPadding() const { return gendc_field::u16(typeSpecific_ + 48); }
};

class GenDCPart2D : public GenDCPart {
public:
    static constexpr uint32_t kHeaderSize = 56;
    using GenDCPart::GenDCPart;
    uint64_t GetSize() const override { return static_cast<uint64_t>(GetSizeX()) * GetSizeY(); }
    uint32_t GetSizeX() const { return gendc_field::u32(typeSpecific_ + 40); }
    uint32_t GetSizeY() const { return gendc_field::u32(typeSpecific_ + 44); }
    uint16_t GetPaddingX() const { return gendc_field::u16(typeSpecific_ + 48); }
    uint16_t GetPaddingY() const { return gendc_field::u16(typeSpecific_ + 50); }
};

class GenDCPart2D_H264 : public GenDCPart2D {
public:
    static constexpr uint32_t kHeaderSize = 72;
    using GenDCPart2D::GenDCPart2D;
};

class GenDCPartXml : public GenDCPart1D {
public:
    using GenDCPart1D::GenDCPart1D;
};

class GenDCPartChunk : public GenDCPart1D {
public:
    // A chunk region yields at most this many chunks; more fail the part.
    static constexpr size_t kMaxChunks = 4096;

    using GenDCPart1D::GenDCPart1D;

    // Splits the first Size bytes of the data into chunks, read from the end backwards; false when
    // the region is inconsistent.  Each chunk takes one unit of `budget` when one is given; false
    // when it runs out.
    bool SplitChunks(uint64_t* budget = nullptr);
    std::vector<std::shared_ptr<GenDCChunk>> GetChunks() const { return chunks_; }
    std::shared_ptr<GenDCChunk> FindChunk(uint32_t id) const;

private:
    std::vector<std::shared_ptr<GenDCChunk>> chunks_;
};
