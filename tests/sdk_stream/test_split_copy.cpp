// ctest-labels: tsan
// Large copies shared with a helper thread: every byte lands where it belongs whichever thread copies
// it, the helper takes pieces of large copies while it runs and none of small ones, and no copy is lost
// or left waiting when several callers copy at once or the helper stops in the middle.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sdk/stream/SplitCopy.h"
#include "tests/support/WaitFor.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kPiece = SplitCopy::kPieceBytes;
constexpr size_t kShared = SplitCopy::kLeastSharedBytes;
constexpr size_t kGuard = 64;

// Bytes that differ within every piece and from piece to piece, so a piece copied to the wrong place
// or twice over another shows.
Bytes pattern(size_t n, uint32_t seed)
{
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = static_cast<uint8_t>(x);
    }
    return b;
}

// Copies `size` bytes from `offset` into a buffer with guard bytes on both sides; true when the copy is
// exact and nothing outside it was written.
::testing::AssertionResult copiesExactly(SplitCopy& copier, const Bytes& from, size_t offset, size_t size)
{
    Bytes to(size + 2 * kGuard, 0xA5);
    copier.Copy(to.data() + kGuard, from.data() + offset, size);
    if (std::memcmp(to.data() + kGuard, from.data() + offset, size) != 0) {
        const auto diff = std::mismatch(to.begin() + kGuard, to.end() - kGuard, from.begin() + offset);
        return ::testing::AssertionFailure()
               << "first wrong byte at " << (diff.first - to.begin() - static_cast<long>(kGuard)) << " of "
               << size;
    }
    const auto outside = [](uint8_t b) { return b != 0xA5; };
    if (std::any_of(to.begin(), to.begin() + kGuard, outside) ||
        std::any_of(to.end() - kGuard, to.end(), outside))
        return ::testing::AssertionFailure() << "a byte outside the copy of " << size << " was written";
    return ::testing::AssertionSuccess();
}

struct CopyCase {
    const char* name;
    size_t size;
    size_t offset; // into the source, so that unaligned starts are copied too
};

const CopyCase kCases[] = {
    {"nothing", 0, 0},
    {"one byte", 1, 3},
    {"a byte short of a shared copy", kShared - 1, 1},
    {"the least shared copy", kShared, 0},
    {"a shared copy ending in a short piece", kShared + kPiece + 13, 7},
    {"a 1280 x 1024 scan", 20'972'120, 0},
};

enum class Helper { NeverStarted, Running, Stopped };

} // namespace

TEST(SplitCopy, EveryByteLandsInPlaceWhetherTheHelperRunsHasStoppedOrNeverStarted)
{
    const Bytes from = pattern(20'972'120 + 64, 1);
    for (const Helper state : {Helper::NeverStarted, Helper::Running, Helper::Stopped}) {
        SplitCopy copier;
        if (state != Helper::NeverStarted) {
            ASSERT_TRUE(copier.Start());
        }
        if (state == Helper::Stopped)
            copier.Stop();
        for (const CopyCase& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + ", helper " + std::to_string(static_cast<int>(state)));
            EXPECT_TRUE(copiesExactly(copier, from, c.offset, c.size));
        }
        if (state != Helper::Running) {
            EXPECT_EQ(copier.HelperPieces(), 0u) << "a helper that does not run copied";
        }
    }
}

TEST(SplitCopy, TheHelperTakesPiecesOfLargeCopiesAndNoneOfSmallOnes)
{
    SplitCopy copier;
    ASSERT_TRUE(copier.Start());
    const Bytes from = pattern(kShared + 4 * kPiece, 2);
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(copiesExactly(copier, from, 0, kShared - 1));
    EXPECT_EQ(copier.HelperPieces(), 0u) << "the helper was woken for copies too small to share";

    // Whether the helper wakes in time for one copy is the scheduler's to say; over repeated copies it
    // does.  Every copy must be exact either way.
    int wrong = 0;
    const auto copyAndLook = [&] {
        if (!copiesExactly(copier, from, 0, from.size()))
            ++wrong;
        return copier.HelperPieces() > 0;
    };
    EXPECT_WAIT_FOR(copyAndLook(), "the helper to take a piece");
    EXPECT_EQ(wrong, 0);
}

TEST(SplitCopy, CopiesFromSeveralThreadsAtOnceEachLandWhole)
{
    SplitCopy copier;
    ASSERT_TRUE(copier.Start());
    constexpr int kThreads = 4;
    constexpr int kCopies = 12;
    std::vector<Bytes> sources;
    for (int t = 0; t < kThreads; ++t)
        sources.push_back(pattern(kShared + static_cast<size_t>(t) * (kPiece + 5), 10 + t));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCopies; ++i)
                if (!copiesExactly(copier, sources[t], 0, sources[t].size()))
                    wrong.fetch_add(1);
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(SplitCopy, StartsAndStopsWhileCopiesRunLoseNoByteAndHangNothing)
{
    SplitCopy copier;
    ASSERT_TRUE(copier.Start());
    const Bytes from = pattern(3 * kShared + 17, 3);
    std::atomic<bool> done{false};
    std::atomic<int> copies{0}, wrong{0};
    std::thread caller([&] {
        while (!done.load()) {
            if (!copiesExactly(copier, from, 0, from.size()))
                wrong.fetch_add(1);
            copies.fetch_add(1);
        }
    });
    for (int round = 0; round < 20; ++round) {
        const int before = copies.load();
        // Each stop and start falls while the caller copies, so some land inside a shared copy.
        ASSERT_WAIT_FOR(copies.load() > before, "a copy between two stops");
        copier.Stop();
        EXPECT_TRUE(copier.Start());
    }
    done.store(true);
    caller.join();
    copier.Stop();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(copiesExactly(copier, from, 0, from.size())) << "a copy after the last stop";
}
