// The test program's replacements of the global allocation functions (see FailingAllocation.h).
#include "tests/gentl/FailingAllocation.h"

#include <cstdlib>
#include <new>

// The replacements pair malloc with free themselves; the compiler cannot see that they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {

bool FailThisAllocation() noexcept
{
    const bool fail =
        gentl_test::t_fail_every || (gentl_test::t_fail_countdown > 0 && --gentl_test::t_fail_countdown == 0);
    if (fail)
        ++gentl_test::t_failed_allocations;
    return fail;
}

} // namespace

void* operator new(std::size_t size)
{
    if (FailThisAllocation())
        throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
// The non-throwing form (std::stable_sort's temporary buffer) comes from malloc too, since the
// replaced delete frees it; it counts like the throwing form, whose failure it answers with null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (FailThisAllocation())
        return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop
