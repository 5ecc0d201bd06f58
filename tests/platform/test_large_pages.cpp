// Advice for large pages covers exactly the whole large pages inside the range it is given; zeroed
// memory from the system starts on a large page, advised, and untouched until its pages are populated.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "platform/LargePages.h"
#include "tests/support/MemoryMappings.h"

namespace {

constexpr uintptr_t kLarge = uintptr_t{2} << 20;

using testmaps::largePagesAdvised;

// An anonymous mapping with room for `pages` large pages after a large-page boundary.
class Mapping {
public:
    explicit Mapping(size_t pages) : size_((pages + 1) * kLarge)
    {
        base_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    ~Mapping()
    {
        if (base_ != MAP_FAILED)
            ::munmap(base_, size_);
    }
    bool ok() const { return base_ != MAP_FAILED; }
    // The first large-page boundary inside the mapping.
    uintptr_t aligned() const { return (reinterpret_cast<uintptr_t>(base_) + kLarge - 1) & ~(kLarge - 1); }

private:
    size_t size_;
    void* base_;
};

TEST(LargePages, AdviceCoversTheWholeLargePagesInsideTheRange)
{
    if (!testmaps::systemHasLargePages())
        GTEST_SKIP() << "this kernel has no transparent large pages";
    Mapping mapping(4);
    ASSERT_TRUE(mapping.ok());
    const uintptr_t a = mapping.aligned();
    // From 4 KiB before the second boundary to 4 KiB past the fourth: the second and third large
    // pages lie wholly inside, the partial ones at either end are left as they were.
    void* start = reinterpret_cast<void*>(a + kLarge - 4096);
    ASSERT_TRUE(platform::AdviseLargePages(start, 2 * kLarge + 8192));
    EXPECT_FALSE(largePagesAdvised(a + kLarge - 4096));
    EXPECT_TRUE(largePagesAdvised(a + kLarge));
    EXPECT_TRUE(largePagesAdvised(a + 3 * kLarge - 1));
    EXPECT_FALSE(largePagesAdvised(a + 3 * kLarge));
    // The advised pages stay ordinary memory.
    auto* bytes = static_cast<uint8_t*>(start);
    bytes[0] = 1;
    bytes[2 * kLarge + 8191] = 2;
    EXPECT_EQ(bytes[0] + bytes[2 * kLarge + 8191], 3);
}

TEST(LargePages, RangesWithoutAWholeLargePageAreRefused)
{
    Mapping mapping(2);
    ASSERT_TRUE(mapping.ok());
    const uintptr_t a = mapping.aligned();
    struct Case {
        const char* what;
        uintptr_t at;
        size_t bytes;
    };
    const Case cases[] = {
        {"one byte short of a large page", a, kLarge - 1},
        {"a large page's length across a boundary", a + 4096, kLarge},
        {"empty", a, 0},
        {"wrapping past the address space's end", a, SIZE_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(platform::AdviseLargePages(reinterpret_cast<void*>(c.at), c.bytes)) << c.what;
        EXPECT_FALSE(largePagesAdvised(a)) << c.what;
    }
    EXPECT_FALSE(platform::AdviseLargePages(nullptr, 4 * kLarge));
}

TEST(LargePages, ZeroedPagesStartOnALargePageAndStayUntouchedUntilPopulated)
{
    // A size that ends inside a large page and inside a small one.
    constexpr size_t kBytes = 3 * kLarge + 100;
    auto* bytes = static_cast<uint8_t*>(platform::MapZeroedPages(kBytes));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % kLarge, 0u);
    if (testmaps::systemHasLargePages()) {
        EXPECT_TRUE(largePagesAdvised(bytes));
        EXPECT_TRUE(largePagesAdvised(bytes + 3 * kLarge - 1));
    }
    EXPECT_EQ(testmaps::residentPages(bytes, kBytes).present, 0u) << "mapping touched the memory";

    ASSERT_TRUE(platform::PopulatePages(bytes, kBytes)) << "this kernel cannot populate pages";
    const testmaps::Residency populated = testmaps::residentPages(bytes, kBytes);
    EXPECT_EQ(populated.present, populated.pages);
    // Populated, yet still zero, and writable to the last byte.
    EXPECT_EQ(bytes[0] + bytes[kLarge] + bytes[kBytes - 1], 0);
    bytes[kBytes - 1] = 7;
    EXPECT_EQ(bytes[kBytes - 1], 7);
    platform::UnmapPages(bytes, kBytes);
}

TEST(LargePages, SmallAndImpossibleMappings)
{
    // Below a large page: plain zeroed pages, no alignment promised.
    auto* small = static_cast<uint8_t*>(platform::MapZeroedPages(100));
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small[0] + small[99], 0);
    small[99] = 1;
    platform::UnmapPages(small, 100);

    EXPECT_EQ(platform::MapZeroedPages(0), nullptr);
    EXPECT_EQ(platform::MapZeroedPages(SIZE_MAX), nullptr);
    EXPECT_EQ(platform::MapZeroedPages(size_t{1} << 62), nullptr) << "more than the system can give";
    EXPECT_FALSE(platform::PopulatePages(nullptr, 4096));
    EXPECT_FALSE(platform::PopulatePages(reinterpret_cast<void*>(kLarge), 0));
}

} // namespace
