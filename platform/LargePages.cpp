#include "platform/LargePages.h"

#include <sys/mman.h>

#include <cstdint>

namespace platform {

bool AdviseLargePages(void* at, size_t bytes) noexcept
{
    constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(at);
    if (at == nullptr || bytes > UINTPTR_MAX - begin)
        return false;
    const uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
    const uintptr_t end = (begin + bytes) & ~(kLargePage - 1);
    if (first >= end)
        return false;
    return ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE) == 0;
}

} // namespace platform
