#pragma once
// The parts of a GenDC component, laid over the container's bytes (nothing is copied).  The container
// must outlive every part.

#include <cstdint>
#include <memory>
#include <vector>

#include "sdk/stream/GenDCChunk.h"
#include "wire/GenDCWire.h"

class GenDCPart {
public:
    // Common part header: the fields every part type shares (40 bytes).
    static constexpr uint32_t kCommonHeaderSize = gendc::kPartHeaderCommonSize;

    GenDCPart(const uint8_t* header, const uint8_t* data, uint64_t dataSize)
        : header_(header), data_(data), dataSize_(dataSize), typeSpecific_(header)
    {
    }
    virtual ~GenDCPart() = default;
    virtual uint64_t GetSize() const = 0;

    const uint8_t* GetHeader() const { return header_; }
    uint16_t GetHeaderType() const { return gendc::PartHeaderType(header_); }
    uint32_t GetHeaderSize() const { return gendc::PartHeaderSize(header_); }
    uint32_t GetFormat() const { return gendc::PartFormat(header_); }
    uint64_t GetHeaderDataSize() const { return gendc::PartDataSize(header_); }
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
    static constexpr uint32_t kHeaderSize = gendc::kPart1DHeaderSize;
    using GenDCPart::GenDCPart;
    uint64_t GetSize() const override { return gendc::Part1DSize(typeSpecific_); }
    uint16_t GetPadding() const { return gendc::Part1DPadding(typeSpecific_); }
};

class GenDCPart2D : public GenDCPart {
public:
    static constexpr uint32_t kHeaderSize = gendc::kPart2DHeaderSize;
    using GenDCPart::GenDCPart;
    uint64_t GetSize() const override { return static_cast<uint64_t>(GetSizeX()) * GetSizeY(); }
    uint32_t GetSizeX() const { return gendc::Part2DSizeX(typeSpecific_); }
    uint32_t GetSizeY() const { return gendc::Part2DSizeY(typeSpecific_); }
    uint16_t GetPaddingX() const { return gendc::Part2DPaddingX(typeSpecific_); }
    uint16_t GetPaddingY() const { return gendc::Part2DPaddingY(typeSpecific_); }
};

class GenDCPart2D_H264 : public GenDCPart2D {
public:
    static constexpr uint32_t kHeaderSize = gendc::kPart2DH264HeaderSize;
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
