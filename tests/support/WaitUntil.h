#pragma once
// The wait itself, without the test framework, for programs that are not gtest programs (the stress
// program); tests include WaitFor.h, which brings this.  A wait looks at the event until it holds or a
// generous deadline passes; nothing here bounds how fast a pass must be.

#include <chrono>
#include <thread>

namespace testwait {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 4;
#else
inline constexpr int kSlowdown = 1;
#endif

// The default deadline: far beyond any event a passing test waits for.
inline constexpr std::chrono::milliseconds kDeadline{30000 * kSlowdown};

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
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::chrono::microseconds step{50};
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        // Looks again soon, then less often, so a long wait costs the machine little.
        std::this_thread::sleep_for(step);
        if (step < std::chrono::milliseconds(5))
            step *= 2;
    }
    return true;
}

} // namespace testwait
