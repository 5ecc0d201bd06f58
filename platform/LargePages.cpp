#include "platform/LargePages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

namespace {

constexpr uintptr_t kLargePage = uintptr_t{2} << 20;

uintptr_t SmallPage()
{
    static const uintptr_t size = [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<uintptr_t>(page) : uintptr_t{4096};
    }();
    return size;
}

// `unit` is a power of two.
constexpr uintptr_t RoundDown(uintptr_t value, uintptr_t unit)
{
    return value & ~(unit - 1);
}
constexpr uintptr_t RoundUp(uintptr_t value, uintptr_t unit)
{
    return RoundDown(value + unit - 1, unit);
}

// Gives `advice` for the whole `unit`s inside [at, at + bytes), or, `outward`, for every `unit` the
// range touches.  False when that is no unit at all, the range reaches the end of the address space, or
// the system refuses.
bool AdviseUnits(void* at, size_t bytes, uintptr_t unit, bool outward, int advice) noexcept
{
    const uintptr_t begin = reinterpret_cast<uintptr_t>(at);
    if (at == nullptr || bytes == 0 || begin > UINTPTR_MAX - unit || bytes > UINTPTR_MAX - unit - begin)
        return false;
    const uintptr_t first = outward ? RoundDown(begin, unit) : RoundUp(begin, unit);
    const uintptr_t end = outward ? RoundUp(begin + bytes, unit) : RoundDown(begin + bytes, unit);
    if (first >= end)
        return false;
    return ::madvise(reinterpret_cast<void*>(first), end - first, advice) == 0;
}

} // namespace

bool AdviseLargePages(void* at, size_t bytes) noexcept
{
    return AdviseUnits(at, bytes, kLargePage, false, MADV_HUGEPAGE);
}

void* MapZeroedPages(size_t bytes) noexcept
{
    const uintptr_t page = SmallPage();
    if (bytes == 0 || bytes > PTRDIFF_MAX - kLargePage)
        return nullptr;
    const size_t length = RoundUp(bytes, page);
    if (length < kLargePage) {
        void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    // A large page can back only an aligned 2 MiB: reserve one large page more than asked, then give back
    // what lies before the first boundary and after the end.
    void* raw =
        ::mmap(nullptr, length + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = RoundUp(base, kLargePage);
    if (aligned > base)
        ::munmap(raw, aligned - base);
    const uintptr_t tail = aligned + length;
    if (base + length + kLargePage > tail)
        ::munmap(reinterpret_cast<void*>(tail), base + length + kLargePage - tail);
    AdviseLargePages(reinterpret_cast<void*>(aligned), length);
    return reinterpret_cast<void*>(aligned);
}

void UnmapPages(void* at, size_t bytes) noexcept
{
    if (at != nullptr && bytes > 0)
        ::munmap(at, bytes);
}

bool PopulatePages(void* at, size_t bytes) noexcept
{
#ifdef MADV_POPULATE_WRITE
    return AdviseUnits(at, bytes, SmallPage(), true, MADV_POPULATE_WRITE);
#else
    (void)at;
    (void)bytes;
    return false;
#endif
}

bool DiscardPages(void* at, size_t bytes) noexcept
{
    return AdviseUnits(at, bytes, SmallPage(), false, MADV_DONTNEED);
}

} // namespace platform
