#pragma once
// The one way a test waits for something another thread brings about (a log line, a counter, a state,
// a scan id): it looks at the event itself until it holds or a generous deadline passes, and a test
// that runs out of time fails with a message naming what it waited for.  Deadlines are long enough for
// a loaded machine and longer still under the sanitizers; nothing here bounds how fast a pass must be.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace testwait {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 4;
#else
inline constexpr int kSlowdown = 1;
#endif

// The default deadline: far beyond any event a passing test waits for.
inline constexpr std::chrono::milliseconds kDeadline{30000 * kSlowdown};

// `deadline` as this build needs it.
inline std::chrono::milliseconds Scaled(std::chrono::milliseconds deadline)
{
    return deadline * kSlowdown;
}

// The most a step expected to take `expected` may take before a test calls it too slow: ten times as
// long, and no bound at all under the sanitizers.
inline std::chrono::milliseconds TimeBound(std::chrono::milliseconds expected)
{
    // "No bound" is a bound of about eleven days: far beyond any run, and still comparable with
    // nanosecond durations without overflow.
    return kSlowdown == 1 ? expected * 10 : std::chrono::milliseconds(1'000'000'000);
}

// True once `condition` holds; false when `deadline` passed first.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds deadline = kDeadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::chrono::microseconds step{50};
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        // Looks again soon, then less often, so a long wait costs the machine little.
        std::this_thread::sleep_for(step);
        if (step < std::chrono::milliseconds(5))
            step *= 2;
    }
    return true;
}

// The kernel's id of the calling thread, for ThreadSleeps.
inline pid_t ThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// True while thread `tid` of this process sleeps in the kernel (blocked on a lock, a condition, a
// socket...).  A test that must show a thread is held back waits until it sleeps or has finished,
// then checks that it has not finished.
inline bool ThreadSleeps(pid_t tid)
{
    if (tid <= 0)
        return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S';
}

} // namespace testwait

// Fails the test (ASSERT_: and leaves it) when `condition` does not come true within the default
// deadline; `what` names the event in the message.
#define ASSERT_WAIT_FOR(condition, what)                                                                     \
    ASSERT_TRUE(testwait::WaitFor([&] { return static_cast<bool>(condition); }))                             \
        << "timed out waiting for " << what
#define EXPECT_WAIT_FOR(condition, what)                                                                     \
    EXPECT_TRUE(testwait::WaitFor([&] { return static_cast<bool>(condition); }))                             \
        << "timed out waiting for " << what
