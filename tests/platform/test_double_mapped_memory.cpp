#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <utility>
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
    ASSERT_EQ(m.Create(4 * page), 0);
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
    EXPECT_EQ(m.Create(0), platform::kErrorInvalidArgument);
    EXPECT_EQ(m.Create(DoubleMappedMemory::Granularity() + 1), platform::kErrorInvalidArgument);
    EXPECT_FALSE(m.IsValid());
}

TEST(DoubleMappedMemory, DiscardGivesWholePagesBackAndKeepsPartialOnes)
{
    const size_t page = DoubleMappedMemory::Granularity();
    const size_t size = 64 * page;
    DoubleMappedMemory m;
    ASSERT_EQ(m.Create(size), 0);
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

TEST(DoubleMappedMemory, ExchangedBlocksTradeContentsInBothViews)
{
    const size_t page = DoubleMappedMemory::Granularity();
    const size_t block = 4 * page;
    const size_t blocks = 6;
    DoubleMappedMemory m;
    ASSERT_EQ(m.Create(blocks * block), 0);
    EXPECT_FALSE(m.EnableExchange(5 * page)); // does not divide the storage
    EXPECT_FALSE(m.EnableExchange(page + 1));
    ASSERT_TRUE(m.EnableExchange(block));
    EXPECT_FALSE(m.EnableExchange(2 * block)); // the split cannot change once made
    EXPECT_EQ(m.ExchangeBlockSize(), block);

    uint8_t* b = m.Base();
    const size_t size = m.Size();
    // Block k is filled with k + 1; `owner[k]` tracks whose bytes ring block k shows.
    std::vector<size_t> owner(blocks);
    for (size_t k = 0; k < blocks; ++k) {
        std::memset(b + k * block, static_cast<int>(k + 1), block);
        owner[k] = k;
    }
    const std::pair<size_t, size_t> swaps[] = {{0, 5}, {5, 2}, {1, 1}, {3, 0}, {2, 4}, {4, 5}, {0, 1}};
    for (auto [x, y] : swaps) {
        ASSERT_TRUE(m.Exchange(x, y));
        std::swap(owner[x], owner[y]);
        for (size_t k = 0; k < blocks; ++k) {
            const uint8_t want = static_cast<uint8_t>(owner[k] + 1);
            for (size_t at : {size_t{0}, block / 2, block - 1}) {
                ASSERT_EQ(b[k * block + at], want) << "block " << k;
                ASSERT_EQ(b[size + k * block + at], want) << "second view, block " << k;
            }
        }
    }
    // A write through either view after the exchanges shows in the other, also across the end.
    std::memset(b + size - 8, 0xEE, 16);
    EXPECT_EQ(b[size + size - 1], 0xEE);
    EXPECT_EQ(b[7], 0xEE);
    EXPECT_EQ(b[8], static_cast<uint8_t>(owner[0] + 1));
    EXPECT_FALSE(m.Exchange(0, blocks)); // outside the storage

    // Discard frees the pages a block shows now, wherever they came from, and nothing else.
    ASSERT_TRUE(m.Discard(2 * block, block));
    EXPECT_EQ(residentPages(b + 2 * block, block), 0u);
    EXPECT_EQ(b[2 * block], 0);
    EXPECT_EQ(b[size + 2 * block + 5], 0);
    for (size_t k : {size_t{1}, size_t{3}, size_t{4}}) {
        EXPECT_EQ(residentPages(b + k * block, block), block / page) << "block " << k;
        EXPECT_EQ(b[k * block + 1], static_cast<uint8_t>(owner[k] + 1)) << "block " << k;
    }
}

TEST(DoubleMappedMemory, ExchangeMovesPresentPagesWithoutNewOnes)
{
    const size_t block = size_t{2} << 20;
    DoubleMappedMemory m;
    ASSERT_EQ(m.Create(4 * block), 0);
    ASSERT_TRUE(m.EnableExchange(block));
    std::memset(m.Base(), 0x3C, block);
    ASSERT_EQ(residentPages(m.Base(), 4 * block), block / DoubleMappedMemory::Granularity());
    // The pages of block 0 now serve block 3: the storage as a whole holds no more than before.
    ASSERT_TRUE(m.Exchange(0, 3));
    EXPECT_EQ(residentPages(m.Base(), 4 * block), block / DoubleMappedMemory::Granularity());
    EXPECT_EQ(residentPages(m.Base() + 3 * block, block), block / DoubleMappedMemory::Granularity());
    EXPECT_EQ(m.Base()[3 * block + block - 1], 0x3C);
    EXPECT_EQ(m.Base()[0], 0);
}
