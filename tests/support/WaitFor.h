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

#include "tests/support/WaitUntil.h"

namespace testwait {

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
