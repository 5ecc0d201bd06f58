#include "sdk/stream/Crc32c.h"

#include <nmmintrin.h>

#include <array>
#include <cstring>

#include <isa-l/crc.h>

#include "sdk/stream/SensorContainerWire.h"

namespace {
constexpr std::array<uint32_t, 256> makeTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        table[i] = c;
    }
    return table;
}
// Built at compile time, so every thread sees it complete.
constexpr auto kTable = makeTable();
static_assert(kTable[128] == 0x82F63B78u);

// From this size on ISA-L runs three interleaved instruction streams joined by carry-less multiplies,
// which beats the one stream of the word form (the crc32 instruction has a latency of three cycles)
// by 1.6x at 256 bytes and 3.5x at a 1.5 KiB command reply; below it ISA-L takes a serial path that is
// slower than the word form.  Either way the register is the same.
constexpr size_t kFastPathBytes = 256;

__attribute__((target("sse4.2"))) uint32_t wordForm(uint32_t crc, const uint8_t* p, size_t length)
{
    uint64_t c = crc;
    size_t words = length / 8;
    for (size_t i = 0; i < words; ++i) {
        uint64_t w;
        std::memcpy(&w, p + 8 * i, 8);
        c = _mm_crc32_u64(c, w);
    }
    auto c32 = static_cast<uint32_t>(c);
    for (size_t i = words * 8; i < length; ++i)
        c32 = _mm_crc32_u8(c32, p[i]);
    return c32;
}

bool hasInstruction()
{
    static const bool has = __builtin_cpu_supports("sse4.2");
    return has;
}

uint32_t fastUpdate(uint32_t crc, const void* data, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(data);
    if (!hasInstruction())
        return crc32cTableUpdate(crc, p, length);
    // ISA-L takes a 32-bit length; feed it in blocks so that any size_t length is safe.
    constexpr size_t kBlock = size_t{1} << 30;
    while (length >= kFastPathBytes) {
        size_t n = length < kBlock ? length : kBlock;
        crc = crc32_iscsi(const_cast<uint8_t*>(p), static_cast<int>(n), crc);
        p += n;
        length -= n;
    }
    return wordForm(crc, p, length);
}
} // namespace

uint32_t crc32cTableUpdate(uint32_t crc, const void* data, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i)
        crc = kTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint32_t crc32cWordUpdate(uint32_t crc, const void* data, size_t length)
{
    if (!hasInstruction())
        return crc32cTableUpdate(crc, data, length);
    return wordForm(crc, static_cast<const uint8_t*>(data), length);
}

uint32_t crc32cUpdate(uint32_t crc, const void* data, size_t length)
{
    return fastUpdate(crc, data, length);
}

uint32_t crc32c(const void* data, uint32_t length)
{
    return fastUpdate(0xFFFFFFFFu, data, length);
}

uint32_t containerCrc32c(const uint8_t* container)
{
    const uint32_t length = sensor_container::Length(container);
    if (length < sensor_container::kTrailerSize)
        return 0xFFFFFFFFu;
    return crc32cTableUpdate(0xFFFFFFFFu, container, length - sensor_container::kTrailerSize);
}
