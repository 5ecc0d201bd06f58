#pragma once
// The faults only a last guard caught, counted for the whole library: an exception that reached the
// exception barrier of an exported function (a GenTL function or an SDK one), a thread body that let
// one out (a thread of the GenTL side or of the SDK's stream).  Each is a fault of the library even
// though the host goes on.  The library itself never reads the counts: the test producer shows them to
// the programs that hunt for such faults.  A last guard below the GenTL side (the SDK's) also hands its
// fault to the reporter that side installs, so that the shipped producer's log tells of it.

#include <cstdint>

namespace platform {

enum class GuardedFault { kEscapedCall, kEndedThread };

// Counts one fault; the guard that caught it tells of it itself.
void CountGuardedFault(GuardedFault fault) noexcept;
// Counts one fault and hands it, with what was caught (`what`, never null), to the installed reporter.
void ReportGuardedFault(GuardedFault fault, const char* what) noexcept;
uint64_t GuardedFaultCount(GuardedFault fault) noexcept;

// Where ReportGuardedFault tells of a fault; null: nowhere.  The reporter must not throw and may run on
// any thread at any time, as long as its library is loaded.
using GuardedFaultReporter = void (*)(GuardedFault fault, const char* what) noexcept;
void SetGuardedFaultReporter(GuardedFaultReporter reporter) noexcept;

} // namespace platform
