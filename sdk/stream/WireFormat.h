#pragma once
// The SDK's wire formats in one place: the little-endian reader every decoder uses, and the constants
// of the GenDC container that the stream's decoder, consumer, scan listener and processing share.

#include <cstdint>
#include <cstring>

namespace wire {

// The wire is little-endian, as is every host this runs on: a plain load of possibly unaligned bytes.
inline uint16_t loadU16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint32_t loadU32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t loadU64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// GenDC container.
inline constexpr uint32_t kGenDCSignature = 0x43444E47; // "GNDC"
// The container header up to and with DescriptorSize: nothing shorter can be a container.
inline constexpr uint32_t kGenDCHeaderBytes = 56;
inline constexpr uint32_t kGenDCIdOffset = 16;             // u64 container id
inline constexpr uint32_t kGenDCDataSizeOffset = 32;       // u64 size of the data after the descriptor
inline constexpr uint32_t kGenDCDescriptorSizeOffset = 48; // u32 size of the descriptor
// The chunk holding the CRC-32C of every byte before its 8-byte value.
inline constexpr uint32_t kCrcChunkId = 0x43523332; // "CR32"
inline constexpr uint32_t kCrcValueBytes = 8;
// The sensor puts the CRC chunk last: its value and then the chunk's 8-byte tag (id, length) end the
// container, so the checksum covers all but the last 16 bytes.
inline constexpr uint32_t kCrcTailBytes = 16;

} // namespace wire
