#pragma once
// Replaces the global allocation functions of one test program so that a test can make a chosen
// allocation of its own thread fail with std::bad_alloc.  Include in exactly one file per program.

#include <cstdlib>
#include <new>

namespace gentl_test {

// 0: off.  n > 0: the n-th allocation from now on this thread throws.
inline thread_local int t_fail_countdown = 0;

inline void FailAllocationAfter(int allocations_that_succeed) { t_fail_countdown = allocations_that_succeed + 1; }

}  // namespace gentl_test

// The replacements pair malloc with free themselves; the compiler cannot see that they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (gentl_test::t_fail_countdown > 0 && --gentl_test::t_fail_countdown == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
