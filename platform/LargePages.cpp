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

} // namespace

bool AdviseLargePages(void* at, size_t bytes) noexcept
{
    const uintptr_t begin = reinterpret_cast<uintptr_t>(at);
    if (at == nullptr || bytes > UINTPTR_MAX - begin)
        return false;
    const uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
    const uintptr_t end = (begin + bytes) & ~(kLargePage - 1);
    if (first >= end)
        return false;
    return ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE) == 0;
}

void* MapZeroedPages(size_t bytes) noexcept
{
    const uintptr_t page = SmallPage();
    if (bytes == 0 || bytes > PTRDIFF_MAX - kLargePage)
        return nullptr;
    const size_t length = (bytes + page - 1) & ~(page - 1);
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
    const uintptr_t aligned = (base + kLargePage - 1) & ~(kLargePage - 1);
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
    const uintptr_t page = SmallPage();
    const uintptr_t begin = reinterpret_cast<uintptr_t>(at);
    if (at == nullptr || bytes == 0 || bytes > UINTPTR_MAX - begin - page)
        return false;
    const uintptr_t first = begin & ~(page - 1);
    const uintptr_t end = (begin + bytes + page - 1) & ~(page - 1);
    return ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0;
#else
    (void)at;
    (void)bytes;
    return false;
#endif
}

bool DiscardPages(void* at, size_t bytes) noexcept
{
    const uintptr_t page = SmallPage();
    const uintptr_t begin = reinterpret_cast<uintptr_t>(at);
    if (at == nullptr || bytes > UINTPTR_MAX - begin)
        return false;
    const uintptr_t first = (begin + page - 1) & ~(page - 1);
    const uintptr_t end = (begin + bytes) & ~(page - 1);
    if (first >= end)
        return false;
    return ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED) == 0;
}

} // namespace platform
