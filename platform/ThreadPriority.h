#pragma once
// Thread priorities.  The framework speaks in the Windows priority levels (what consumers read back and
// write through the GenTL registers); applying one sets the thread's nice value.

#include <cstdint>

namespace platform {

inline constexpr int32_t kThreadPriorityIdle = -15;
inline constexpr int32_t kThreadPriorityLowest = -2;
inline constexpr int32_t kThreadPriorityBelowNormal = -1;
inline constexpr int32_t kThreadPriorityNormal = 0;
inline constexpr int32_t kThreadPriorityAboveNormal = 1;
inline constexpr int32_t kThreadPriorityHighest = 2;
inline constexpr int32_t kThreadPriorityTimeCritical = 15;
// The answer of a failed priority query.
inline constexpr int32_t kThreadPriorityErrorReturn = 0x7FFFFFFF;

// The nice value a priority level maps to; false for a value that is not a level.
bool NiceForThreadPriority(int32_t priority, int* nice) noexcept;
// The level nearest to a nice value (exact for the values the levels map to).
int32_t ThreadPriorityForNice(int nice) noexcept;

enum class PriorityResult {
    kApplied,
    kNoPrivilege,  // the system refused to raise it for lack of privilege
    kInvalidLevel, // not one of the levels
    kFailed,       // no such thread, or another refusal
};

// Applies a level to the thread with the given kernel id (gettid).
PriorityResult ApplyThreadPriority(uint32_t tid, int32_t priority) noexcept;

// The level of the thread with the given kernel id, or kThreadPriorityErrorReturn when it cannot be read.
int32_t ReadThreadPriority(uint32_t tid) noexcept;

} // namespace platform
