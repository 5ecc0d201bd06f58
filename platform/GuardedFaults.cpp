/*
 * Keeps one atomic counter per fault kind and one atomic reporter pointer, so faults are counted
 * without a mutex.
 */
#include "platform/GuardedFaults.h"

#include <atomic>

namespace platform {

namespace {

// Constant-initialised: counted and read correctly even by code that runs before the library's
// constructors.
constinit std::atomic<uint64_t> g_counts[2] = {};
constinit std::atomic<GuardedFaultReporter> g_reporter{nullptr};

} // namespace

void CountGuardedFault(GuardedFault fault) noexcept
{
    // The enumerator is the index, kEscapedCall 0 and kEndedThread 1, so a third kind needs a
    // larger array.
    g_counts[static_cast<size_t>(fault)].fetch_add(1, std::memory_order_relaxed);
}

void ReportGuardedFault(GuardedFault fault, const char* what) noexcept
{
    CountGuardedFault(fault);
    // Loaded once, so a concurrent reset to null cannot slip between test and call.
    if (const GuardedFaultReporter reporter = g_reporter.load(std::memory_order_acquire))
        reporter(fault, what != nullptr ? what : "unknown");
}

uint64_t GuardedFaultCount(GuardedFault fault) noexcept
{
    return g_counts[static_cast<size_t>(fault)].load(std::memory_order_relaxed);
}

void SetGuardedFaultReporter(GuardedFaultReporter reporter) noexcept
{
    g_reporter.store(reporter, std::memory_order_release);
}

} // namespace platform
