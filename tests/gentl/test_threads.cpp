// Worker threads: start, join, restart, priorities before and while running, member-function threads.
// ctest-labels: tsan

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SystemInfo.h"
#include "platform/ThreadPriority.h"
#include "tests/gentl/FailingAllocation.h"
#include "tests/gentl/GenTLTestSupport.h"
#include "tests/support/WaitFor.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace {

using namespace GenTLCore;
using gentl_test::ScopedAssertionHandler;

// A flag one thread sets and another waits for.
class Signal {
public:
    void Set()
    {
        std::lock_guard<std::mutex> g(m_);
        set_ = true;
        cv_.notify_all();
    }
    void Reset()
    {
        std::lock_guard<std::mutex> g(m_);
        set_ = false;
    }
    bool WaitFor(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, limit, [&] { return set_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

constexpr std::chrono::seconds kThreadLimit{10};

// Reports that it runs (with its thread id and the priority it sees on itself), then waits for the test
// to let it finish.
class GatedThread : public SimpleThread {
public:
    ~GatedThread() override = default;

    void Prepare()
    {
        entered.Reset();
        release.Reset();
    }

    Signal entered;
    Signal release;
    std::atomic<int> runs{0};
    std::atomic<uint32_t> body_tid{0};
    std::atomic<int32_t> priority_seen{0};
    std::atomic<bool> finished{false};

protected:
    void Run() override
    {
        body_tid = platform::CurrentThreadId();
        priority_seen = platform::ReadThreadPriority(body_tid);
        runs.fetch_add(1);
        entered.Set();
        release.WaitFor(kThreadLimit);
        finished = true; // the body's last touch of the object
    }
};

void ExpectPriority(SimpleThread& t, int32_t want_policy, int32_t want_priority)
{
    int32_t policy = -99;
    int32_t priority = -99;
    ASSERT_TRUE(t.GetPriority(policy, priority));
    EXPECT_EQ(policy, want_policy);
    EXPECT_EQ(priority, want_priority);
}

TEST(SimpleThread, StartsJoinsAndRestarts)
{
    GatedThread t;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        t.Prepare();
        ASSERT_TRUE(t.Start());
        ASSERT_TRUE(t.entered.WaitFor(kThreadLimit));
        EXPECT_NE(t.body_tid.load(), platform::CurrentThreadId());
        t.release.Set();
        t.Join();
        EXPECT_EQ(t.runs.load(), round);
    }
}

TEST(SimpleThread, SecondStartWhileRunningFailsAndLeavesTheThreadAlone)
{
    gentl_test::ExpectAssertion("!thread_started", "Start");
    ScopedAssertionHandler counting(&gentl_test::CountingHandler);
    GatedThread t;
    t.Prepare();
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(t.entered.WaitFor(kThreadLimit));
    const uint32_t first = t.body_tid;
    EXPECT_FALSE(t.Start());
    EXPECT_EQ(gentl_test::g_last_assertion, "!thread_started");
    EXPECT_EQ(gentl_test::g_assertions_seen.load(), 1);
    // Still the first thread, still running its one body.
    EXPECT_EQ(t.runs.load(), 1);
    EXPECT_EQ(t.body_tid.load(), first);
    t.release.Set();
    t.Join();
    EXPECT_EQ(t.runs.load(), 1);
}

TEST(SimpleThread, JoinAfterTheBodyReturnedComesBackAtOnce)
{
    GatedThread t;
    t.Prepare();
    t.release.Set();
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(t.entered.WaitFor(kThreadLimit));
    ASSERT_WAIT_FOR(t.finished.load(), "the body to return");
    const auto before = std::chrono::steady_clock::now();
    t.Join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, testwait::TimeBound(std::chrono::milliseconds(100)));
    t.Prepare();
    t.release.Set();
    ASSERT_TRUE(t.Start());
    t.Join();
    EXPECT_EQ(t.runs.load(), 2);
}

TEST(SimpleThread, JoinWithoutStartIsAnInternalError)
{
    gentl_test::ExpectAssertion("thread_started", "Join");
    ScopedAssertionHandler counting(&gentl_test::CountingHandler);
    GatedThread t;
    t.Join();
    EXPECT_EQ(gentl_test::g_last_assertion, "thread_started");
    // Nothing else happened: it starts normally.
    t.Prepare();
    t.release.Set();
    ASSERT_TRUE(t.Start());
    t.Join();
    EXPECT_EQ(t.runs.load(), 1);
    EXPECT_EQ(gentl_test::g_assertions_seen.load(), 1);
}

TEST(SimpleThread, FailedStartLeavesItNotStarted)
{
    GatedThread t;
    // The start's allocations (run state, start report, the thread's own block) failing one at a time.
    for (int succeed = 0; succeed < 3; ++succeed) {
        SCOPED_TRACE(succeed);
        gentl_test::FailAllocationAfter(succeed);
        EXPECT_FALSE(t.Start());
        gentl_test::t_fail_countdown = 0;
        EXPECT_EQ(t.runs.load(), 0);
    }
    t.Prepare();
    t.release.Set();
    ASSERT_TRUE(t.Start());
    t.Join();
    EXPECT_EQ(t.runs.load(), 1);
}

TEST(SimpleThread, DestroyedWithoutJoinIsAnInternalErrorButDoesNotEndTheProcess)
{
    gentl_test::ExpectAssertion("!thread_started", "~SimpleThread");
    ScopedAssertionHandler counting(&gentl_test::CountingHandler);
    {
        GatedThread t;
        t.Prepare();
        t.release.Set();
        ASSERT_TRUE(t.Start());
        ASSERT_WAIT_FOR(t.finished.load(), "the body to return");
    }
    EXPECT_EQ(gentl_test::g_last_assertion, "!thread_started");
}

TEST(ThreadPriority, FreshThreadReportsZeroAndPolicyIsNeverApplied)
{
    GatedThread t;
    ExpectPriority(t, 0, 0);
    EXPECT_FALSE(SimpleThread::SupportsSchedulingPolicy());
    // The policy is stored and reported back while no thread runs; a running thread reports policy 0.
    ASSERT_TRUE(t.SetPriority(5, platform::kThreadPriorityBelowNormal));
    ExpectPriority(t, 5, platform::kThreadPriorityBelowNormal);
    t.Prepare();
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(t.entered.WaitFor(kThreadLimit));
    ExpectPriority(t, 0, platform::kThreadPriorityBelowNormal);
    t.release.Set();
    t.Join();
}

TEST(ThreadPriority, ConfiguredBeforeStartIsAppliedAtEveryStart)
{
    GatedThread t;
    ASSERT_TRUE(t.SetPriority(0, platform::kThreadPriorityHighest));
    ExpectPriority(t, 0, platform::kThreadPriorityHighest);
    for (int round = 0; round < 2; ++round) {
        t.Prepare();
        ASSERT_TRUE(t.Start());
        ASSERT_TRUE(t.entered.WaitFor(kThreadLimit));
        // Raising needs a privilege: with it the body runs at HIGHEST from its start; without it the thread
        // stays normal, yet the configured value stands and is what the object reports.
        const int32_t seen = t.priority_seen;
        EXPECT_TRUE(seen == platform::kThreadPriorityHighest || seen == platform::kThreadPriorityNormal)
            << seen;
        ExpectPriority(t, 0, platform::kThreadPriorityHighest);
        t.release.Set();
        t.Join();
    }
}

TEST(ThreadPriority, SetAndGetWhileRunning)
{
    GatedThread t;
    t.Prepare();
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(t.entered.WaitFor(kThreadLimit));
    ExpectPriority(t, 0, platform::kThreadPriorityNormal);

    // Lowering is always allowed and really changes the thread.
    ASSERT_TRUE(t.SetPriority(0, platform::kThreadPriorityLowest));
    EXPECT_EQ(platform::ReadThreadPriority(t.body_tid), platform::kThreadPriorityLowest);
    ExpectPriority(t, 0, platform::kThreadPriorityLowest);

    // Raising again: either applied or kept as the stored value; reported as set either way.
    ASSERT_TRUE(t.SetPriority(0, platform::kThreadPriorityAboveNormal));
    const int32_t actual = platform::ReadThreadPriority(t.body_tid);
    EXPECT_TRUE(actual == platform::kThreadPriorityAboveNormal || actual == platform::kThreadPriorityLowest)
        << actual;
    ExpectPriority(t, 0, platform::kThreadPriorityAboveNormal);

    // Clearing keeps the running thread's priority but forgets the configuration for the next start.
    t.ClearPriority();
    EXPECT_EQ(platform::ReadThreadPriority(t.body_tid), actual);
    t.release.Set();
    t.Join();
    ExpectPriority(t, 0, 0);
    t.Prepare();
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(t.entered.WaitFor(kThreadLimit));
    EXPECT_EQ(t.priority_seen.load(), platform::kThreadPriorityNormal);
    t.release.Set();
    t.Join();
}

TEST(ThreadPriority, RefusedLevelFailsButStaysStored)
{
    GatedThread t;
    t.Prepare();
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(t.entered.WaitFor(kThreadLimit));
    EXPECT_FALSE(t.SetPriority(0, 7));
    // The thread keeps what it had.
    ExpectPriority(t, 0, platform::kThreadPriorityNormal);
    t.release.Set();
    t.Join();
    ExpectPriority(t, 0, 7);
    // Applied again at the next start, refused again, silently: the start itself succeeds.
    t.Prepare();
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(t.entered.WaitFor(kThreadLimit));
    EXPECT_EQ(t.priority_seen.load(), platform::kThreadPriorityNormal);
    t.release.Set();
    t.Join();
}

// Takes the privilege to raise priorities away from the calling thread (and the threads it starts):
// the nice limit of the process goes to "no raising" and the thread's own capability to override it is
// dropped.  Returns false when that could not be done.
bool DropRaisePrivilegeOfThisThread()
{
    rlimit lim{};
    if (::getrlimit(RLIMIT_NICE, &lim) != 0)
        return false;
    lim.rlim_cur = 0;
    if (::setrlimit(RLIMIT_NICE, &lim) != 0)
        return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(ThreadPriority, RaisingWithoutPrivilegeKeepsTheStoredValueAndLogsOnce)
{
    gentl_test::ScopedLogLevel warnings(kLogLevelWarning);
    gentl_test::CapturedOutput output;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NICE, &saved), 0);
    // Capabilities belong to one thread: the whole case runs on a thread of its own.
    std::thread unprivileged([] {
        ASSERT_TRUE(DropRaisePrivilegeOfThisThread());
        GatedThread t;
        ASSERT_TRUE(t.SetPriority(0, platform::kThreadPriorityHighest));
        t.Prepare();
        ASSERT_TRUE(t.Start());
        ASSERT_TRUE(t.entered.WaitFor(kThreadLimit));
        EXPECT_EQ(t.priority_seen.load(), platform::kThreadPriorityNormal);
        ExpectPriority(t, 0, platform::kThreadPriorityHighest);
        // Refused again while running: the call succeeds and the new value stands.
        EXPECT_TRUE(t.SetPriority(0, platform::kThreadPriorityAboveNormal));
        EXPECT_EQ(platform::ReadThreadPriority(t.body_tid), platform::kThreadPriorityNormal);
        ExpectPriority(t, 0, platform::kThreadPriorityAboveNormal);
        // Lowering needs no privilege and is applied for real.
        EXPECT_TRUE(t.SetPriority(0, platform::kThreadPriorityLowest));
        EXPECT_EQ(platform::ReadThreadPriority(t.body_tid), platform::kThreadPriorityLowest);
        ExpectPriority(t, 0, platform::kThreadPriorityLowest);
        t.release.Set();
        t.Join();
    });
    unprivileged.join();
    ::setrlimit(RLIMIT_NICE, &saved);
    int refusal_lines = 0;
    for (const std::string& line : output.Lines())
        refusal_lines += line.find("not applied") != std::string::npos;
    EXPECT_LE(refusal_lines, 1);
}

// Whether this thread may raise priorities (the capability; a nice limit alone is not relied on).
bool HasRaisePrivilege()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))) != 0;
}

// A running thread answers the level that stands: a refused level and a cleared configuration leave
// the running thread as it was, whether the levels before were applied or stand for lack of privilege.
// After the join the stored configuration is reported.
TEST(ThreadPriority, RunningThreadReportsTheLevelThatStands)
{
    constexpr int32_t kClear = 0x7FFF; // a step that clears the configuration
    constexpr int32_t kHighest = platform::kThreadPriorityHighest;
    constexpr int32_t kLowest = platform::kThreadPriorityLowest;
    struct Case {
        const char* name;
        std::vector<int32_t> steps; // levels given to SetPriority(0, level), or kClear
        int32_t running;            // reported while the thread runs
        int32_t stored;             // reported after the join
    };
    const Case cases[] = {
        {"highest_then_refused_level", {kHighest, 99}, kHighest, 99},
        {"highest_then_cleared", {kHighest, kClear}, kHighest, 0},
        {"highest_refused_level_then_cleared", {kHighest, 99, kClear}, kHighest, 0},
        {"refused_level_only", {99}, platform::kThreadPriorityNormal, 99},
        {"cleared_only", {kClear}, platform::kThreadPriorityNormal, 0},
        {"highest_lowest_then_refused_level", {kHighest, kLowest, 99}, kLowest, 99},
        {"highest_cleared_then_lowest", {kHighest, kClear, kLowest}, kLowest, kLowest},
    };
    auto run_cases = [&](const char* mode) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode) + " " + c.name);
            GatedThread t;
            t.Prepare();
            ASSERT_TRUE(t.Start());
            ASSERT_TRUE(t.entered.WaitFor(kThreadLimit));
            for (const int32_t step : c.steps) {
                if (step == kClear)
                    t.ClearPriority();
                else
                    EXPECT_EQ(t.SetPriority(0, step), step != 99) << step;
            }
            ExpectPriority(t, 0, c.running);
            t.release.Set();
            t.Join();
            ExpectPriority(t, 0, c.stored);
        }
    };

    if (HasRaisePrivilege())
        run_cases("privileged");
    else
        std::printf("[  NOTE    ] not privileged to raise priorities: the privileged half is left out\n");

    gentl_test::ScopedLogLevel quiet(kLogLevelError);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NICE, &saved), 0);
    // Capabilities belong to one thread: the unprivileged half runs on a thread of its own.
    std::thread unprivileged([&] {
        ASSERT_TRUE(DropRaisePrivilegeOfThisThread());
        ASSERT_FALSE(HasRaisePrivilege());
        run_cases("unprivileged");
    });
    unprivileged.join();
    ::setrlimit(RLIMIT_NICE, &saved);
}

TEST(ThreadPriority, HighestIsLevelTwo)
{
    GatedThread t;
    ASSERT_TRUE(t.SetHighestPriority());
    ExpectPriority(t, 0, 2);
}

TEST(ThreadPriority, PlatformLevelsAndNiceValues)
{
    struct Case {
        int32_t level;
        int nice;
    };
    const Case cases[] = {{-15, 19}, {-2, 10}, {-1, 5}, {0, 0}, {1, -5}, {2, -10}, {15, -20}};
    for (const Case& c : cases) {
        int nice = 99;
        ASSERT_TRUE(platform::NiceForThreadPriority(c.level, &nice)) << c.level;
        EXPECT_EQ(nice, c.nice);
        EXPECT_EQ(platform::ThreadPriorityForNice(c.nice), c.level);
    }
    for (int32_t refused : {-16, -3, 3, 14, 16, 0x7FFFFFFF}) {
        int nice = 99;
        EXPECT_FALSE(platform::NiceForThreadPriority(refused, &nice)) << refused;
        EXPECT_EQ(platform::ApplyThreadPriority(platform::CurrentThreadId(), refused),
                  platform::PriorityResult::kInvalidLevel);
    }
    // Nice values between the levels read as the nearest level.
    EXPECT_EQ(platform::ThreadPriorityForNice(1), 0);
    EXPECT_EQ(platform::ThreadPriorityForNice(4), -1);
    EXPECT_EQ(platform::ThreadPriorityForNice(-17), 15);
    // A thread that does not exist.
    EXPECT_EQ(platform::ReadThreadPriority(0x7FFFFFF0u), platform::kThreadPriorityErrorReturn);
    EXPECT_EQ(platform::ApplyThreadPriority(0x7FFFFFF0u, 0), platform::PriorityResult::kFailed);
}

// --- member-function threads --------------------------------------------------------------------------

class Worker {
public:
    void Body()
    {
        thread_id = platform::CurrentThreadId();
        calls.fetch_add(1);
    }
    void Other() { other_calls.fetch_add(1); }
    std::atomic<int> calls{0};
    std::atomic<int> other_calls{0};
    std::atomic<uint32_t> thread_id{0};
};

TEST(MemFunThread, RunsTheMemberFunctionOnItsObject)
{
    Worker w;
    MemFunThread t(&w, &Worker::Body);
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(t.Start());
        t.Join();
        EXPECT_EQ(w.calls.load(), round);
    }
    EXPECT_EQ(w.other_calls.load(), 0);
    EXPECT_NE(w.thread_id.load(), platform::CurrentThreadId());

    MemFunThread other(&w, &Worker::Other);
    ASSERT_TRUE(other.Start());
    other.Join();
    EXPECT_EQ(w.other_calls.load(), 1);
    EXPECT_EQ(w.calls.load(), 2);
}

TEST(MemFunThread, MissingObjectIsAnInternalErrorAndRunsNothing)
{
    gentl_test::ExpectAssertion("thr_executor", "CheckExecutor");
    ScopedAssertionHandler counting(&gentl_test::CountingHandler);
    {
        MemFunThread t(static_cast<Worker*>(nullptr), &Worker::Body);
        EXPECT_EQ(gentl_test::g_assertions_seen.load(), 1);
        ASSERT_TRUE(t.Start());
        t.Join();
        EXPECT_EQ(gentl_test::g_assertions_seen.load(), 2);
    }
    EXPECT_EQ(gentl_test::g_assertions_seen.load(), 3);
    EXPECT_EQ(gentl_test::g_last_assertion, "thr_executor");
}

} // namespace
