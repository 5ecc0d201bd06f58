/*
 * Builds complete GenDC containers around one synthetic scan. The constructor computes the layout,
 * renders the image once and prepares two values for its checksum. Each container then needs only
 * a new descriptor and a new chunk region, and its CRC is combined from the prepared values
 * without reading the image again. The descriptor has to be made before the chunk region, because
 * the CRC covers it.
 */
#include "tools/emulator/GenDCScan.h"

#include "sdk/stream/Crc32c.h"
#include "tools/emulator/ByteOrder.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace emu {

namespace {

using Matrix = std::array<uint32_t, 32>; // column i = image of bit i

// Multiplies matrix and vector over single bits: the columns belonging to the set bits of v are
// combined with XOR, which is addition without carry.
uint32_t apply(const Matrix& m, uint32_t v)
{
    uint32_t r = 0;
    for (int i = 0; v != 0; ++i, v >>= 1)
        if (v & 1)
            r ^= m[i];
    return r;
}

// The product applies b first and then a.
Matrix multiply(const Matrix& a, const Matrix& b)
{
    Matrix r{};
    for (int i = 0; i < 32; ++i)
        r[i] = apply(a, b[i]);
    return r;
}

// The register is linear in its start value over a run of zero bytes: crcUpdate(s, 0^n) = M^n s.
// M for one zero bit of the reflected Castagnoli register, raised by squaring.
Matrix zeroRunOperator(uint64_t bytes)
{
    // One step of the register: a set bit 0 is shifted out and brings in the polynomial, every
    // other bit moves down by one.
    Matrix bit{};
    bit[0] = 0x82F63B78u;
    for (int i = 1; i < 32; ++i)
        bit[i] = 1u << (i - 1);
    // Starts as the identity, which is also the right answer for a run of zero length.
    Matrix result{};
    for (int i = 0; i < 32; ++i)
        result[i] = 1u << i;
    Matrix power = multiply(bit, bit);
    power = multiply(power, power);
    power = multiply(power, power); // eight bits: one zero byte
    // Squares power in each round and uses it where the count has a one bit. Five bytes, binary
    // 101, combine the operators for one and four bytes.
    for (uint64_t n = bytes; n != 0; n >>= 1) {
        if (n & 1)
            result = multiply(power, result);
        power = multiply(power, power);
    }
    return result;
}

void putFloat(uint8_t* p, float f)
{
    // The bits are copied because reading a float through an integer pointer is undefined
    // behaviour; putLe32 then fixes the byte order.
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    putLe32(p, bits);
}

} // namespace

// Depends on its arguments alone, so the same size gives the same scene each time.
ScenePoint scenePoint(uint32_t width, uint32_t height, uint32_t row, uint32_t col)
{
    const uint64_t index = static_cast<uint64_t>(row) * width + col;
    // At 64 x 64 the hole covers rows and columns 8 to 11. Its points, like the scattered ones at
    // index 5, 1002 and so on, are all zero, including the confidence.
    const bool inHole = row >= height / 8 && row < height / 8 + height / 16 && col >= width / 8 &&
                        col < width / 8 + width / 16;
    if (inHole || index % 997 == 5)
        return {0.0f, 0.0f, 0.0f, 0, 0};
    // A field of 400 mm x 300 mm at about 600 mm distance, tilted, with four 20 mm steps.
    const float x = (static_cast<float>(col) - static_cast<float>(width) / 2.0f + 0.5f) * (400.0f / width);
    // The half pixel takes the pixel's centre, which makes the field symmetric: with 64 rows the
    // first lies at -147.66 mm and the last at +147.66 mm.
    const float y = (static_cast<float>(row) - static_cast<float>(height) / 2.0f + 0.5f) * (300.0f / height);
    // The step number is an integer division: at width 64, columns 0 to 15 give 0 and columns 48
    // to 63 give 3, which adds 60 mm.
    float z = 600.0f + 0.08f * x + 0.05f * y + 20.0f * static_cast<float>((4u * col) / width);
    uint16_t confidence = 1000;
    // Sparse outliers with alternating sign: index 17 lies 150 mm too far and index 1026 150 mm
    // too near, both with low confidence.
    if (index % 1009 == 17) {
        z += (index / 1009) % 2 == 0 ? 150.0f : -150.0f;
        confidence = 200;
    }
    // The remainder keeps the value within 12 bits; the ramp starts again where row + col reaches
    // 512.
    const auto intensity = static_cast<uint16_t>(((row + col) * 8u) % 4096u);
    return {x, y, z, intensity, confidence};
}

ScanTemplate::ScanTemplate(uint32_t width, uint32_t height)
{
    if (width < 64 || height < 64 || width > 2048 || height > 1536)
        throw std::invalid_argument("scan size must lie between 64 x 64 and 2048 x 1536");
    using namespace gendc;
    ScanLayout& l = layout_;
    l.width = width;
    l.height = height;
    l.pixels = static_cast<uint64_t>(width) * height;
    const uint32_t partHeader[4] = {kPart2DHeaderSize, kPart2DHeaderSize, kPart2DHeaderSize,
                                    kPartChunkHeaderSize};
    // Each component header is followed directly by its single part header, and the next component
    // comes after that. Offsets count from the start of the container.
    uint64_t pos = kContainerHeaderSize;
    for (int c = 0; c < 4; ++c) {
        l.componentOffset[c] = pos;
        l.partOffset[c] = pos + kComponentHeaderSize;
        pos = l.partOffset[c] + partHeader[c];
    }
    l.dataSize[0] = 2 * l.pixels;
    l.dataSize[1] = 2 * l.pixels;
    l.dataSize[2] = 12 * l.pixels;
    l.dataSize[3] = kChunkRegionSize;
    // The data regions follow the descriptor without gaps, in component order.
    l.dataOffset[0] = kDescriptorSize;
    for (int c = 1; c < 4; ++c)
        l.dataOffset[c] = l.dataOffset[c - 1] + l.dataSize[c - 1];
    l.imageBytes = 16 * l.pixels;
    l.containerSize = kDescriptorSize + l.imageBytes + kChunkRegionSize;
    // The 40 is the place where makeChunkRegion() writes the CRC value; the two must agree.
    l.crcValueOffset = l.dataOffset[3] + 40;

    image_.resize(l.imageBytes);
    uint8_t* intensity = image_.data();
    uint8_t* confidence = intensity + l.dataSize[0];
    uint8_t* range = confidence + l.dataSize[1];
    for (uint32_t r = 0; r < height; ++r) {
        for (uint32_t c = 0; c < width; ++c) {
            const uint64_t i = static_cast<uint64_t>(r) * width + c;
            const ScenePoint p = scenePoint(width, height, r, c);
            putLe16(intensity + 2 * i, p.intensity);
            putLe16(confidence + 2 * i, p.confidence);
            putFloat(range + 12 * i, p.x);
            putFloat(range + 12 * i + 4, p.y);
            putFloat(range + 12 * i + 8, p.z);
        }
    }
    // Started from zero, so that this is the image's own share of the CRC, independent of the
    // descriptor before it. makeChunkRegion() adds the descriptor's share through imageShift_.
    imageCrcFromZero_ = crc32cUpdate(0, image_.data(), image_.size());
    imageShift_ = zeroRunOperator(l.imageBytes);
}

void ScanTemplate::makeDescriptor(uint64_t id, uint64_t timestampNs,
                                  std::array<uint8_t, gendc::kDescriptorSize>& out) const
{
    using namespace gendc;
    const ScanLayout& l = layout_;
    // Fields not written below must read as zero, whatever the buffer held before.
    out.fill(0);
    uint8_t* h = out.data();
    putLe32(h, kSignature);
    h[4] = 1; // version 1.0.0
    putLe16(h + 8, kContainerHeaderType);
    putLe32(h + 12, kContainerHeaderSize);
    putLe64(h + 16, id);
    putLe64(h + 32, l.imageBytes + kChunkRegionSize); // DataSize
    putLe64(h + 40, kDescriptorSize);                 // DataOffset
    putLe32(h + 48, kDescriptorSize);
    putLe32(h + 52, 4);
    for (int c = 0; c < 4; ++c)
        putLe64(h + 56 + 8 * c, l.componentOffset[c]);

    const uint64_t typeIds[4] = {kTypeIntensity, kTypeConfidence, kTypeRange, kTypeMetadata};
    const uint32_t formats[4] = {kFormatMono12, kFormatConfidence16, kFormatCoord3D_ABC32f, kFormatData8};
    for (int c = 0; c < 4; ++c) {
        uint8_t* ch = h + l.componentOffset[c];
        putLe16(ch, kComponentHeaderType);
        putLe32(ch + 4, kComponentHeaderSize);
        putLe64(ch + 24, timestampNs);
        putLe64(ch + 32, typeIds[c]);
        putLe32(ch + 40, formats[c]);
        putLe16(ch + 46, 1);
        putLe64(ch + 48, l.partOffset[c]);

        uint8_t* ph = h + l.partOffset[c];
        const bool chunk = c == 3;
        putLe16(ph, chunk ? kPartChunkHeaderType : kPart2DHeaderType);
        putLe32(ph + 4, chunk ? kPartChunkHeaderSize : kPart2DHeaderSize);
        putLe32(ph + 8, formats[c]);
        putLe16(ph + 14, 1);                                 // flow 1 carries all data
        // The flow begins right after the descriptor, so the first component has offset 0 here,
        // while the field at 32 counts from the start of the container.
        putLe64(ph + 16, l.dataOffset[c] - kDescriptorSize); // offset within that flow
        putLe64(ph + 24, l.dataSize[c]);
        putLe64(ph + 32, l.dataOffset[c]);
        if (chunk) {
            putLe64(ph + 40, kChunkRegionSize); // Size; Padding 0
        } else {
            putLe32(ph + 40, l.width);
            putLe32(ph + 44, l.height);
        }
    }
}

// The descriptor passed in must be the one sent with this region, or the CRC will not match the
// container.
void ScanTemplate::makeChunkRegion(const std::array<uint8_t, gendc::kDescriptorSize>& descriptor,
                                   uint64_t timestampNs, uint64_t overtriggers, CrcMode mode,
                                   std::array<uint8_t, gendc::kChunkRegionSize>& out) const
{
    using namespace gendc;
    // Chunks lie data first, then id and length; read from the end, so the CRC chunk comes last.  The
    // first 8 bytes pad the region to the size the announcement gives it.
    uint8_t* t = out.data();
    putLe64(t + 0, 0);
    putLe64(t + 8, overtriggers);
    putLe32(t + 16, kChunkOvertrigger);
    putLe32(t + 20, 8);
    putLe64(t + 24, timestampNs);
    putLe32(t + 32, kChunkTimestamp);
    putLe32(t + 36, 8);

    uint32_t crc = crc32c(descriptor.data(), kDescriptorSize);
    // Moves the descriptor's CRC across the length of the image and adds the image's share, which
    // gives the same result as running over all image bytes.
    crc = apply(imageShift_, crc) ^ imageCrcFromZero_;
    // Covers the region up to the CRC value itself, which starts at byte 40.
    crc = crc32cUpdate(crc, t, 40);
    if (mode == CrcMode::Wrong)
        crc = ~crc;
    // A missing CRC keeps its 16 bytes as a padding chunk, so the container size is the same in
    // every mode.
    putLe64(t + 40, mode == CrcMode::Missing ? 0 : crc);
    putLe32(t + 48, mode == CrcMode::Missing ? kChunkPadding : kChunkCrc);
    putLe32(t + 52, 8);
}

std::vector<uint8_t> ScanTemplate::buildContainer(uint64_t id, uint64_t timestampNs, CrcMode mode,
                                                  uint64_t overtriggers) const
{
    std::array<uint8_t, gendc::kDescriptorSize> descriptor;
    std::array<uint8_t, gendc::kChunkRegionSize> tail;
    makeDescriptor(id, timestampNs, descriptor);
    makeChunkRegion(descriptor, timestampNs, overtriggers, mode, tail);
    std::vector<uint8_t> out;
    out.reserve(layout_.containerSize);
    out.insert(out.end(), descriptor.begin(), descriptor.end());
    out.insert(out.end(), image_.begin(), image_.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

} // namespace emu
