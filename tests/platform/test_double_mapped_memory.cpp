#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "platform/DoubleMappedMemory.h"

namespace {
size_t residentPages(const uint8_t* base, size_t size)
{
    const size_t page = DoubleMappedMemory::Granularity();
    std::vector<unsigned char> v(size / page);
    if (mincore(const_cast<uint8_t*>(base), size, v.data()) != 0)
        return SIZE_MAX;
    size_t n = 0;
    for (unsigned char c : v)
        n += c & 1;
    return n;
}
} // namespace

TEST(DoubleMappedMemory, BothViewsShowTheSameBytes)
{
    const size_t page = DoubleMappedMemory::Granularity();
    DoubleMappedMemory m;
    ASSERT_TRUE(m.Create(4 * page));
    uint8_t* b = m.Base();
    b[0] = 0x11;
    b[4 * page - 1] = 0x22;
    EXPECT_EQ(b[4 * page], 0x11);
    EXPECT_EQ(b[8 * page - 1], 0x22);
    // A block written across the end through the second view lands at the start of the first.
    std::memset(b + 4 * page - 8, 0xAB, 16);
    EXPECT_EQ(b[7], 0xAB);
    EXPECT_EQ(b[8], 0x00);
    m.Release();
    EXPECT_FALSE(m.IsValid());
}

TEST(DoubleMappedMemory, RejectsSizesThatAreNotWholePages)
{
    DoubleMappedMemory m;
    EXPECT_FALSE(m.Create(0));
    EXPECT_FALSE(m.Create(DoubleMappedMemory::Granularity() + 1));
    EXPECT_FALSE(m.IsValid());
}

TEST(DoubleMappedMemory, DiscardGivesWholePagesBackAndKeepsPartialOnes)
{
    const size_t page = DoubleMappedMemory::Granularity();
    const size_t size = 64 * page;
    DoubleMappedMemory m;
    ASSERT_TRUE(m.Create(size));
    std::memset(m.Base(), 0x5A, size);
    EXPECT_EQ(residentPages(m.Base(), size), 64u);
    // [page/2, 10 page + page/2): pages 1..9 lie wholly inside, pages 0 and 10 only partly.
    ASSERT_TRUE(m.Discard(page / 2, 10 * page));
    EXPECT_EQ(residentPages(m.Base(), size), 64u - 9u);
    EXPECT_EQ(m.Base()[page / 2], 0x5A);
    EXPECT_EQ(m.Base()[page], 0x00);
    EXPECT_EQ(m.Base()[10 * page - 1], 0x00);
    EXPECT_EQ(m.Base()[10 * page], 0x5A);
    EXPECT_FALSE(m.Discard(size - page, 2 * page)); // outside the storage
}
