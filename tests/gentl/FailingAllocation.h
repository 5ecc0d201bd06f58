#pragma once
// The test program replaces the global allocation functions (FailingAllocation.cpp, linked once into
// the program) so that a test can make a chosen allocation of its own thread fail with std::bad_alloc.

#include <cstdlib>
#include <new>

namespace gentl_test {

// 0: off.  n > 0: the n-th allocation from now on this thread throws.
inline thread_local int t_fail_countdown = 0;

inline void FailAllocationAfter(int allocations_that_succeed)
{
    t_fail_countdown = allocations_that_succeed + 1;
}

} // namespace gentl_test
