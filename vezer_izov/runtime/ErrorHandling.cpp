/*
 * Keeps a last-error record for each thread that has reported a failure, and wraps it in free
 * functions for the library. ReportError passes through ReportErrorRecorded, which tests the off
 * flag, writes the log line and then lets the shared TLSControl store code and text. A record is
 * reachable both from its thread's slot and from the control's set, so creating or freeing one has
 * to keep the two in step under the lock. The last functions translate guarded faults for the
 * platform layer, which keeps the counts, and log the faults caught there.
 */
#include "vezer_izov/runtime/ErrorHandling.h"

#include <atomic>
#include <new>

#include "platform/GuardedFaults.h"
#include "vezer_izov/runtime/Logger.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore {

namespace {

// Kept outside TLSControl so that it can be tested without creating a control or touching one.
// Nothing here sets it back to false.
std::atomic<bool> g_recording_off{false};

struct CodeName {
    GC_ERROR code;
    const char* name;
};

// The # operator keeps the spelling of the argument, so GENTL_CODE_NAME(GC_ERR_IO) gives {-1010,
// "GC_ERR_IO"} and name and value cannot drift apart.
#define GENTL_CODE_NAME(code)                                                                                \
    {                                                                                                        \
        code, #code                                                                                          \
    }
constexpr CodeName kCodeNames[] = {
    GENTL_CODE_NAME(GC_ERR_SUCCESS),
    GENTL_CODE_NAME(GC_ERR_ERROR),
    GENTL_CODE_NAME(GC_ERR_NOT_INITIALIZED),
    GENTL_CODE_NAME(GC_ERR_NOT_IMPLEMENTED),
    GENTL_CODE_NAME(GC_ERR_RESOURCE_IN_USE),
    GENTL_CODE_NAME(GC_ERR_ACCESS_DENIED),
    GENTL_CODE_NAME(GC_ERR_INVALID_HANDLE),
    GENTL_CODE_NAME(GC_ERR_INVALID_ID),
    GENTL_CODE_NAME(GC_ERR_NO_DATA),
    GENTL_CODE_NAME(GC_ERR_INVALID_PARAMETER),
    GENTL_CODE_NAME(GC_ERR_IO),
    GENTL_CODE_NAME(GC_ERR_TIMEOUT),
    GENTL_CODE_NAME(GC_ERR_ABORT),
    GENTL_CODE_NAME(GC_ERR_INVALID_BUFFER),
    GENTL_CODE_NAME(GC_ERR_NOT_AVAILABLE),
    GENTL_CODE_NAME(GC_ERR_INVALID_ADDRESS),
    GENTL_CODE_NAME(GC_ERR_BUFFER_TOO_SMALL),
    GENTL_CODE_NAME(GC_ERR_INVALID_INDEX),
    GENTL_CODE_NAME(GC_ERR_PARSING_CHUNK_DATA),
    GENTL_CODE_NAME(GC_ERR_INVALID_VALUE),
    GENTL_CODE_NAME(GC_ERR_RESOURCE_EXHAUSTED),
    GENTL_CODE_NAME(GC_ERR_OUT_OF_MEMORY),
    GENTL_CODE_NAME(GC_ERR_BUSY),
    // The table ends here on purpose: GC_ERR_AMBIGUOUS and custom codes are unknown to this log.
};
#undef GENTL_CODE_NAME

} // namespace

const char* ErrorCodeName(GC_ERROR code) noexcept
{
    // A code outside the table, such as -1023 or -10000, runs through the loop to the fallback.
    // Both returns give string literals, so the caller never frees the pointer and may keep it.
    for (const CodeName& entry : kCodeNames)
        if (entry.code == code)
            return entry.name;
    return "Unknown error code";
}

TLSControl::TLSControl()
{
    // The callback is a static function that gets only the slot's value, which is why each Record
    // carries its owner.
    slot_.emplace(&TLSControl::OnThreadExit);
}

TLSControl::~TLSControl()
{
    // The slot goes first, so that no ending thread hands in a record after the set has been emptied.
    const bool had_slot = IsValid();
    slot_.reset();
    // Without a slot SetLastError returns before it inserts anything, so the set is empty here.
    if (!had_slot)
        return;
    ScopedLock guard(lock_);
    for (Record* record : records_)
        delete record;
    records_.clear();
}

void TLSControl::Shutdown()
{
    g_recording_off.store(true, std::memory_order_seq_cst);
}

bool TLSControl::SetLastError(GC_ERROR code, std::string_view text) noexcept
{
    if (!IsValid())
        return false;
    try {
        ScopedLock guard(lock_);
        Record* record = static_cast<Record*>(slot_->Get());
        // First failure on this thread. The record enters the set before the slot, and each
        // failing step undoes the ones before it.
        if (record == nullptr) {
            record = new Record{this, LastErrorInfo{}};
            try {
                records_.insert(record);
            } catch (...) {
                delete record;
                return false;
            }
            if (!slot_->Set(record)) {
                // A record left in the set without its slot could not be found again by its
                // thread, and the next failure would add another.
                records_.erase(record);
                delete record;
                return false;
            }
        }
        // Copy first, so that running out of memory leaves the previous record intact.
        std::string copy(text);
        record->info.code = code;
        // Swapping does not allocate, so code and text change together. The old text is freed when
        // the local copy goes out of scope.
        record->info.text.swap(copy);
        return true;
    } catch (...) {
        // If copying the text failed on a thread's first report, its new record stays in place
        // with the default {0, "No Error"}.
        return false;
    }
}

bool TLSControl::GetLastError(LastErrorInfo& out) noexcept
{
    if (!IsValid())
        return false;
    try {
        ScopedLock guard(lock_);
        const Record* record = static_cast<const Record*>(slot_->Get());
        if (record != nullptr) {
            out = record->info;
        } else {
            // Reading creates no record, so a thread that only asks for its last error adds
            // nothing to the set.
            out = LastErrorInfo{};
        }
        return true;
    } catch (...) {
        return false;
    }
}

void TLSControl::ResetAll() noexcept
{
    ScopedLock guard(lock_);
    for (Record* record : records_) {
        record->info.code = GC_ERR_SUCCESS;
        record->info.text = "No Error"; // fits the small-string buffer: no allocation
    }
}

void TLSControl::ReleaseThread() noexcept
{
    if (!IsValid())
        return;
    ScopedLock guard(lock_);
    Record* record = static_cast<Record*>(slot_->Get());
    if (record == nullptr)
        return;
    GENTL_ASSERT_TEXT(records_.find(record) != records_.end(),
                      "tls_slots.find (last_err_info) != tls_slots.end ()");
    // The slot is emptied before the record is freed, so that the thread's end does not hand
    // OnThreadExit a dangling pointer.
    slot_->Set(nullptr);
    // ReleaseRecord takes lock_ again while this method holds it, so CriticalSection has to stay
    // re-entrant for one thread.
    ReleaseRecord(record);
}

size_t TLSControl::RecordCount() noexcept
{
    ScopedLock guard(lock_);
    return records_.size();
}

void TLSControl::ReleaseRecord(Record* record) noexcept
{
    ScopedLock guard(lock_);
    // A record that is not in the set was already freed with the whole set.
    if (records_.erase(record) != 0)
        delete record;
}

void TLSControl::OnThreadExit(void* value) noexcept
{
    Record* record = static_cast<Record*>(value);
    if (record != nullptr && record->owner != nullptr)
        record->owner->ReleaseRecord(record);
}

TLSControl* GetTLSControl() noexcept
{
    try {
        // Initialisation of a local static runs once even when several threads make the first call
        // together. Holding a plain pointer means no destructor runs at process exit.
        static TLSControl* const tls_control = new TLSControl();
        return tls_control;
    } catch (const std::bad_alloc&) {
        // The static stays uninitialised, so the next call tries again.
        return nullptr;
    }
}

bool IsErrorRecordingOff() noexcept
{
    return g_recording_off.load(std::memory_order_seq_cst);
}

void LogErrorReport(GC_ERROR code, std::string_view text) noexcept
{
    // The level is tested before the line is built, so a silenced log costs no formatting.
    if (code == GC_ERR_SUCCESS || !IsLogLevelEnabled(kLogLevelError))
        return;
    try {
        TLLogMessage line("TLErr", kLogLevelError);
        line << "GenTL interface call failure: " << ErrorCodeName(code) << ", " << text << std::endl;
    } catch (...) {
    }
}

bool ReportErrorRecorded(GC_ERROR code, std::string_view text) noexcept
{
    // Tested first, so that after Shutdown a failure neither writes to the log nor creates the
    // control.
    if (IsErrorRecordingOff())
        return false;
    LogErrorReport(code, text);
    TLSControl* control = GetTLSControl();
    // False means only that nothing was stored: the log line may still have been written just
    // above.
    return control != nullptr && control->SetLastError(code, text);
}

GC_ERROR ReportError(GC_ERROR code, std::string_view text) noexcept
{
    // The result is dropped on purpose: the caller needs its own code back even when the record
    // could not be stored.
    ReportErrorRecorded(code, text);
    return code;
}

bool GetLastErrorInfo(LastErrorInfo& out) noexcept
{
    if (IsErrorRecordingOff())
        return false;
    TLSControl* control = GetTLSControl();
    return control != nullptr && control->GetLastError(out);
}

void ResetAllLastErrors() noexcept
{
    if (IsErrorRecordingOff())
        return;
    if (TLSControl* control = GetTLSControl())
        control->ResetAll();
}

void ReleaseThreadLastError() noexcept
{
    // The off flag is not consulted, so a thread can still free its record after recording has
    // ended.
    if (TLSControl* control = GetTLSControl())
        control->ReleaseThread();
}

namespace {

platform::GuardedFault PlatformFault(GuardedFault fault) noexcept
{
    // Any value other than kEscapedCall is mapped to kEndedThread, so a new enumerator needs its
    // own case here.
    return fault == GuardedFault::kEscapedCall ? platform::GuardedFault::kEscapedCall
                                               : platform::GuardedFault::kEndedThread;
}

// A last guard below this side (the SDK's barrier or one of its stream threads) caught a fault: the log
// tells of it as it tells of this side's own, so that whoever reads the shipped producer's log sees it.
void LogGuardedFaultBelow(platform::GuardedFault fault, const char* what) noexcept
{
    // The function is noexcept, so an exception from building the log line has to end here or it
    // would terminate the process.
    try {
        if (fault == platform::GuardedFault::kEscapedCall)
            GENTL_LOG("SDK", kLogLevelError,
                      "Internal error: unexpected exception while serving an SDK call: " << what);
        else
            GENTL_LOG("Thread", kLogLevelError, "Thread ended at a fault: " << what);
    } catch (...) {
    }
}

// Installed as the library is loaded, before any thread of it runs.
[[maybe_unused]] const bool g_guarded_fault_reporter_installed =
    (platform::SetGuardedFaultReporter(&LogGuardedFaultBelow), true);

} // namespace

void CountGuardedFault(GuardedFault fault) noexcept
{
    platform::CountGuardedFault(PlatformFault(fault));
}

uint64_t GuardedFaultCount(GuardedFault fault) noexcept
{
    return platform::GuardedFaultCount(PlatformFault(fault));
}

} // namespace GenTLCore
