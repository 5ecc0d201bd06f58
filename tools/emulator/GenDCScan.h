#pragma once
// One scan as the sensor streams it: a GenDC container with intensity (Mono12), confidence
// (Confidence16), range (Coord3D_ABC32f) and a chunk component whose last chunk is the CRC-32C.
//
// The image data never changes between scans, so it is built once per size together with its
// checksum; a scan then only needs a fresh descriptor (id, time stamps) and chunk tail, and its CRC is
// combined from the three pieces without reading the image bytes again.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace emu {

namespace gendc {
constexpr uint32_t kSignature = 0x43444E47; // "GNDC"
constexpr uint16_t kContainerHeaderType = 0x1000;
constexpr uint16_t kComponentHeaderType = 0x2000;
constexpr uint16_t kPart2DHeaderType = 0x4200;
constexpr uint16_t kPartChunkHeaderType = 0x4000;

constexpr uint64_t kTypeIntensity = 1;
constexpr uint64_t kTypeRange = 4;
constexpr uint64_t kTypeConfidence = 6;
constexpr uint64_t kTypeMetadata = 0x8001;

constexpr uint32_t kFormatMono12 = 0x01100005;
constexpr uint32_t kFormatConfidence16 = 0x011000C7;
constexpr uint32_t kFormatCoord3D_ABC32f = 0x026000C0;
constexpr uint32_t kFormatData8 = 0x01080116;

// Chunk ids, read most significant byte first; each chunk value is a little-endian u64.
constexpr uint32_t kChunkCrc = 0x43523332;         // "CR32"
constexpr uint32_t kChunkTimestamp = 0x4E545054;   // "NTPT": the send time in nanoseconds
constexpr uint32_t kChunkOvertrigger = 0x4F565452; // "OVTR": triggers that came while a scan was made
constexpr uint32_t kChunkPadding = 0x50414444;     // "PADD": stands where the CRC chunk is left out

constexpr uint32_t kContainerHeaderSize = 56 + 8 * 4;
constexpr uint32_t kComponentHeaderSize = 48 + 8;
constexpr uint32_t kPart2DHeaderSize = 56;
constexpr uint32_t kPartChunkHeaderSize = 64;
constexpr uint32_t kDescriptorSize =
    kContainerHeaderSize + 4 * kComponentHeaderSize + 3 * kPart2DHeaderSize + kPartChunkHeaderSize; // 544
constexpr uint32_t kChunkRegionSize = 56;
} // namespace gendc

enum class CrcMode { Correct, Wrong, Missing };

struct ScanLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t pixels = 0;
    // Offsets from the container start.
    uint64_t componentOffset[4] = {};
    uint64_t partOffset[4] = {};
    uint64_t dataOffset[4] = {}; // intensity, confidence, range, chunk region
    uint64_t dataSize[4] = {};
    uint64_t imageBytes = 0; // the three image components together
    uint64_t containerSize = 0;
    uint64_t crcValueOffset = 0; // first byte of the CRC chunk's 8 data bytes
};

// The deterministic scene: a tilted plane with four steps, a rectangular hole and scattered invalid
// points (all coordinates 0), and scattered outliers far off the plane.
struct ScenePoint {
    float x, y, z;
    uint16_t intensity;
    uint16_t confidence;
};
ScenePoint scenePoint(uint32_t width, uint32_t height, uint32_t row, uint32_t col);

class ScanTemplate {
public:
    // Sizes from 64 x 64 to 2048 x 1536; anything else throws std::invalid_argument.
    ScanTemplate(uint32_t width, uint32_t height);

    const ScanLayout& layout() const { return layout_; }
    std::span<const uint8_t> imageData() const { return image_; }

    // Descriptor bytes (container, component and part headers) and chunk region of one scan.  The
    // region holds 8 zero bytes, then the overtrigger, time stamp and CRC chunks (each its 8-byte
    // value, id and length), so a reader walking back from the end meets the CRC chunk first.
    void makeDescriptor(uint64_t id, uint64_t timestampNs,
                        std::array<uint8_t, gendc::kDescriptorSize>& out) const;
    void makeChunkRegion(const std::array<uint8_t, gendc::kDescriptorSize>& descriptor, uint64_t timestampNs,
                         uint64_t overtriggers, CrcMode mode,
                         std::array<uint8_t, gendc::kChunkRegionSize>& out) const;

    // The whole scan in one piece (tests, faults that cut the bytes).
    std::vector<uint8_t> buildContainer(uint64_t id, uint64_t timestampNs, CrcMode mode = CrcMode::Correct,
                                        uint64_t overtriggers = 0) const;

private:
    ScanLayout layout_;
    std::vector<uint8_t> image_;
    uint32_t imageCrcFromZero_ = 0;         // register after the image bytes, started at 0
    std::array<uint32_t, 32> imageShift_{}; // the register's passage through imageBytes zero bytes
};

} // namespace emu
