#pragma once
// Thread id and tick count as the diagnostics show them.

#include <cstdint>

namespace platform {

// The kernel's id of the calling thread (gettid), as seen in /proc and by debuggers.
uint32_t CurrentThreadId() noexcept;

// Milliseconds of the monotonic clock cut to 32 bits: wraps after about 49.7 days.
uint32_t TickCount32() noexcept;

} // namespace platform
