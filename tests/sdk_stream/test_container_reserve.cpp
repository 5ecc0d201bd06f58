// ctest-labels: tsan
// The reserve that keeps an ended stream's containers for the next stream: what it keeps and hands on,
// when it lets them go and ends its thread, and callers of every kind at once.

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/stream/ContainerReserve.h"
#include "tests/support/MemoryMappings.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace std::chrono_literals;

// Threads of the process that carry the reserve thread's name.
size_t reserveThreads()
{
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            n += name == ContainerReserve::kThreadName;
        }
        closedir(dir);
    }
    return n;
}

ContainerReserve::Container containerOf(size_t capacity)
{
    ContainerReserve::Container container(new ContainerBytes());
    container->reserve(capacity);
    return container;
}

// A container is a mapping of its own on a large-page boundary, whatever the C library would have made
// of a block that size (glibc serves one from its heap once it has freed a larger one, which the test
// frees first), and whoever frees it (the reserve after its hold, a stream letting a backlog's spares
// go) gives every page back: nothing of it stays mapped.
TEST(ContainerReserve, AContainerIsAMappingOfItsOwnWhateverWasAllocatedBefore)
{
    constexpr size_t kBytes = size_t{24} << 20;
    auto* larger = static_cast<volatile uint8_t*>(std::malloc(kBytes + (size_t{2} << 20)));
    ASSERT_NE(larger, nullptr);
    larger[0] = 1;
    std::free(const_cast<uint8_t*>(larger));

    ContainerReserve::Container container = containerOf(kBytes);
    std::memset(container->data(), 0x5A, kBytes);
    const uint8_t* at = container->data();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % (uintptr_t{2} << 20), 0u) << "not on a large-page boundary";
    const testmaps::Residency before = testmaps::residentPages(at, kBytes);
    ASSERT_EQ(before.present, before.pages);
    container.reset();
    // mincore refuses a range that is no longer mapped: this test's thread is the only one that maps.
    const testmaps::Residency after = testmaps::residentPages(at, kBytes);
    EXPECT_EQ(after.pages, 0u) << after.present << " of its pages still present";
}

// Kept only once a stream has opened it; the latest ones when more come than it keeps; handed on the
// latest fitting one first, those too small for the size asked freed on the way.
TEST(ContainerReserve, KeepsTheLatestOfAnEndedStreamsContainersAndHandsOnThoseThatFit)
{
    ContainerReserve reserve(1h);
    reserve.Offer(containerOf(100));
    EXPECT_EQ(reserve.Kept(), 0u) << "kept before any stream ended";

    ASSERT_TRUE(reserve.Open());
    EXPECT_TRUE(reserve.ThreadActive());
    std::vector<const uint8_t*> memory;
    for (size_t capacity : {1000, 2000, 3000, 4000}) {
        ContainerReserve::Container container = containerOf(capacity);
        memory.push_back(container->data());
        reserve.Offer(std::move(container));
    }
    static_assert(ContainerReserve::kMostKept == 3);
    EXPECT_EQ(reserve.Kept(), 3u);

    // 4000 and 3000 fit 2500, 4000 came last; 2000 is too small for it and goes.
    ContainerReserve::Container taken = reserve.Take(2500);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->data(), memory[3]);
    EXPECT_EQ(reserve.Kept(), 1u);
    taken = reserve.Take(2500);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->data(), memory[2]);
    EXPECT_FALSE(reserve.Take(1)) << "the first one offered was not the one let go when full";
    EXPECT_EQ(reserve.Taken(), 2u);

    reserve.Offer(containerOf(1000));
    EXPECT_FALSE(reserve.Take(5000));
    EXPECT_EQ(reserve.Kept(), 0u) << "a container too small for the size asked stayed";
}

// What no stream takes goes once the hold time has passed, and the thread then ends; the next stream
// that ends starts it again.  Closed, the reserve keeps nothing and no thread.
TEST(ContainerReserve, LetsGoWhatNoStreamTookAndEndsItsThread)
{
    ContainerReserve reserve(50ms);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(reserve.Open()) << round;
        reserve.Offer(containerOf(1000));
        reserve.Offer(containerOf(1000));
        ASSERT_WAIT_FOR(reserve.Kept() == 0 && !reserve.ThreadActive() && reserveThreads() == 0,
                        "the containers to go and the thread to end; " << reserve.Kept() << " kept, "
                                                                       << reserveThreads() << " threads");
        reserve.Offer(containerOf(1000));
        EXPECT_EQ(reserve.Kept(), 0u) << "kept with no thread to free it, round " << round;
    }

    ASSERT_TRUE(reserve.Open());
    reserve.Offer(containerOf(1000));
    reserve.Close();
    EXPECT_EQ(reserve.Kept(), 0u);
    EXPECT_FALSE(reserve.ThreadActive());
    EXPECT_FALSE(reserve.Open());
    reserve.Offer(containerOf(1000));
    EXPECT_EQ(reserve.Kept(), 0u) << "kept after the close";
}

// The thread carries its name, so that tools (and tests that count the library's threads) tell it apart.
TEST(ContainerReserve, ItsThreadCarriesItsName)
{
    ContainerReserve reserve(1h);
    ASSERT_TRUE(reserve.Open());
    ASSERT_WAIT_FOR(reserveThreads() == 1, "the thread named " << ContainerReserve::kThreadName);
    reserve.Close();
    // Joined; the system may list the ended thread a moment longer.
    ASSERT_WAIT_FOR(reserveThreads() == 0, "the thread to leave the process's list");
}

// A hold of 0 keeps nothing: what was kept goes and the thread has ended when the call returns.
TEST(ContainerReserve, AHoldOfNothingEndsTheThreadAtOnce)
{
    ContainerReserve reserve(1h);
    ASSERT_TRUE(reserve.Open());
    reserve.Offer(containerOf(1000));
    reserve.SetHold(0ms);
    EXPECT_EQ(reserve.Kept(), 0u);
    EXPECT_FALSE(reserve.ThreadActive());
    EXPECT_FALSE(reserve.Open());
    reserve.SetHold(1h);
    EXPECT_TRUE(reserve.Open());
}

// Streams ending, starting and giving frames back on many threads at once, with a hold so short that
// the thread comes and goes throughout: never more kept than the most, nothing lost or freed twice
// (the sanitizers watch), and in the end nothing kept and no thread.
TEST(ContainerReserve, StreamsEndingAndStartingAtOnceKeepItsBounds)
{
    ContainerReserve reserve(2ms);
    std::atomic<bool> overfull{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&reserve, &overfull, t] {
            for (int i = 0; i < 2000; ++i) {
                switch ((i + t) % 4) {
                case 0:
                    reserve.Open();
                    break;
                case 1:
                case 2:
                    reserve.Offer(containerOf(64 + static_cast<size_t>(i % 3) * 64));
                    break;
                default:
                    if (ContainerReserve::Container taken = reserve.Take(128)) {
                        EXPECT_GE(taken->capacity(), 128u);
                    }
                }
                if (reserve.Kept() > ContainerReserve::kMostKept)
                    overfull = true;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(overfull.load());
    ASSERT_WAIT_FOR(reserve.Kept() == 0 && !reserve.ThreadActive(),
                    "the containers to go and the thread to end; " << reserve.Kept() << " kept");
}

} // namespace
