#include "platform/ThreadPriority.h"

#include <errno.h>
#include <sys/resource.h>

#include <iterator>

namespace platform {

namespace {

struct LevelNice {
    int32_t level;
    int nice;
};

// Spread over the nice range so that every level keeps its order and the two outer levels use its ends.
constexpr LevelNice kLevels[] = {
    {kThreadPriorityIdle, 19},          {kThreadPriorityLowest, 10},      {kThreadPriorityBelowNormal, 5},
    {kThreadPriorityNormal, 0},         {kThreadPriorityAboveNormal, -5}, {kThreadPriorityHighest, -10},
    {kThreadPriorityTimeCritical, -20},
};

} // namespace

bool NiceForThreadPriority(int32_t priority, int* nice) noexcept
{
    for (const LevelNice& l : kLevels) {
        if (l.level == priority) {
            *nice = l.nice;
            return true;
        }
    }
    return false;
}

int32_t ThreadPriorityForNice(int nice) noexcept
{
    const LevelNice* best = &kLevels[0];
    int best_distance = nice > best->nice ? nice - best->nice : best->nice - nice;
    for (const LevelNice& l : kLevels) {
        const int distance = nice > l.nice ? nice - l.nice : l.nice - nice;
        if (distance < best_distance) {
            best = &l;
            best_distance = distance;
        }
    }
    return best->level;
}

PriorityResult ApplyThreadPriority(uint32_t tid, int32_t priority) noexcept
{
    int nice = 0;
    if (!NiceForThreadPriority(priority, &nice))
        return PriorityResult::kInvalidLevel;
    // With PRIO_PROCESS and a thread id, Linux changes that one thread only.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0)
        return PriorityResult::kApplied;
    if (errno == EPERM || errno == EACCES)
        return PriorityResult::kNoPrivilege;
    return PriorityResult::kFailed;
}

int32_t ReadThreadPriority(uint32_t tid) noexcept
{
    // -1 is also a valid nice value: only errno tells a failure apart.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (nice == -1 && errno != 0)
        return kThreadPriorityErrorReturn;
    return ThreadPriorityForNice(nice);
}

} // namespace platform
