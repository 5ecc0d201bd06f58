// The process-wide named lock: one holder per name, in this process and across processes, gone with its
// holder.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/NamedProcessLock.h"
#include "tests/gentl/GenTLTestSupport.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace {

using gentl_test::ScopedAssertionHandler;
using GenTLCore::GlobalLock;

// A name no other test run on this machine uses at the same time.
std::string UniqueName(const char* what)
{
    // The process id separates concurrent test runs and the counter separates calls within one
    // run, giving for example "ort-test-same-1234-0" and then "ort-test-twice-1234-1".
    static std::atomic<int> counter{0};
    return std::string("ort-test-") + what + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++);
}

// Runs `child` in a forked process and returns its exit code (-1 when it did not exit normally).
template <class Fn> int InChild(Fn child)
{
    // The child works on a copy of the parent's memory, so it can use captured names but reports
    // back only through its exit code. _exit keeps it from running the test program's own exit
    // handlers and flushing inherited buffers.
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(child());
    if (pid < 0)
        return -1;
    int status = 0;
    // A child ended by a signal has no exit code and gives -1, which no real exit code equals, as
    // those lie between 0 and 255.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(GlobalLock, OneHolderPerNameInThisProcess)
{
    const std::string name = UniqueName("same");
    GlobalLock first(name);
    GlobalLock second(name);
    EXPECT_FALSE(first.Release()); // nothing to release yet
    ASSERT_TRUE(first.Apply());
    // Exclusion works between objects, not just between processes: a second object of the same
    // process is refused too.
    EXPECT_FALSE(second.Apply());
    EXPECT_FALSE(second.IsApplied());
    EXPECT_TRUE(first.Release());
    EXPECT_FALSE(first.Release());
    EXPECT_TRUE(second.Apply());
    // The roles are now swapped, showing that a released object is refused like any other while
    // the name is taken.
    EXPECT_FALSE(first.Apply());
    EXPECT_TRUE(second.Release());
    EXPECT_TRUE(first.Apply());
    EXPECT_TRUE(first.Release());
}

TEST(GlobalLock, DifferentNamesDoNotExcludeEachOther)
{
    GlobalLock a(UniqueName("a"));
    GlobalLock b(UniqueName("b"));
    ASSERT_TRUE(a.Apply());
    EXPECT_TRUE(b.Apply());
    EXPECT_TRUE(a.Release());
    EXPECT_TRUE(b.Release());
}

TEST(GlobalLock, AppliedTwiceOnOneObjectIsAnInternalErrorAndKeepsTheLock)
{
    gentl_test::ExpectAssertion("false && \"Global lock applied twice within the same process\"", "Apply");
    // With this handler the failing Apply returns to the test, so its result and the state of the
    // lock can be checked.
    ScopedAssertionHandler counting(&gentl_test::CountingHandler);
    const std::string name = UniqueName("twice");
    GlobalLock lock(name);
    ASSERT_TRUE(lock.Apply());
    EXPECT_FALSE(lock.Apply());
    EXPECT_EQ(gentl_test::g_last_assertion, "false && \"Global lock applied twice within the same process\"");
    EXPECT_TRUE(lock.IsApplied());
    // A separate object shows that the name itself is still taken, not merely that the first
    // object reports it.
    GlobalLock other(name);
    EXPECT_FALSE(other.Apply());
    EXPECT_TRUE(lock.Release());
}

TEST(GlobalLock, SetNameOnlyWhileNotApplied)
{
    const std::string first_name = UniqueName("first");
    const std::string second_name = UniqueName("second");
    GlobalLock lock("");
    lock.SetName(first_name);
    ASSERT_TRUE(lock.Apply());
    lock.SetName(second_name); // ignored: the held lock keeps its name
    EXPECT_FALSE(GlobalLock(first_name).Apply());
    // A named object is needed here because this Apply succeeds and must be released. A temporary
    // destroyed while applied would keep second_name taken, and the later Apply on it would fail.
    GlobalLock probe(second_name);
    EXPECT_TRUE(probe.Apply());
    EXPECT_TRUE(probe.Release());
    EXPECT_TRUE(lock.Release());
    lock.SetName(second_name);
    ASSERT_TRUE(lock.Apply());
    EXPECT_FALSE(GlobalLock(second_name).Apply());
    EXPECT_TRUE(lock.Release());
}

TEST(GlobalLock, AnotherProcessCannotApplyWhileHeld)
{
    const std::string name = UniqueName("fork");
    GlobalLock lock(name);
    ASSERT_TRUE(lock.Apply());
    // 0: applied in the child, 1: refused.
    auto try_in_child = [&] { return InChild([&] { return GlobalLock(name).Apply() ? 0 : 1; }); };
    // The name was made before the fork, so parent and child compete for the same one.
    EXPECT_EQ(try_in_child(), 1);
    ASSERT_TRUE(lock.Release());
    EXPECT_EQ(try_in_child(), 0);
    // The child's lock went away with the child.
    EXPECT_TRUE(lock.Apply());
    EXPECT_TRUE(lock.Release());
}

TEST(GlobalLock, NameDisappearsWithAHolderThatDiesWithoutReleasing)
{
    const std::string name = UniqueName("killed");
    // The pipe tells the parent when the child has tried to take the lock; without it the parent
    // could apply first.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        GlobalLock held(name);
        const char ok = held.Apply() ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        // pause returns after a handled signal, so the loop keeps the child, and with it the lock,
        // alive until it is killed.
        for (;;)
            ::pause();
    }
    ASSERT_GT(pid, 0);
    ::close(ready[1]);
    char ok = 0;
    // Blocks until the child has written its byte. As the parent closed its own write end, a child
    // that dies early gives a read of 0 instead of an endless wait.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ok, 'y');
    GlobalLock mine(name);
    EXPECT_FALSE(mine.Apply());
    ::kill(pid, SIGKILL);
    int status = 0;
    // kill only sends the signal. Waiting for the child to end makes sure its lock is gone before
    // the next Apply.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(mine.Apply());
    EXPECT_TRUE(mine.Release());
}

TEST(GlobalLock, DestroyedWhileAppliedStaysHeld)
{
    const std::string name = UniqueName("kept");
    {
        GlobalLock lock(name);
        ASSERT_TRUE(lock.Apply());
    }
    // The destructor ran without a Release and the name is still refused. The unique name keeps
    // this leftover from disturbing other tests.
    EXPECT_FALSE(GlobalLock(name).Apply());
}

TEST(NamedProcessLock, NamesThatDoNotFitFailAndEmptyExcludesNobody)
{
    int handle = 0;
    // The longest name the system takes, and one byte more.
    std::string longest = UniqueName("long");
    // Padding goes at the end, so the unique front part survives. 107 bytes are accepted, and the
    // 108 of longest + "x" below are refused.
    longest.resize(107, 'x');
    EXPECT_EQ(platform::CreateNamedProcessLock(longest, &handle), platform::NamedLockResult::kCreated);
    // Starts at 0 so that the -1 checked below can only have come from the refused call.
    int again = 0;
    EXPECT_EQ(platform::CreateNamedProcessLock(longest, &again), platform::NamedLockResult::kAlreadyExists);
    EXPECT_EQ(again, -1);
    // Must come before the next call, which overwrites handle and would lose the open lock.
    EXPECT_TRUE(platform::CloseNamedProcessLock(handle));
    EXPECT_EQ(platform::CreateNamedProcessLock(longest + "x", &handle), platform::NamedLockResult::kFailed);
    EXPECT_EQ(handle, -1);
    EXPECT_FALSE(platform::CloseNamedProcessLock(-1));

    // A name with a zero byte inside is taken whole, not cut at the zero.
    const std::string base = UniqueName("zero");
    int h1 = -1;
    int h2 = -1;
    // The zero byte is added as a std::string because a literal would end at it. The two names
    // differ only after the zero, so cutting them there would make the second kAlreadyExists.
    ASSERT_EQ(platform::CreateNamedProcessLock(base + std::string(1, '\0') + "a", &h1),
              platform::NamedLockResult::kCreated);
    EXPECT_EQ(platform::CreateNamedProcessLock(base + std::string(1, '\0') + "b", &h2),
              platform::NamedLockResult::kCreated);
    EXPECT_TRUE(platform::CloseNamedProcessLock(h1));
    EXPECT_TRUE(platform::CloseNamedProcessLock(h2));

    GlobalLock anonymous1("");
    GlobalLock anonymous2("");
    EXPECT_TRUE(anonymous1.Apply());
    EXPECT_TRUE(anonymous2.Apply());
    EXPECT_TRUE(anonymous1.Release());
    EXPECT_TRUE(anonymous2.Release());
}

} // namespace
