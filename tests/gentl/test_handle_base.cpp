// ctest-labels: tsan
// Handle base: two-phase construction, open and close with their hooks, inaccessibility and its restore
// on close, the object lock, and quiet destruction of an object abandoned for lack of memory (and of
// nothing else).

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/gentl/FailingAllocation.h"
#include "tests/gentl/GenTLTestSupport.h"
#include "tests/support/WaitFor.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLHandle.h"
#include "vezer_izov/runtime/SmartPointers.h"

namespace {

using namespace GenTLCore;

// Tests a handle from construction to destruction by deriving a class whose hooks count their
// calls, sample the object's state and return codes that the test scripts. A handle is
// constructed, then finished with FinishConstruction, and may be opened and closed from then on; a
// smart pointer destroys it. Skipping the finish, or running it twice, raises an assertion, which
// a scoped handler turns into an exception or a count. The hooks report through plain public
// fields, so a test reads them after the call that ran the hook. Two further classes fail on
// purpose, in the constructor or in the set-up hook, to separate lack of memory from other
// failures.
class TestHandle : public GenTLHandle {
public:
    ~TestHandle() override = default;
    std::string GetID() const override { return "TEST_ID"; }

    GC_ERROR open_result = GC_ERR_SUCCESS;
    GC_ERROR close_result = GC_ERR_SUCCESS;
    int finish_calls = 0;
    int open_calls = 0;
    int close_calls = 0;
    int inaccessible_calls = 0;
    // Starts as true, the opposite of what the close hook is expected to see, so a hook that never
    // ran cannot pass the check.
    bool open_seen_in_close = true;
    bool inaccessible_seen_in_hook = false;
    bool lock_held_in_hook = false;

protected:
    bool LockHeldByOtherThreadTest()
    {
        // The recursive lock is held by this thread if another thread cannot take it now.
        return gentl_test::TakenElsewhereThan(*GetLock());
    }
    void OnFinishConstruction() override
    {
        ++finish_calls;
        lock_held_in_hook = LockHeldByOtherThreadTest();
    }
    // Counts the call before answering, so a refused open is counted as well. The answer is
    // whatever the test last put into open_result.
    GC_ERROR OnOpen() override
    {
        ++open_calls;
        return open_result;
    }
    GC_ERROR OnClose() override
    {
        ++close_calls;
        // Sampled inside the hook, because after Close returns the state no longer tells whether
        // it changed before or after the hook ran.
        open_seen_in_close = IsOpen();
        return close_result;
    }
    void OnMarkedInaccessible() override
    {
        ++inaccessible_calls;
        inaccessible_seen_in_hook = IsInaccessible();
    }
};

// Returns a finished but still closed handle, the state from which Open is allowed.
SmartPointer<TestHandle> MakeFinished()
{
    SmartPointer<TestHandle> h(new TestHandle());
    h->FinishConstruction();
    return h;
}

TEST(HandleBase, FinishConstructionRunsTheHookOnceUnderTheLock)
{
    gentl_test::ExpectAssertion("!fully_constructed", "FinishConstruction");
    gentl_test::ScopedAssertionHandler handler(&gentl_test::ThrowingHandler);
    SmartPointer<TestHandle> h(new TestHandle());
    EXPECT_EQ(h->finish_calls, 0);
    h->FinishConstruction();
    EXPECT_EQ(h->finish_calls, 1);
    EXPECT_TRUE(h->lock_held_in_hook);
    EXPECT_FALSE(h->IsOpen());
    EXPECT_FALSE(h->IsInaccessible());
    // Caught by hand instead of with EXPECT_THROW so that the text of the failed condition can be
    // compared too.
    try {
        h->FinishConstruction();
        ADD_FAILURE() << "a second finish is an internal error";
    } catch (const gentl_test::AssertionFailure& failure) {
        EXPECT_STREQ(failure.what(), "!fully_constructed");
    }
    // Still 1: the second finish is rejected before the hook is reached.
    EXPECT_EQ(h->finish_calls, 1);
    EXPECT_EQ(h->GetUniqueID(), "TEST_ID");
}

TEST(HandleBase, OpenBeforeFinishIsAnInternalError)
{
    gentl_test::ExpectAssertion("fully_constructed", "Open");
    SmartPointer<TestHandle> h(new TestHandle());
    {
        // The handler is in force for this block alone, so it is gone before the handle is
        // finished and destroyed.
        gentl_test::ScopedAssertionHandler handler(&gentl_test::ThrowingHandler);
        EXPECT_THROW(h->Open(), gentl_test::AssertionFailure);
        EXPECT_FALSE(h->IsOpen());
        // The check comes before the hook: a handle that was never finished does not get as far as
        // OnOpen.
        EXPECT_EQ(h->open_calls, 0);
    }
    // Without this the destructor would raise the same condition a second time, from ~GenTLHandle.
    h->FinishConstruction(); // finished before it is destroyed
}

TEST(HandleBase, OpenAndCloseFollowTheHooks)
{
    SmartPointer<TestHandle> h = MakeFinished();
    EXPECT_EQ(h->Open(), GC_ERR_SUCCESS);
    EXPECT_TRUE(h->IsOpen());
    EXPECT_EQ(h->Close(), GC_ERR_SUCCESS);
    EXPECT_FALSE(h->IsOpen());
    EXPECT_FALSE(h->open_seen_in_close) << "closed before the close hook runs";

    h->open_result = GC_ERR_RESOURCE_IN_USE;
    EXPECT_EQ(h->Open(), GC_ERR_RESOURCE_IN_USE);
    EXPECT_FALSE(h->IsOpen()) << "a refused open leaves the object closed";

    h->open_result = GC_ERR_SUCCESS;
    h->close_result = GC_ERR_IO;
    ASSERT_EQ(h->Open(), GC_ERR_SUCCESS);
    EXPECT_EQ(h->Close(), GC_ERR_IO);
    EXPECT_FALSE(h->IsOpen()) << "closed whatever the hook answers";
    // Three opens reached the hook: accepted, refused, accepted. The refused one needed no close,
    // which leaves two calls of the close hook.
    EXPECT_EQ(h->open_calls, 3);
    EXPECT_EQ(h->close_calls, 2);
}

TEST(HandleBase, InaccessibleWhileOpenIsRestoredOnlyOnClose)
{
    SmartPointer<TestHandle> h = MakeFinished();
    ASSERT_EQ(h->Open(), GC_ERR_SUCCESS);
    h->MarkInaccessible();
    EXPECT_EQ(h->inaccessible_calls, 1);
    EXPECT_TRUE(h->inaccessible_seen_in_hook);
    EXPECT_TRUE(h->IsOpen()) << "an object marked inaccessible stays open";

    // While the handle is open this is only remembered; the close below is what applies it.
    h->MarkAccessible();
    EXPECT_TRUE(h->IsInaccessible()) << "open: stays inaccessible until closed";
    h->Close();
    EXPECT_FALSE(h->IsInaccessible());

    // Closing again does not make a fresh mark disappear.
    h->MarkInaccessible();
    // The handle is already closed and no MarkAccessible came after the latest mark, so this close
    // has nothing to restore.
    h->Close();
    EXPECT_TRUE(h->IsInaccessible());
    h->MarkAccessible();
    EXPECT_FALSE(h->IsInaccessible()) << "closed: accessible at once";

    h->MarkAccessible(); // already accessible: nothing changes
    ASSERT_EQ(h->Open(), GC_ERR_SUCCESS);
    h->Close();
    EXPECT_FALSE(h->IsInaccessible());

    // Gone, back and gone again while open: the latest mark stands past the close.
    ASSERT_EQ(h->Open(), GC_ERR_SUCCESS);
    h->MarkInaccessible();
    h->MarkAccessible();
    // Cancels the restore that the line above left pending. If the pending restore survived this
    // second mark, the close would wrongly make the handle accessible.
    h->MarkInaccessible();
    h->Close();
    EXPECT_TRUE(h->IsInaccessible()) << "marked inaccessible last";
}

TEST(HandleBase, LockIsRecursiveAndExcludesOtherThreads)
{
    SmartPointer<TestHandle> h = MakeFinished();
    h->Lock();
    // Open runs on the thread that already holds the lock, which works because the lock can be
    // taken again by its holder.
    EXPECT_EQ(h->Open(), GC_ERR_SUCCESS) << "operations run while the caller holds the lock";
    std::atomic<bool> other_done{false};
    std::atomic<pid_t> other_id{0};
    std::thread other([&] {
        // Published before the thread can block, since the main thread needs the id to see whether
        // it sleeps.
        other_id = testwait::ThreadId();
        h->Close(); // waits for the holder
        other_done = true;
    });
    // Ends when the other thread either sleeps on the lock or gets through. No fixed delay is
    // needed, and a lock that fails to exclude shows up in the next check.
    EXPECT_WAIT_FOR(other_done.load() || testwait::ThreadSleeps(other_id.load()),
                    "the other thread to block or finish");
    EXPECT_FALSE(other_done.load());
    EXPECT_TRUE(h->IsOpen());
    h->Unlock();
    other.join();
    EXPECT_TRUE(other_done.load());
    EXPECT_FALSE(h->IsOpen());
}

TEST(HandleBase, DestroyingAnUnfinishedObjectIsAnInternalError)
{
    gentl_test::ExpectAssertion("fully_constructed", "~GenTLHandle");
    // Counts instead of throwing: the assertion is raised in a destructor, and an exception
    // leaving a destructor that is noexcept, as destructors are by default, would end the program.
    gentl_test::ScopedAssertionHandler handler(&gentl_test::CountingHandler);
    {
        // The only owner goes at the end of this block, so the handle is destroyed without ever
        // being finished.
        SmartPointer<TestHandle> h(new TestHandle());
    }
    EXPECT_EQ(gentl_test::g_assertions_seen.load(), 1);
    EXPECT_EQ(gentl_test::g_last_assertion, "fully_constructed");
}

// A constructor or set-up that fails after the base was built leaves an unfinished object behind.  Only
// running out of memory excuses it; any other failure is also an internal error.
struct FailsInConstructor : TestHandle {
    // The TestHandle base is complete when this body throws, so the language runs the base
    // destructors on an object that was never finished.
    explicit FailsInConstructor(bool out_of_memory)
    {
        if (out_of_memory) {
            // Arms the failure just before the reserve, which must allocate room for 16 ints and
            // so throws std::bad_alloc.
            gentl_test::FailAllocationAfter(0);
            payload.reserve(16);
        }
        // Also reached if the reserve did not fail, in which case the case expecting no assertion
        // would notice.
        throw std::runtime_error("constructor failed");
    }
    std::vector<int> payload;
};

struct FailsInSetUp : TestHandle {
    // Keeps the choice for later: the constructor succeeds and the failure comes from the set-up
    // hook, after the object is complete.
    explicit FailsInSetUp(bool out_of_memory) : out_of_memory_(out_of_memory) {}
    void OnFinishConstruction() override
    {
        if (out_of_memory_)
            throw std::bad_alloc();
        throw std::runtime_error("set-up failed");
    }
    bool out_of_memory_;
};

TEST(HandleBase, ObjectAbandonedForLackOfMemoryAloneGoesQuietly)
{
    gentl_test::ExpectAssertion("fully_constructed", "Judge");
    gentl_test::ExpectAssertion("fully_constructed", "~GenTLHandle");
    gentl_test::ScopedAssertionHandler handler(&gentl_test::CountingHandler);
    struct Case {
        const char* name;
        std::function<void()> make;
        // How many assertions the abandoned object may raise: 0 when lack of memory excuses it, 1
        // otherwise.
        int assertions;
    };
    const Case cases[] = {
        {"constructor out of memory", [] { MakeFinishedHandle<FailsInConstructor>(true); }, 0},
        {"constructor fails otherwise", [] { MakeFinishedHandle<FailsInConstructor>(false); }, 1},
        {"set-up out of memory", [] { MakeFinishedHandle<FailsInSetUp>(true); }, 0},
        {"set-up fails otherwise", [] { MakeFinishedHandle<FailsInSetUp>(false); }, 1},
        // Outside the helper the kind of an unwinding exception cannot be known: never excused.
        {"made without the helper", [] { SmartPointer<GenTLHandle> h(new FailsInConstructor(true)); }, 1},
        // The count block of its SmartPointer cannot be allocated: the object is deleted in the handler.
        {"count block out of memory",
         [] {
             // Allocated before the failure is armed, so the handle itself exists and the next
             // allocation, made for the smart pointer, is the one that fails.
             TestHandle* raw = new TestHandle();
             gentl_test::FailAllocationAfter(0);
             SmartPointer<GenTLHandle>{raw};
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter and the text are global, so each case starts from a clean state.
        gentl_test::g_assertions_seen = 0;
        gentl_test::g_last_assertion.clear();
        // The counting handler lets execution go on, so the original exception still reaches the
        // caller in every case.
        EXPECT_ANY_THROW(c.make());
        // Ends the injected failure before the checks below, which may allocate memory themselves.
        gentl_test::t_fail_countdown = 0;
        EXPECT_EQ(gentl_test::g_assertions_seen.load(), c.assertions);
        if (c.assertions > 0) {
            EXPECT_EQ(gentl_test::g_last_assertion, "fully_constructed");
        }
    }
    // The helper's object, when nothing fails, is finished and ready to open.
    SmartPointer<TestHandle> made = MakeFinishedHandle<TestHandle>();
    EXPECT_EQ(made->finish_calls, 1);
    EXPECT_EQ(made->Open(), GC_ERR_SUCCESS);
    made->Close();
    EXPECT_EQ(gentl_test::g_assertions_seen.load(), 0);
}

} // namespace
