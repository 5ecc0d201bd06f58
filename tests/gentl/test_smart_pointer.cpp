// ctest-labels: tsan
// SmartPointer: reference counts under copy, assignment and release (also from many threads at once),
// DynamicPointerCast, aliases and swaps, and the object's fate when the count block cannot be allocated.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/gentl/FailingAllocation.h"
#include "tests/gentl/GenTLTestSupport.h"
#include "vezer_izov/runtime/SmartPointers.h"

namespace {

using GenTLCore::DynamicPointerCast;
using GenTLCore::SmartPointer;

// Counts deletions in a counter owned by the test, which must outlive the object. The virtual
// destructor makes deleting a Derived through a Base pointer well defined.
struct Base {
    explicit Base(std::atomic<int>* deletions) : deletions_(deletions) {}
    virtual ~Base() { deletions_->fetch_add(1); }
    std::atomic<int>* deletions_;
};
struct Derived : Base {
    using Base::Base;
    int value = 42;
};
// A sibling of Derived, so that a cast of a Derived object to it has to fail.
struct Other : Base {
    using Base::Base;
};

// A count block exists even without an object, which is why the count reads 1 and not 0 here, and
// why constructing an empty pointer can fail for lack of memory further down.
TEST(SmartPointer, EmptyPointerOwnsItsOwnCount)
{
    SmartPointer<Base> empty;
    EXPECT_EQ(empty.Get(), nullptr);
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.UseCount(), 1);
    SmartPointer<Base> from_null(nullptr);
    EXPECT_EQ(from_null.UseCount(), 1);
}

TEST(SmartPointer, AliasSharesTheOwnersCountAndSwapMovesOwnership)
{
    std::atomic<int> deletions{0};
    SmartPointer<Base> owner(new Derived(&deletions));
    // The static_cast is valid because owner really holds a Derived. The alias joins the owner's
    // count instead of starting a second one, which would delete the object twice.
    SmartPointer<Derived> alias = GenTLCore::SharedAlias(owner, static_cast<Derived*>(owner.Get()));
    EXPECT_EQ(owner.UseCount(), 2);
    EXPECT_EQ(alias->value, 42);
    owner = SmartPointer<Base>();
    EXPECT_EQ(deletions, 0) << "the alias keeps the object alive";

    SmartPointer<Derived> empty;
    // Pointer and count block move together: alias ends with the null pointer and its separate
    // count of 1, while empty takes over the object as its sole holder.
    empty.Swap(alias);
    EXPECT_FALSE(alias);
    EXPECT_EQ(alias.UseCount(), 1);
    EXPECT_EQ(empty.UseCount(), 1);
    EXPECT_EQ(empty->value, 42);
    empty = SmartPointer<Derived>();
    EXPECT_EQ(deletions, 1);
}

TEST(SmartPointer, CopiesShareTheCountAndTheLastReleaseDeletesOnce)
{
    std::atomic<int> deletions{0};
    {
        SmartPointer<Base> a(new Base(&deletions));
        EXPECT_EQ(a.UseCount(), 1);
        {
            SmartPointer<Base> b(a);
            SmartPointer<Base> c = b;
            // Three holders: a, the copy-constructed b, and c, which is an initialisation and not
            // an assignment.
            EXPECT_EQ(a.UseCount(), 3);
            EXPECT_EQ(b.Get(), a.Get());
        }
        EXPECT_EQ(a.UseCount(), 1);
        EXPECT_EQ(deletions, 0);
    }
    EXPECT_EQ(deletions, 1);
}

TEST(SmartPointer, AssignmentReleasesThePreviousObjectAndSurvivesSelfAssignment)
{
    std::atomic<int> first{0}, second{0};
    SmartPointer<Base> a(new Base(&first));
    SmartPointer<Base> b(new Base(&second));
    SmartPointer<Base> a_copy = a;

    SmartPointer<Base>& same = a; // through a reference, as a consumer's code would reach it
    a = same;                     // self-assignment keeps object and count
    EXPECT_EQ(a.UseCount(), 2);
    // Both sides already share one count, so the assignment must leave it at 2; dropping the old
    // reference and not counting the new one would give 1.
    a = a_copy; // another copy sharing the same count
    EXPECT_EQ(a.UseCount(), 2);
    EXPECT_EQ(first, 0);

    a = b;
    EXPECT_EQ(first, 0) << "a_copy still holds the first object";
    EXPECT_EQ(b.UseCount(), 2);
    // a_copy was the last holder of the first object, which is deleted here. The second object now
    // has b, a and a_copy.
    a_copy = b;
    EXPECT_EQ(first, 1);
    EXPECT_EQ(b.UseCount(), 3);

    // b leaves the shared count, which goes from 3 to 2, and gets a fresh one of its own.
    b.Reset();
    EXPECT_FALSE(b);
    EXPECT_EQ(b.UseCount(), 1);
    EXPECT_EQ(a.UseCount(), 2);
    a.Reset();
    a_copy.Reset();
    EXPECT_EQ(second, 1);
}

TEST(SmartPointer, DerivedPointerConvertsToBaseSharingTheCount)
{
    std::atomic<int> deletions{0};
    SmartPointer<Derived> d(new Derived(&deletions));
    {
        SmartPointer<Base> b = d;
        EXPECT_EQ(d.UseCount(), 2);
        EXPECT_EQ(b.Get(), d.Get());
    }
    EXPECT_EQ(d.UseCount(), 1);
    EXPECT_EQ(deletions, 0);
}

TEST(SmartPointer, DynamicPointerCastSharesOnSuccessAndIsEmptyOtherwise)
{
    std::atomic<int> deletions{0};
    SmartPointer<Base> base(new Derived(&deletions));

    SmartPointer<Derived> derived = DynamicPointerCast<Derived>(base);
    ASSERT_TRUE(derived);
    EXPECT_EQ(derived->value, 42);
    EXPECT_EQ(base.UseCount(), 2);

    SmartPointer<Other> other = DynamicPointerCast<Other>(base);
    EXPECT_FALSE(other);
    EXPECT_EQ(other.UseCount(), 1) << "a failed cast has a count of its own";
    EXPECT_EQ(base.UseCount(), 2) << "the source is unchanged";

    SmartPointer<Base> empty;
    SmartPointer<Derived> from_empty = DynamicPointerCast<Derived>(empty);
    EXPECT_FALSE(from_empty);
    EXPECT_EQ(empty.UseCount(), 1);

    base.Reset();
    EXPECT_EQ(deletions, 0) << "the cast result keeps the object alive";
    derived.Reset();
    EXPECT_EQ(deletions, 1);
}

TEST(SmartPointer, FailedCountAllocationDeletesTheObjectOnceAndPropagates)
{
    std::atomic<int> deletions{0};
    Base* raw = new Base(&deletions);
    // Armed after the object is created, so that the failure hits the allocation of the count
    // block and not that of the object.
    gentl_test::FailAllocationAfter(0);
    // The constructor has deleted the object by the time the exception arrives, so raw dangles and
    // must not be deleted here.
    EXPECT_THROW(SmartPointer<Base>{raw}, std::bad_alloc);
    EXPECT_EQ(deletions, 1);

    // An empty pointer allocates its count too, so default construction can throw as well.
    gentl_test::FailAllocationAfter(0);
    EXPECT_THROW(SmartPointer<Base>{}, std::bad_alloc);
    gentl_test::t_fail_countdown = 0;
}

TEST(SmartPointer, DereferencingAnEmptyPointerIsAnInternalError)
{
    gentl_test::ExpectAssertion("pointer != NULL", "Checked");
    gentl_test::ScopedAssertionHandler handler(&gentl_test::ThrowingHandler);
    SmartPointer<Derived> empty;
    try {
        (void)empty->value;
        FAIL() << "no assertion";
    } catch (const gentl_test::AssertionFailure& failure) {
        EXPECT_STREQ(failure.what(), "pointer != NULL");
    }
    EXPECT_THROW((void)*empty, gentl_test::AssertionFailure);
}

TEST(SmartPointer, ConcurrentCopiesAssignmentsAndReleasesDeleteExactlyOnce)
{
    constexpr int kRounds = 50;
    constexpr int kThreads = 8;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> deletions{0};
        // Holds the threads back until the last one has been started, so that their loops overlap.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        {
            SmartPointer<Base> shared(new Derived(&deletions));
            for (int t = 0; t < kThreads; ++t) {
                // Each thread gets its own instance (one instance is never shared between threads).
                threads.emplace_back([mine = shared, &go, &deletions, t]() mutable {
                    while (!go.load())
                        std::this_thread::yield();
                    std::atomic<int> local_deletions{0};
                    SmartPointer<Base> spare(new Base(&local_deletions));
                    for (int i = 0; i < 200; ++i) {
                        SmartPointer<Base> copy = mine;
                        SmartPointer<Base> other = spare;
                        // Moves other from the spare object to the shared one. The spare count
                        // goes from 2 back to 1, so its deletion counter must still read 0 after
                        // the loop.
                        other = copy;
                        // Adding t shifts the casts, so that the threads do not all cast in the
                        // same iteration.
                        if ((i + t) % 3 == 0) {
                            SmartPointer<Derived> cast = DynamicPointerCast<Derived>(other);
                            EXPECT_TRUE(cast);
                        }
                    }
                    EXPECT_EQ(local_deletions.load(), 0);
                    spare.Reset();
                    EXPECT_EQ(local_deletions.load(), 1);
                    // Checked before the reset: while mine holds a reference, no other thread's
                    // release may have deleted the object.
                    EXPECT_EQ(deletions.load(), 0) << "this thread still holds the object";
                    mine.Reset();
                });
            }
        } // the main thread's reference goes while the others still work
        go = true;
        for (std::thread& th : threads)
            th.join();
        // Read after the joins, when the last of the eight holders has let go.
        EXPECT_EQ(deletions.load(), 1) << "round " << round;
    }
}

} // namespace
