#pragma once
// Wall-clock local time with milliseconds, and a monotonic millisecond clock.

#include <cstdint>

namespace platform {

struct LocalTime {
    int year = 0;        // e.g. 2024
    int month = 0;       // 1..12
    int day = 0;         // 1..31
    int hour = 0;        // 0..23
    int minute = 0;      // 0..59
    int second = 0;      // 0..60 (leap second)
    int millisecond = 0; // 0..999
};

// The local time now, read once from the wall clock.
LocalTime localTimeNow();

// Tests that need a known time stamp replace the wall clock; nullptr gives the system clock back.
using LocalTimeSource = LocalTime (*)();
void setLocalTimeSourceForTests(LocalTimeSource source);

// Milliseconds of CLOCK_MONOTONIC (arbitrary origin, never goes back, unaffected by clock changes).
int64_t monotonicMs();

} // namespace platform
