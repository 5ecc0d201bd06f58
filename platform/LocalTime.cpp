/*
 * Gives wall-clock local time and a monotonic millisecond count. A replacement source, when set,
 * takes over the wall clock only; the release store pairs with the acquire load, so a thread that
 * sees the new source also sees what was written before it was set.
 */
#include "platform/LocalTime.h"

#include <atomic>
#include <ctime>

namespace platform {

namespace {
std::atomic<LocalTimeSource> g_source{nullptr};
}

LocalTime localTimeNow()
{
    if (LocalTimeSource source = g_source.load(std::memory_order_acquire))
        return source();
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    LocalTime result;
    // tm counts years from 1900 and months from 0, so 124 and 0 become January 2024.
    result.year = local.tm_year + 1900;
    result.month = local.tm_mon + 1;
    result.day = local.tm_mday;
    result.hour = local.tm_hour;
    result.minute = local.tm_min;
    result.second = local.tm_sec;
    result.millisecond = static_cast<int>(now.tv_nsec / 1000000);
    return result;
}

void setLocalTimeSourceForTests(LocalTimeSource source)
{
    g_source.store(source, std::memory_order_release);
}

int64_t monotonicMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds and the sub-second part are converted separately, so nothing can overflow.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace platform
