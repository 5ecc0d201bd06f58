// Fixed-order loads and stores give the wire's bytes, at any alignment, for every width and kind of
// number the formats carry.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ByteOrder.h"

namespace {

// The bytes 0x01 0x02 ... 0x08 at `misalign` among other bytes, so that the loads meet every alignment.
std::vector<uint8_t> SequenceAt(size_t misalign)
{
    // The filler 0xEE doesn't occur in the sequence, so a load that strays outside it gives a
    // wrong value. Eight filler bytes follow the sequence.
    std::vector<uint8_t> bytes(misalign + 16, 0xEE);
    for (size_t i = 0; i < 8; ++i)
        bytes[misalign + i] = static_cast<uint8_t>(i + 1);
    return bytes;
}

TEST(ByteOrder, LoadsReadTheFirstByteAsTheLeastOrMostSignificant)
{
    // Eight consecutive offsets meet each alignment of an 8-byte load, wherever the vector's
    // buffer starts.
    for (size_t misalign = 0; misalign < 8; ++misalign) {
        SCOPED_TRACE(misalign);
        const std::vector<uint8_t> bytes = SequenceAt(misalign);
        const uint8_t* p = bytes.data() + misalign;
        // The bytes 01 02 read little-endian give 0x01 + 0x02 * 256 = 0x0201; read big-endian they
        // give 0x0102.
        EXPECT_EQ(platform::LoadLE16(p), 0x0201u);
        EXPECT_EQ(platform::LoadLE32(p), 0x04030201u);
        EXPECT_EQ(platform::LoadLE64(p), 0x0807060504030201ull);
        EXPECT_EQ(platform::LoadBE16(p), 0x0102u);
        EXPECT_EQ(platform::LoadLE<int16_t>(p), 0x0201);
    }
}

TEST(ByteOrder, StoresWriteExactlyTheirWidthAndReadBack)
{
    struct Case {
        const char* name;
        // Lambdas without captures convert to this plain pointer type, which lets one table hold
        // stores of different widths and types.
        void (*store)(uint8_t*);
        std::vector<uint8_t> expected;
    };
    // Expected bytes stand in memory order. The double 1.0 is 0x3FF0000000000000, so six zero
    // bytes come first, then 0xF0 and 0x3F.
    const Case cases[] = {
        {"LE16", [](uint8_t* p) { platform::StoreLE16(p, 0xA1B2); }, {0xB2, 0xA1}},
        {"LE32", [](uint8_t* p) { platform::StoreLE32(p, 0x43444E47); }, {'G', 'N', 'D', 'C'}},
        {"LE64", [](uint8_t* p) { platform::StoreLE64(p, 0x0102030405060708ull); }, {8, 7, 6, 5, 4, 3, 2, 1}},
        {"BE16", [](uint8_t* p) { platform::StoreBE16(p, 0xA1B2); }, {0xA1, 0xB2}},
        {"LE int64 -1",
         [](uint8_t* p) { platform::StoreLE<int64_t>(p, -2); },
         {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"LE double 1.0", [](uint8_t* p) { platform::StoreLE(p, 1.0); }, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {"LE float -2.0", [](uint8_t* p) { platform::StoreLE(p, -2.0f); }, {0, 0, 0, 0xC0}},
    };
    for (const Case& c : cases) {
        for (size_t misalign = 0; misalign < 8; ++misalign) {
            SCOPED_TRACE(std::string(c.name) + " at +" + std::to_string(misalign));
            // Two filler bytes follow the field and `misalign` bytes precede it, so a write in
            // front of the field can show only from +1 on.
            std::vector<uint8_t> bytes(misalign + c.expected.size() + 2, 0xEE);
            c.store(bytes.data() + misalign);
            std::vector<uint8_t> expected(bytes.size(), 0xEE);
            std::memcpy(expected.data() + misalign, c.expected.data(), c.expected.size());
            EXPECT_EQ(bytes, expected); // nothing before or after the field is touched
        }
    }
    // The array starts uninitialized, so each load may read only bytes that a store has already
    // filled.
    uint8_t field[8];
    platform::StoreLE(field, 3.25);
    EXPECT_EQ(platform::LoadLE<double>(field), 3.25);
    // INT64_MIN has only its top bit set, so the round trip fails if the sign bit is lost.
    platform::StoreLE<int64_t>(field, INT64_MIN);
    EXPECT_EQ(platform::LoadLE<int64_t>(field), INT64_MIN);
    // The two bytes differ, so a store and load that disagree on order would give 0x0180.
    platform::StoreBE16(field + 1, 0x8001);
    EXPECT_EQ(platform::LoadBE16(field + 1), 0x8001u);
}

} // namespace
