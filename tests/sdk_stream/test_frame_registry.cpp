// ctest-labels: tsan
// The registry of frames held by callers: entries by handle, shared ownership of the scans, and
// concurrent use from several threads.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sdk/stream/FrameRegistry.h"

namespace {

// Makes a scan with a zeroed 56-byte container and the id at byte 16, where GetId finds it. data
// is a plain pointer into rawContainer, so it holds only as long as that buffer lives and is not
// resized.
std::shared_ptr<GenDCScan> makeScan(uint64_t id)
{
    auto scan = std::make_shared<GenDCScan>();
    scan->rawContainer = std::make_shared<ContainerBytes>(56, 0);
    std::memcpy(scan->rawContainer->data() + 16, &id, 8);
    scan->data = scan->rawContainer->data();
    return scan;
}

FrameHandle_t* handleOf(const std::shared_ptr<GenDCScan>& scan)
{
    // The handle is the scan's address and owns nothing, so it is unique only among scans alive at
    // the same time.
    return FrameRegistry::HandleOf(scan.get());
}

TEST(FrameRegistry, SetGetRemoveAndCount)
{
    FrameRegistry registry;
    auto a = makeScan(1);
    auto b = makeScan(2);
    EXPECT_EQ(registry.Count(), 0u);
    EXPECT_FALSE(registry.Get(handleOf(a)).has_value());

    registry.Set(handleOf(a), a);
    registry.Set(handleOf(b), b);
    EXPECT_EQ(registry.Count(), 2u);
    auto got = registry.Get(handleOf(b));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->get(), b.get());
    EXPECT_EQ((*got)->GetId(), 2u);
    // The handle is the scan's address.
    EXPECT_EQ(reinterpret_cast<void*>(handleOf(a)), static_cast<void*>(a.get()));

    EXPECT_TRUE(registry.Remove(handleOf(a)));
    // A second release of the same handle reports false and leaves the other entry alone.
    EXPECT_FALSE(registry.Remove(handleOf(a)));
    EXPECT_FALSE(registry.Get(handleOf(a)).has_value());
    EXPECT_EQ(registry.Count(), 1u);
    EXPECT_TRUE(registry.Get(handleOf(b)).has_value());

    // An address that was never handed out is refused, not dereferenced.
    int unrelated = 0;
    EXPECT_FALSE(registry.Get(reinterpret_cast<FrameHandle_t*>(&unrelated)).has_value());
    EXPECT_FALSE(registry.Remove(reinterpret_cast<FrameHandle_t*>(&unrelated)));
    EXPECT_FALSE(registry.Remove(nullptr));
}

TEST(FrameRegistry, SetOfRegisteredHandleReplacesTheScan)
{
    FrameRegistry registry;
    auto a = makeScan(1);
    auto other = makeScan(9);
    std::weak_ptr<GenDCScan> otherAlive = other;
    // Stores a different scan under a's handle; the registry does not require the two to match.
    registry.Set(handleOf(a), other);
    // Leaves the registry as the one owner, so the expiry checked below can come only from the
    // replacement.
    other.reset();
    registry.Set(handleOf(a), a);
    EXPECT_EQ(registry.Count(), 1u);
    EXPECT_EQ(registry.Get(handleOf(a))->get(), a.get());
    EXPECT_TRUE(otherAlive.expired()) << "the replaced scan must be released";
}

TEST(FrameRegistry, KeepsScansAliveWhileAnyHolderHasThem)
{
    FrameRegistry registry;
    auto scan = makeScan(5);
    // Taken before the move below, after which scan is null and could no longer give its address.
    FrameHandle_t* handle = handleOf(scan);
    std::weak_ptr<GenDCScan> alive = scan;
    std::weak_ptr<ContainerBytes> bytesAlive = scan->rawContainer;
    registry.Set(handle, std::move(scan));
    EXPECT_FALSE(alive.expired()) << "the registry alone keeps the scan";

    // An accessor's copy keeps the scan readable after another thread released the handle.
    auto copy = registry.Get(handle);
    ASSERT_TRUE(copy.has_value());
    EXPECT_TRUE(registry.Remove(handle));
    EXPECT_FALSE(alive.expired());
    EXPECT_EQ((*copy)->GetId(), 5u);
    // The registry entry is already gone, so this drops the last reference and the container is
    // freed with the scan.
    copy.reset();
    EXPECT_TRUE(alive.expired());
    EXPECT_TRUE(bytesAlive.expired()) << "the container goes with the last reference";
}

TEST(FrameRegistry, DestroyingTheRegistryReleasesItsScans)
{
    std::weak_ptr<GenDCScan> alive;
    {
        FrameRegistry registry;
        auto scan = makeScan(3);
        alive = scan;
        // At the end of the block scan is destroyed before registry, being declared later, so the
        // registry gives up the last reference.
        registry.Set(handleOf(scan), scan);
    }
    EXPECT_TRUE(alive.expired());
}

TEST(FrameRegistry, InstanceIsOneProcessWideRegistry)
{
    EXPECT_EQ(&FrameRegistry::Instance(), &FrameRegistry::Instance());
}

TEST(FrameRegistry, ConcurrentHoldersSeeConsistentEntries)
{
    FrameRegistry registry;
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto scan = makeScan(static_cast<uint64_t>(t) * kRounds + i);
                FrameHandle_t* h = handleOf(scan);
                registry.Set(h, scan);
                auto got = registry.Get(h);
                if (!got || got->get() != scan.get())
                    ++failures;
                // A thread has at most one scan registered at a time, so four threads never make
                // more than four entries.
                if (registry.Count() > kThreads)
                    ++failures;
                // The second Remove must fail: scan still holds the object, so no other thread can
                // have been given the same address and registered it meanwhile. Failures are
                // counted in an atomic and checked after the joins.
                if (!registry.Remove(h) || registry.Remove(h))
                    ++failures;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(registry.Count(), 0u);
}

} // namespace
