#pragma once
// Per-thread last errors and the one failure path of the GenTL side.
//
// ReportError logs the failure ("TLErr", level Error) and records code and text as the calling thread's
// last error, which GCGetLastError reads back.  A thread has no record until its first recorded failure
// (reading gives {0, "No Error"}); a thread that ends frees its record.  Once error recording is
// switched off at unload, failures are neither logged nor recorded, and no record is read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/ThreadLocalSlot.h"
#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace GenTLCore {

// "GC_ERR_SUCCESS" ... "GC_ERR_BUSY" for 0 and -1001 to -1022; "Unknown error code" for any other code.
const char* ErrorCodeName(GC_ERROR code) noexcept;

struct LastErrorInfo {
    GC_ERROR code = GC_ERR_SUCCESS;
    std::string text = "No Error";
};

// The store of every thread's record.  Its lock guards the set and all records; it is the innermost lock
// of the framework, and nothing that takes another lock is called while it is held.
class TLSControl : public StaticInitializationHelper {
public:
    TLSControl();
    // Frees the thread-local slot, then every record still in the set.
    ~TLSControl() override;
    TLSControl(const TLSControl&) = delete;
    TLSControl& operator=(const TLSControl&) = delete;

    // Switches error recording off for the rest of the process.
    void Shutdown() override;

    // False when no thread-local slot could be created: nothing is ever recorded then.
    bool IsValid() const noexcept { return slot_.has_value() && slot_->Valid(); }

    // Stores code and text as the calling thread's last error.  False when the slot is missing or memory
    // ran out (the failure is then not recorded).
    bool SetLastError(GC_ERROR code, std::string_view text) noexcept;
    // The calling thread's record, or {0, "No Error"} when it has none.  False when the slot is missing.
    bool GetLastError(LastErrorInfo& out) noexcept;
    // Every record back to {0, "No Error"}; records are kept.
    void ResetAll() noexcept;
    // Frees the calling thread's record.
    void ReleaseThread() noexcept;
    // Number of live records (diagnostics and tests).
    size_t RecordCount() noexcept;

private:
    struct Record {
        TLSControl* owner;
        LastErrorInfo info;
    };
    static void OnThreadExit(void* value) noexcept;
    void ReleaseRecord(Record* record) noexcept;

    std::optional<platform::ThreadLocalSlot> slot_;
    std::set<Record*> records_;
    CriticalSection lock_;
};

// The single thread-local error control, created on first use; null when memory ran out (a later call
// tries again).  Never deleted here (the unload does).
TLSControl* GetTLSControl() noexcept;

// True once TLSControl::Shutdown ran; never cleared.
bool IsErrorRecordingOff() noexcept;

// The standard failure path: unless recording is off, log the failure, then record it as the calling
// thread's last error.  Returns the code unchanged, so a failing operation returns what it reports.
GC_ERROR ReportError(GC_ERROR code, std::string_view text) noexcept;
// The same, answering whether the record was stored.
bool ReportErrorRecorded(GC_ERROR code, std::string_view text) noexcept;

// Writes "GenTL interface call failure: <code name>, <text>" under "TLErr" at level Error, when code is
// not 0 and the log level is at least Error.
void LogErrorReport(GC_ERROR code, std::string_view text) noexcept;

// Copies the calling thread's record.  False when recording is off or there is no usable control.
bool GetLastErrorInfo(LastErrorInfo& out) noexcept;
// Sets every thread's record back to {0, "No Error"} (library initialisation).
void ResetAllLastErrors() noexcept;
// Frees the calling thread's record (thread end, library unload).
void ReleaseThreadLastError() noexcept;

// The faults only a last guard caught: an exception that reached an export's barrier, a thread body that
// let one out.  Each is a fault of the library even though the host goes on; the library itself never
// reads the counts, the test producer shows them to the programs that hunt for such faults.  The counts
// are the whole library's (platform/GuardedFaults.h): those the SDK's own barrier and stream threads
// caught are among them, and this side writes a line of its log at level Error for each of those.
enum class GuardedFault { kEscapedCall, kEndedThread };
void CountGuardedFault(GuardedFault fault) noexcept;
uint64_t GuardedFaultCount(GuardedFault fault) noexcept;

} // namespace GenTLCore
