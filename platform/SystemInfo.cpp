/*
 * Reads the kernel's thread id and the monotonic clock for the diagnostics.
 */
#include "platform/SystemInfo.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace platform {

uint32_t CurrentThreadId() noexcept
{
    return static_cast<uint32_t>(::syscall(SYS_gettid));
}

uint32_t TickCount32() noexcept
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Both parts are whole milliseconds: 2 s and 5500000 ns give 2005.
    const uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

} // namespace platform
