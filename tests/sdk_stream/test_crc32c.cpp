/*
 * Checks that the CRC-32C routines agree with fixed values, with each other and with ISA-L. The
 * table form serves as the reference for the word form, the one-shot call and the running form.
 * All of them return the raw register, starting from 0xFFFFFFFF with no final inversion, which is
 * why one result can be passed straight on as the next start value.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "sdk/stream/Crc32c.h"

TEST(Crc32c, KnownValues)
{
    // The usual published check value for these digits, 0xE3069283, is the bitwise inverse of this
    // one.
    EXPECT_EQ(crc32c("123456789", 9), 0x1CF96D7Cu);
    EXPECT_EQ(crc32c("abc", 3), 0xC9B4C048u);
    EXPECT_EQ(crc32c(nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(crc32cTableUpdate(0xFFFFFFFFu, "123456789", 9), 0x1CF96D7Cu);
    EXPECT_EQ(crc32cWordUpdate(0xFFFFFFFFu, "123456789", 9), 0x1CF96D7Cu);
}

TEST(Crc32c, RunningFormEqualsOneShot)
{
    const char* text = "123456789";
    EXPECT_EQ(crc32cUpdate(crc32c(text, 4), text + 4, 5), crc32c(text, 9));
}

#include <random>
#include <vector>

#include <isa-l/crc.h>

TEST(Crc32c, WordFormEqualsTableFormForEveryLengthAndOffset)
{
    std::mt19937 rng(1234);
    // The 64 spare bytes leave room for the largest offset, 63, at the full length of 4096.
    std::vector<uint8_t> data(4096 + 64);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    for (size_t length = 0; length <= 4096; ++length) {
        const size_t offset = rng() % 64;
        const uint8_t* p = data.data() + offset;
        const uint32_t table = crc32cTableUpdate(0xFFFFFFFFu, p, length);
        ASSERT_EQ(crc32cWordUpdate(0xFFFFFFFFu, p, length), table)
            << "length " << length << " offset " << offset;
        ASSERT_EQ(crc32c(p, static_cast<uint32_t>(length)), table)
            << "length " << length << " offset " << offset;
    }
}

TEST(Crc32c, FastPathForLargeBuffersGivesTheSameRegister)
{
    std::mt19937 rng(99);
    // The odd 13 bytes leave a tail after any power-of-two block size.
    std::vector<uint8_t> data((1u << 20) + 13);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    const uint32_t table = crc32cTableUpdate(0xFFFFFFFFu, data.data(), data.size());
    EXPECT_EQ(crc32c(data.data(), static_cast<uint32_t>(data.size())), table);
    EXPECT_EQ(crc32_iscsi(data.data(), static_cast<int>(data.size()), 0xFFFFFFFFu), table);
    // Split at odd places across the fast-path threshold, the running form still agrees.
    uint32_t running = 0xFFFFFFFFu;
    size_t at = 0;
    for (size_t piece : {size_t{7}, size_t{255}, size_t{256}, size_t{257}, size_t{1023}, size_t{1024},
                         size_t{1025}, size_t{300000}}) {
        running = crc32cUpdate(running, data.data() + at, piece);
        at += piece;
    }
    // The pieces above add up to 303847 bytes; this takes the remaining 744742.
    running = crc32cUpdate(running, data.data() + at, data.size() - at);
    EXPECT_EQ(running, table);
}

TEST(Crc32c, ContainerChecksumCoversAllButTheTrailer)
{
    // id, length 12, no content, trailer
    uint8_t container[12] = {0xFF, 0xFF, 0x10, 0x04, 12, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(containerCrc32c(container), crc32c(container, 8));
    // The last four bytes are zero-initialised and act as the trailer, so 20 - 4 = 16 bytes are
    // covered.
    uint8_t longer[20] = {0xFF, 0xFF, 0x10, 0x04, 20, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(containerCrc32c(longer), crc32c(longer, 16));
    EXPECT_NE(containerCrc32c(longer), crc32c(longer, 12));
    // A length that cannot hold a trailer checks nothing rather than reading before the container.
    uint8_t tooShort[8] = {0, 0, 0, 0, 3, 0, 0, 0};
    // With length 3, subtracting the trailer's 4 unsigned would wrap around; the untouched start
    // value comes back instead.
    EXPECT_EQ(containerCrc32c(tooShort), 0xFFFFFFFFu);
}
