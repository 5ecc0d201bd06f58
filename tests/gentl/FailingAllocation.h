#pragma once
// The test program replaces the global allocation functions (FailingAllocation.cpp, linked once into
// the program) so that a test can make a chosen allocation of its own thread fail with std::bad_alloc.

#include <cstdlib>
#include <new>

namespace gentl_test {

// 0: off.  n > 0: the n-th allocation from now on this thread throws.
inline thread_local int t_fail_countdown = 0;

// true: every allocation on this thread fails until it is cleared (a step of a thread that runs out of
// memory altogether).
inline thread_local bool t_fail_every = false;
// Allocations failed on this thread, by either switch.
inline thread_local int t_failed_allocations = 0;

inline void FailAllocationAfter(int allocations_that_succeed)
{
    t_fail_countdown = allocations_that_succeed + 1;
}

} // namespace gentl_test
