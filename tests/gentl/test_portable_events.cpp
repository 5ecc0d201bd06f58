// ctest-labels: tsan
// The portable wait events the library exports for its users: manual and auto reset, time-outs, and
// sets racing waits on other threads.  Every wait in a threaded case has a generous limit, so a lost
// wake-up fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vezer_izov/api/PortableEvents.h"

namespace {

constexpr uint64_t kGenerousMs = 20000;

// Owns one event for the length of a test.
struct Event {
    Event(bool manualReset, bool initialState) : event(CreateEvent(manualReset, initialState)) {}
    ~Event() { EXPECT_EQ(DestroyEvent(event), 0); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    PortableEvent* event;
};

// A script of steps on one thread: 'S' set, 'R' reset, '1' a zero-time wait that finds the event set,
// '0' one that finds it clear.
struct ResetCase {
    const char* name;
    bool manualReset;
    bool initialState;
    const char* script;
};

TEST(PortableEvents, ManualAndAutoReset)
{
    const ResetCase cases[] = {
        {"auto, made set: the first wait takes it", false, true, "10"},
        {"auto, made clear", false, false, "0S10"},
        {"auto, two sets are one", false, false, "SS10"},
        {"auto, reset before the wait", false, false, "SR0"},
        {"manual, made set: stays set", true, true, "111R0"},
        {"manual, made clear", true, false, "0S11R00"},
        {"manual, set again after a reset", true, false, "SR0S1"},
    };
    for (const ResetCase& c : cases) {
        Event e(c.manualReset, c.initialState);
        ASSERT_NE(e.event, nullptr);
        for (const char* step = c.script; *step != '\0'; ++step) {
            const std::string where = std::string(c.name) + ", step " + std::to_string(step - c.script);
            switch (*step) {
            case 'S':
                EXPECT_EQ(SetEvent(e.event), 0) << where;
                break;
            case 'R':
                EXPECT_EQ(ResetEvent(e.event), 0) << where;
                break;
            default:
                EXPECT_EQ(WaitForEvent(e.event, 0), *step == '1' ? 0 : ETIMEDOUT) << where;
            }
        }
    }
}

TEST(PortableEvents, NullEventIsRefused)
{
    EXPECT_EQ(DestroyEvent(nullptr), EINVAL);
    EXPECT_EQ(WaitForEvent(nullptr, 0), EINVAL);
    EXPECT_EQ(SetEvent(nullptr), EINVAL);
    EXPECT_EQ(ResetEvent(nullptr), EINVAL);
}

TEST(PortableEvents, WaitOnAClearEventTimesOutAfterItsTime)
{
    for (const bool manual : {false, true}) {
        Event e(manual, false);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(WaitForEvent(e.event, 30), ETIMEDOUT) << manual;
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30)) << manual;
        // A time-out takes nothing: a set afterwards is seen by the next wait.
        EXPECT_EQ(SetEvent(e.event), 0);
        EXPECT_EQ(WaitForEvent(e.event, 30), 0) << manual;
    }
}

TEST(PortableEvents, SetEventIsTakenByAWaitOnAnotherThread)
{
    // Each round the waiter may be asleep in the wait or not yet in it when the set comes; both orders
    // must end with the wait taking the event (an auto-reset event is then clear again).
    constexpr int kRounds = 2000;
    Event work(false, false);
    Event done(false, false);
    std::atomic<int> failures{0};
    std::atomic<bool> quit{false};
    std::thread waiter([&] {
        for (int i = 0; i < kRounds && !quit; ++i) {
            if (WaitForEvent(work.event, kGenerousMs) != 0)
                ++failures;
            SetEvent(done.event);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(SetEvent(work.event), 0);
        if (WaitForEvent(done.event, kGenerousMs) != 0) {
            ADD_FAILURE() << "round " << i << ": the waiter never answered";
            quit = true;
            SetEvent(work.event);
            break;
        }
    }
    waiter.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(WaitForEvent(work.event, 0), ETIMEDOUT);
}

TEST(PortableEvents, InfiniteWaitEndsWithTheSet)
{
    Event e(false, false);
    Event started(true, false);
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        SetEvent(started.event);
        result = WaitForEvent(e.event, PORTABLE_EVENT_WAIT_INFINITE);
    });
    EXPECT_EQ(WaitForEvent(started.event, kGenerousMs), 0);
    EXPECT_EQ(SetEvent(e.event), 0);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(WaitForEvent(e.event, 0), ETIMEDOUT);
}

TEST(PortableEvents, ManualSetReleasesEveryWaiterAutoSetExactlyOne)
{
    constexpr int kWaiters = 4;
    for (const bool manual : {true, false}) {
        const char* kind = manual ? "manual" : "auto";
        Event e(manual, false);
        Event took(false, false);
        std::atomic<int> taken{0};
        std::atomic<int> failures{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i)
            waiters.emplace_back([&] {
                if (WaitForEvent(e.event, kGenerousMs) == 0)
                    ++taken;
                else
                    ++failures;
                SetEvent(took.event);
            });
        if (manual) {
            EXPECT_EQ(SetEvent(e.event), 0); // one set for all of them
        } else {
            // One set per waiter, each after the previous one was taken (a set of an event that is
            // still set is no second set).  Had a set released two waiters, the last set would find
            // none left and the event would stay set.
            for (int i = 0; i < kWaiters; ++i) {
                EXPECT_EQ(SetEvent(e.event), 0);
                EXPECT_EQ(WaitForEvent(took.event, kGenerousMs), 0) << "set " << i << " released nobody";
            }
        }
        for (std::thread& t : waiters)
            t.join();
        EXPECT_EQ(failures.load(), 0) << kind;
        EXPECT_EQ(taken.load(), kWaiters) << kind;
        EXPECT_EQ(WaitForEvent(e.event, 0), manual ? 0 : ETIMEDOUT) << kind;
    }
}

} // namespace
