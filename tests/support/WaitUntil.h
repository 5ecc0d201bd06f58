#pragma once
// The wait itself, without the test framework, for programs that are not gtest programs (the stress
// program); tests include WaitFor.h, which brings this.  The wait is PollWait.h's, which the C test
// programs call directly.

#include <chrono>

#include "tests/support/PollWait.h"

namespace testwait {

inline constexpr int kSlowdown = ORT_TEST_SLOWDOWN;

// The default deadline: far beyond any event a passing test waits for.
inline constexpr std::chrono::milliseconds kDeadline{ORT_TEST_DEADLINE_MS};

// `deadline` as this build needs it.
inline std::chrono::milliseconds Scaled(std::chrono::milliseconds deadline)
{
    return deadline * kSlowdown;
}

// The most a step expected to take `expected` may take before a test calls it too slow: ten times as
// long, and no bound at all under the sanitizers.
inline std::chrono::milliseconds TimeBound(std::chrono::milliseconds expected)
{
    // "No bound" is a bound of about eleven days: far beyond any run, and still comparable with
    // nanosecond durations without overflow.
    return kSlowdown == 1 ? expected * 10 : std::chrono::milliseconds(1'000'000'000);
}

// True once `condition` holds; false when `deadline` passed first.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds deadline = kDeadline)
{
    const auto holds = [](void* held) -> int { return (*static_cast<Condition*>(held))() ? 1 : 0; };
    return ort_test_wait(holds, &condition, static_cast<long>(deadline.count())) != 0;
}

} // namespace testwait
