#pragma once
// Time stamps of a scan's hand-overs on its way from the socket to a GenTL consumer, so that a benchmark
// can tell which step its latency goes to.  Compiled in only when the build is configured with
// ORT_SCAN_STAMPS (off by default: the shipped library and the test builds leave it off); otherwise
// `StampScan` is an empty inline function and every caller's look-up of a scan id is discarded as dead
// code behind `kScanStamps`.
//
// The stamps are kept per scan id (the container id the SDK reports as the frame id) in a table of
// 4096 slots: a slot is reused 4096 scans later.  One sensor at a time: two sensors' scans of the same
// id would share a slot.

#include <cstdint>

namespace platform {

// The hand-overs, in the order a scan passes them.
enum class ScanStep : unsigned {
    HeaderSeen,      // the SDK's decoder has found the container's header and has its buffer (decoder thread)
    Received,        // the container's last byte has been received (stream receive thread)
    Assembled,       // the container's last byte is in that buffer, checksummed as it came (decoder thread)
    Decoded,         // the container is parsed and its checksum compared (stream consumer thread)
    Callback,        // the SDK calls the frame callback (its stream consumer thread)
    FrameQueued,     // the callback has put the frame handle into the frame-handle queue
    FramePopped,     // the engine thread has taken the handle out
    CopyStart,       // the engine asks the SDK for the container
    CopyEnd,         // the container is in the consumer's buffer
    EngineOutput,    // the filled buffer is in the engine's output queue
    BufferTaken,     // the acquisition thread has taken it from there
    NewBufferQueued, // the buffer is in the new-buffer event's queue
    EventDataWoken,  // EventGetData hands it to the consumer's thread
};
inline constexpr unsigned kScanStepCount = 13;

// A short name of each step, for the benchmarks' tables.
constexpr const char* ScanStepName(ScanStep step) noexcept
{
    constexpr const char* kNames[kScanStepCount] = {
        "header seen",  "received",          "assembled",         "decoded",  "callback",
        "frame queued", "frame popped",      "copy start",        "copy end", "engine output",
        "buffer taken", "new-buffer queued", "EventGetData woken"};
    return static_cast<unsigned>(step) < kScanStepCount ? kNames[static_cast<unsigned>(step)] : "?";
}

#ifdef ORT_SCAN_STAMPS
inline constexpr bool kScanStamps = true;
// Notes the steady clock's time for `step` of scan `scan_id`.  The first step a scan reaches in a slot
// another scan used clears that scan's stamps.
void StampScan(ScanStep step, uint64_t scan_id) noexcept;
// The same with a time taken earlier by ScanStampNow (by another thread that did not know the scan id).
void StampScanAt(ScanStep step, uint64_t scan_id, uint64_t ns) noexcept;
uint64_t ScanStampNow() noexcept;
// The stamps of `scan_id` in steady-clock nanoseconds, 0 where the scan did not pass a step; false when
// the table holds nothing of it.
bool ReadScanStamps(uint64_t scan_id, uint64_t (&ns)[kScanStepCount]) noexcept;
#else
inline constexpr bool kScanStamps = false;
inline void StampScan(ScanStep, uint64_t) noexcept {}
inline void StampScanAt(ScanStep, uint64_t, uint64_t) noexcept {}
inline uint64_t ScanStampNow() noexcept
{
    return 0;
}
inline bool ReadScanStamps(uint64_t, uint64_t (&)[kScanStepCount]) noexcept
{
    return false;
}
#endif

} // namespace platform
