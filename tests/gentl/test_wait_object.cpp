// The wait object: notifications reach only threads already waiting, abort tokens end exactly one wait
// each, the sticky abort ends every wait, time-outs hold against a deadline.
// ctest-labels: tsan

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "tests/support/WaitFor.h"
#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace {

using gentl_test::ScopedAssertionHandler;
using GenTLCore::WaitCondition;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int32_t kNotified = WaitCondition::kNotified;
constexpr int32_t kTimedOut = WaitCondition::kTimedOut;
constexpr int32_t kAborted = WaitCondition::kAborted;
constexpr int32_t kFailed = WaitCondition::kFailed;
constexpr uint64_t kLong = 20000; // never reached when the test works

int64_t MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// Threads that each wait once on one wait object.  `waiting` is counted under the object's lock right
// before the wait, so a count seen under that lock means the thread is inside its wait.
class Waiters {
public:
    explicit Waiters(WaitCondition& wc) : wc_(wc) {}
    ~Waiters() { JoinAll(); }

    // Starts one waiter; returns its index.
    size_t Add(uint64_t timeout_ms)
    {
        auto slot = std::make_unique<Slot>();
        Slot* s = slot.get();
        slots_.push_back(std::move(slot));
        s->thread = std::thread([this, s, timeout_ms] {
            s->tid = testwait::ThreadId();
            std::lock_guard<WaitCondition> guard(wc_);
            ++waiting_;
            const Clock::time_point start = Clock::now();
            s->outcome = timeout_ms == GENTL_INFINITE ? wc_.WaitInfinite() : wc_.Wait(timeout_ms);
            s->elapsed_ms = MsSince(start);
            ++returned_;
        });
        return slots_.size() - 1;
    }
    void AwaitWaiting(int n)
    {
        EXPECT_TRUE(testwait::WaitFor([&] {
            std::lock_guard<WaitCondition> guard(wc_);
            return waiting_ >= n;
        })) << "timed out waiting for "
            << n << " waiters";
    }
    // Waits until n waiters have returned; false when they do not.
    bool AwaitReturned(int n)
    {
        return testwait::WaitFor([&] { return returned_.load() >= n; });
    }
    // True while every waiter that has not returned sleeps in the kernel: for threads held back on the
    // lock, before they reach the wait object.
    bool AllBlocked() const
    {
        for (const auto& s : slots_)
            if (s->outcome.load() == -1 && !testwait::ThreadSleeps(s->tid.load()))
                return false;
        return true;
    }
    int Returned() const { return returned_.load(); }
    void JoinAll()
    {
        for (auto& s : slots_)
            if (s->thread.joinable())
                s->thread.join();
    }
    // Outcome of each waiter (-1 while it has not returned); read after JoinAll.
    int32_t Outcome(size_t i) const { return slots_[i]->outcome.load(); }
    int64_t Elapsed(size_t i) const { return slots_[i]->elapsed_ms.load(); }
    int Count(int32_t outcome) const
    {
        int n = 0;
        for (const auto& s : slots_)
            n += s->outcome.load() == outcome;
        return n;
    }

private:
    struct Slot {
        std::thread thread;
        std::atomic<pid_t> tid{0};
        std::atomic<int32_t> outcome{-1};
        std::atomic<int64_t> elapsed_ms{-1};
    };
    WaitCondition& wc_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::atomic<int> waiting_{0};
    std::atomic<int> returned_{0};
};

int32_t WaitHere(WaitCondition& wc, uint64_t ms)
{
    std::lock_guard<WaitCondition> guard(wc);
    return wc.Wait(ms);
}

// --- single thread ------------------------------------------------------------------------------------

TEST(WaitCondition, ZeroTimeReturnsAtOnceAndANotificationWithoutWaiterIsLost)
{
    WaitCondition wc;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(WaitHere(wc, 0), kTimedOut);
    EXPECT_LT(milliseconds(MsSince(start)), testwait::TimeBound(milliseconds(5)));

    wc.Notify();
    start = Clock::now();
    EXPECT_EQ(WaitHere(wc, 100), kTimedOut);
    EXPECT_GE(MsSince(start), 100);
}

TEST(WaitCondition, AbortTokensAreKeptUntilConsumedOnceEach)
{
    WaitCondition wc;
    wc.AbortOne();
    wc.AbortOne();
    Clock::time_point start = Clock::now();
    EXPECT_EQ(WaitHere(wc, kLong), kAborted);
    EXPECT_EQ(WaitHere(wc, 0), kAborted); // a token wins even over a zero time-out
    EXPECT_LT(MsSince(start), 1000);
    start = Clock::now();
    EXPECT_EQ(WaitHere(wc, 50), kTimedOut); // both consumed: the next wait waits normally
    EXPECT_GE(MsSince(start), 50);

    wc.AbortOne();
    EXPECT_TRUE(wc.TryConsumeAbort());
    EXPECT_FALSE(wc.TryConsumeAbort());
    EXPECT_EQ(WaitHere(wc, 0), kTimedOut);

    wc.AbortOne();
    wc.ClearAborts();
    EXPECT_FALSE(wc.TryConsumeAbort());
}

TEST(WaitCondition, StickyAbortEndsEveryWaitUntilCleared)
{
    WaitCondition wc;
    wc.AbortAll();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(WaitHere(wc, kLong), kAborted);
        EXPECT_TRUE(wc.TryConsumeAbort());
    }
    wc.ClearAborts();
    EXPECT_FALSE(wc.TryConsumeAbort());
    EXPECT_EQ(WaitHere(wc, 0), kTimedOut);
}

TEST(WaitCondition, LockIsRecursiveButAWaitNeedsItHeldExactlyOnce)
{
    gentl_test::ExpectAssertion("wait object lock held exactly once by the waiting thread", "DoWait");
    gentl_test::ExpectAssertion("wait object unlocked by a thread that does not hold it", "Unlock");
    ScopedAssertionHandler counting(&gentl_test::CountingHandler);
    WaitCondition wc;
    EXPECT_EQ(wc.Wait(0), kFailed); // not held: the wait could not release it
    EXPECT_EQ(gentl_test::g_assertions_seen.load(), 1);
    wc.Lock();
    wc.Lock();
    wc.Notify(); // the operations take the lock again themselves
    wc.AbortOne();
    EXPECT_EQ(wc.Wait(kLong), kFailed); // held twice: it would stay held while blocked
    EXPECT_EQ(gentl_test::g_assertions_seen.load(), 2);
    wc.Unlock();
    EXPECT_EQ(wc.Wait(kLong), kAborted);
    wc.Unlock();
    wc.Unlock(); // not held any more
    EXPECT_EQ(gentl_test::g_assertions_seen.load(), 3);
}

// --- waiters on other threads -------------------------------------------------------------------------

TEST(WaitCondition, NotifyWakesAWaiterBeforeItsTimeOut)
{
    WaitCondition wc;
    Waiters w(wc);
    w.Add(kLong);
    w.Add(GENTL_INFINITE);
    w.AwaitWaiting(2);
    wc.Notify();
    wc.Notify();
    w.JoinAll();
    EXPECT_EQ(w.Outcome(0), kNotified);
    EXPECT_EQ(w.Outcome(1), kNotified);
    EXPECT_LT(w.Elapsed(0), 5000);
}

TEST(WaitCondition, EachNotificationWakesExactlyOneWaiter)
{
    WaitCondition wc;
    Waiters w(wc);
    constexpr int kN = 8;
    for (int i = 0; i < kN; ++i)
        w.Add(kLong);
    w.AwaitWaiting(kN);
    for (int i = 0; i < kN - 1; ++i) {
        wc.Notify();
        ASSERT_TRUE(w.AwaitReturned(i + 1));
        // The others sleep on: one notification, one waiter.
        EXPECT_WAIT_FOR(wc.Sleepers() == kN - i - 1 || w.Returned() > i + 1, "the others asleep");
        EXPECT_EQ(wc.Sleepers(), kN - i - 1);
        EXPECT_EQ(w.Returned(), i + 1);
    }
    wc.Notify();
    w.JoinAll();
    EXPECT_EQ(w.Count(kNotified), kN);
}

TEST(WaitCondition, WakeUpsGoOnlyToThreadsAlreadyWaiting)
{
    WaitCondition wc;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Waiters early(wc);
        Waiters late(wc);
        constexpr int kN = 6;
        for (int i = 0; i < kN; ++i)
            early.Add(kLong);
        early.AwaitWaiting(kN);
        {
            // All notifications are out before any late thread can begin to wait; the early threads cannot
            // take theirs before the lock is given up, so the late ones compete with them for it.
            std::lock_guard<WaitCondition> guard(wc);
            for (int i = 0; i < kN; ++i)
                wc.Notify();
            for (int i = 0; i < kN; ++i)
                late.Add(100);
            // The late threads are blocked on the lock this thread holds before it gives it up.
            EXPECT_WAIT_FOR(late.AllBlocked(), "the late threads blocked on the lock");
        }
        early.JoinAll();
        late.JoinAll();
        EXPECT_EQ(early.Count(kNotified), kN); // none lost
        EXPECT_EQ(late.Count(kTimedOut), kN);  // none stolen
    }
}

TEST(WaitCondition, AbortOneEndsExactlyOneWait)
{
    WaitCondition wc;
    Waiters w(wc);
    constexpr int kN = 5;
    for (int i = 0; i < kN; ++i)
        w.Add(kLong);
    w.AwaitWaiting(kN);
    wc.AbortOne();
    wc.AbortOne();
    ASSERT_TRUE(w.AwaitReturned(2));
    EXPECT_WAIT_FOR(wc.Sleepers() == kN - 2 || w.Returned() > 2, "the others asleep");
    EXPECT_EQ(wc.Sleepers(), kN - 2);
    EXPECT_EQ(w.Returned(), 2);
    EXPECT_FALSE(wc.TryConsumeAbort()); // both tokens were consumed by the waits
    for (int i = 0; i < kN - 2; ++i)
        wc.Notify();
    w.JoinAll();
    EXPECT_EQ(w.Count(kAborted), 2);
    EXPECT_EQ(w.Count(kNotified), kN - 2);
}

TEST(WaitCondition, AbortAllEndsEveryCurrentAndLaterWait)
{
    WaitCondition wc;
    Waiters w(wc);
    w.Add(kLong);
    w.Add(GENTL_INFINITE);
    w.Add(kLong);
    w.AwaitWaiting(3);
    wc.AbortAll();
    w.JoinAll();
    EXPECT_EQ(w.Count(kAborted), 3);
    EXPECT_EQ(WaitHere(wc, kLong), kAborted);
    wc.ClearAborts();
    EXPECT_EQ(WaitHere(wc, 0), kTimedOut);
}

TEST(WaitCondition, AnAbortWinsOverANotificationArrivingWithIt)
{
    WaitCondition wc;
    Waiters w(wc);
    w.Add(kLong);
    w.AwaitWaiting(1);
    {
        std::lock_guard<WaitCondition> guard(wc);
        wc.Notify();
        wc.AbortOne();
    }
    w.JoinAll();
    EXPECT_EQ(w.Outcome(0), kAborted);
    EXPECT_FALSE(wc.TryConsumeAbort());
}

// --- time-outs ----------------------------------------------------------------------------------------

TEST(WaitCondition, TimeOutIsNotShortened)
{
    WaitCondition wc;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(WaitHere(wc, 1001), kTimedOut);
    const int64_t elapsed = MsSince(start);
    EXPECT_GE(elapsed, 1001);
    EXPECT_LT(milliseconds(elapsed), testwait::TimeBound(milliseconds(1001)));
}

TEST(WaitCondition, AWaiterWokenWithoutReasonWaitsOnlyForWhatIsLeft)
{
    WaitCondition wc;
    Waiters w(wc);
    // The waiter is woken again and again for a token that is gone before it can look, each time once it
    // sleeps again.  It must sleep on for what is left of its 500 ms and end at its own deadline; a waiter
    // that started its time-out afresh at every wake would never end while the wakes go on.
    w.Add(500);
    w.AwaitWaiting(1);
    const Clock::time_point start = Clock::now();
    int wakes = 0;
    while (w.Returned() == 0 && Clock::now() - start < testwait::kDeadline) {
        {
            std::lock_guard<WaitCondition> guard(wc);
            wc.AbortOne();
            EXPECT_TRUE(wc.TryConsumeAbort());
        }
        ++wakes;
        // Back in its wait (or ended) before the next wake, so that none is lost.
        ASSERT_WAIT_FOR(wc.Sleepers() == 1 || w.Returned() > 0, "the waiter asleep again");
    }
    ASSERT_EQ(w.Returned(), 1) << "the waiter did not end while it was woken " << wakes << " times";
    w.JoinAll();
    EXPECT_GT(wakes, 1);
    EXPECT_EQ(w.Outcome(0), kTimedOut);
    EXPECT_GE(w.Elapsed(0), 500);
    EXPECT_LT(milliseconds(w.Elapsed(0)), testwait::TimeBound(milliseconds(500)));
}

TEST(WaitCondition, TimeOutsTooLargeForTheClockWaitWithoutLimit)
{
    WaitCondition wc;
    Waiters w(wc);
    const uint64_t huge[] = {GENTL_INFINITE - 1, uint64_t{1} << 63, uint64_t{1} << 53, 0xFFFFFFFFull,
                             0x100000000ull};
    for (uint64_t ms : huge)
        w.Add(ms);
    w.AwaitWaiting(5);
    EXPECT_WAIT_FOR(wc.Sleepers() == 5 || w.Returned() > 0, "every waiter asleep");
    EXPECT_EQ(wc.Sleepers(), 5);
    EXPECT_EQ(w.Returned(), 0);
    for (int i = 0; i < 5; ++i)
        wc.Notify();
    w.JoinAll();
    EXPECT_EQ(w.Count(kNotified), 5);
}

} // namespace
