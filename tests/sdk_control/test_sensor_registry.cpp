// ctest-labels: tsan
// The handle registry: look-ups, replacement while a call still holds the old wrapper, scans, and the
// per-sensor serialisation of calls through WithSensor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "sdk/control/SensorRegistry.h"
#include "sdk/stream/SDKError.h"
#include "tests/support/WaitFor.h"

using namespace std::chrono_literals;

namespace {

// Stands in for a sensor core: the wrapper's shared owner keeps it alive, which the weak pointer shows.
struct CoreToken {};

std::shared_ptr<KvorCore> coreOwning(const std::shared_ptr<CoreToken>& token)
{
    // Aliasing: owns the token, points at no core (these tests never look behind the pointer).
    return std::shared_ptr<KvorCore>(token, static_cast<KvorCore*>(nullptr));
}

SensorHandle_t* handleAt(int& object)
{
    return reinterpret_cast<SensorHandle_t*>(&object);
}

TEST(SensorRegistry, UnknownHandleAnswersMinusOneAndRunsNothing)
{
    SensorRegistry registry;
    int place = 0;
    bool ran = false;
    EXPECT_EQ(registry.WithSensor(handleAt(place),
                                  [&](SensorWrapper&) {
                                      ran = true;
                                      return 0;
                                  }),
              INVALID_HANDLE);
    EXPECT_FALSE(ran);
    EXPECT_EQ(registry.Get(handleAt(place)), nullptr);
    EXPECT_EQ(registry.WithSensor(nullptr, [](SensorWrapper&) { return 0; }), INVALID_HANDLE);
}

TEST(SensorRegistry, WithSensorRunsTheActionOnTheRegisteredWrapperAndReturnsItsResult)
{
    SensorRegistry registry;
    int place = 0;
    auto wrapper = std::make_shared<SensorWrapper>(nullptr);
    registry.Set(handleAt(place), wrapper);
    SensorWrapper* seen = nullptr;
    EXPECT_EQ(registry.WithSensor(handleAt(place),
                                  [&](SensorWrapper& w) {
                                      seen = &w;
                                      // The wrapper's mutex is held while the action runs.
                                      EXPECT_FALSE(w.mutex.try_lock());
                                      return -204;
                                  }),
              -204);
    EXPECT_EQ(seen, wrapper.get());
    EXPECT_TRUE(wrapper->mutex.try_lock());
    wrapper->mutex.unlock();
}

TEST(SensorRegistry, ReplacementLetsACallInProgressFinishWithTheOldWrapper)
{
    SensorRegistry registry;
    int place = 0;
    auto oldToken = std::make_shared<CoreToken>();
    std::weak_ptr<CoreToken> oldAlive = oldToken;
    auto oldWrapper = std::make_shared<SensorWrapper>(coreOwning(oldToken));
    SensorWrapper* oldAddress = oldWrapper.get();
    registry.Set(handleAt(place), std::move(oldWrapper));
    oldToken.reset();

    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread call([&] {
        registry.WithSensor(handleAt(place), [&](SensorWrapper& w) {
            EXPECT_EQ(&w, oldAddress);
            entered.set_value();
            released.wait();
            // Replaced meanwhile, yet the wrapper and its core are still here.
            EXPECT_FALSE(oldAlive.expired());
            EXPECT_NE(w.core.use_count(), 0);
            return 0;
        });
    });
    entered.get_future().wait();

    auto newWrapper = std::make_shared<SensorWrapper>(nullptr);
    registry.Set(handleAt(place), newWrapper); // the registry's mutex is free while the call runs
    EXPECT_EQ(registry.Get(handleAt(place)), newWrapper);
    EXPECT_FALSE(oldAlive.expired());
    // A call on the new wrapper does not wait for the one holding the old wrapper's mutex.
    EXPECT_EQ(registry.WithSensor(handleAt(place),
                                  [&](SensorWrapper& w) { return &w == newWrapper.get() ? 7 : -1; }),
              7);

    release.set_value();
    call.join();
    EXPECT_TRUE(oldAlive.expired()); // released with the last call that held it
    EXPECT_EQ(registry.Size(), 1u);
}

TEST(SensorRegistry, AnActionThatRemovesItsEntryKeepsItsWrapperUntilItEnds)
{
    SensorRegistry registry;
    int place = 0;
    auto token = std::make_shared<CoreToken>();
    std::weak_ptr<CoreToken> alive = token;
    registry.Set(handleAt(place), std::make_shared<SensorWrapper>(coreOwning(token)));
    token.reset();

    EXPECT_EQ(registry.WithSensor(handleAt(place),
                                  [&](SensorWrapper&) {
                                      EXPECT_TRUE(registry.Remove(handleAt(place)));
                                      EXPECT_FALSE(alive.expired());
                                      return 0;
                                  }),
              0);
    EXPECT_TRUE(alive.expired());
    EXPECT_EQ(registry.WithSensor(handleAt(place), [](SensorWrapper&) { return 0; }), INVALID_HANDLE);
    EXPECT_FALSE(registry.Remove(handleAt(place)));
}

TEST(SensorRegistry, FindIfOnAnEmptyRegistryCallsNoPredicate)
{
    SensorRegistry registry;
    bool called = false;
    EXPECT_EQ(registry.FindIf([&](SensorHandle_t*, const SensorRegistry::WrapperPointer&) {
        called = true;
        return true;
    }),
              nullptr);
    EXPECT_FALSE(called);
}

TEST(SensorRegistry, FindIfScansInAscendingHandleOrderAndStopsAtTheFirstMatch)
{
    SensorRegistry registry;
    int places[3] = {};
    std::vector<std::shared_ptr<SensorWrapper>> wrappers;
    for (int i = 2; i >= 0; --i) { // registered in descending order
        wrappers.push_back(std::make_shared<SensorWrapper>(nullptr));
        registry.Set(handleAt(places[i]), wrappers.back());
    }
    std::vector<SensorHandle_t*> visited;
    const auto found = registry.FindIf([&](SensorHandle_t* handle, const SensorRegistry::WrapperPointer&) {
        visited.push_back(handle);
        return handle != handleAt(places[0]);
    });
    ASSERT_EQ(visited.size(), 2u);
    EXPECT_LT(visited[0], visited[1]);
    EXPECT_EQ(found, registry.Get(visited[1]));
    EXPECT_EQ(registry.FindIf([](SensorHandle_t*, const SensorRegistry::WrapperPointer&) { return false; }),
              nullptr);
}

TEST(SensorRegistry, CallsOnOneSensorRunOneAtATimeAndSensorsRunInParallel)
{
    SensorRegistry registry;
    int placeA = 0, placeB = 0;
    registry.Set(handleAt(placeA), std::make_shared<SensorWrapper>(nullptr));
    registry.Set(handleAt(placeB), std::make_shared<SensorWrapper>(nullptr));

    std::atomic<int> insideA{0};
    std::atomic<bool> overlap{false};
    int unguarded = 0; // only touched under A's wrapper mutex: a data race here is a failure
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                registry.WithSensor(handleAt(placeA), [&](SensorWrapper&) {
                    if (insideA.fetch_add(1) != 0)
                        overlap = true;
                    ++unguarded;
                    insideA.fetch_sub(1);
                    return 0;
                });
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(unguarded, 800);

    // A call on A that waits for a call on B to start: only possible when B is not serialised behind A.
    std::promise<void> bStarted;
    auto bSeen = bStarted.get_future();
    std::atomic<bool> aInside{false};
    std::thread a([&] {
        registry.WithSensor(handleAt(placeA), [&](SensorWrapper&) {
            aInside = true;
            EXPECT_EQ(bSeen.wait_for(testwait::kDeadline), std::future_status::ready);
            return 0;
        });
    });
    EXPECT_WAIT_FOR(aInside.load(), "the call on A to begin");
    registry.WithSensor(handleAt(placeB), [&](SensorWrapper&) {
        bStarted.set_value();
        return 0;
    });
    a.join();
}

} // namespace
