#include "platform/ScanStamps.h"

#ifdef ORT_SCAN_STAMPS

#include <atomic>
#include <chrono>

namespace platform {

namespace {

constexpr uint64_t kSlots = 4096;

// Relaxed atomics: each step of a scan is handed on to the next thread through a queue whose lock orders
// the stamps; the reader looks only at scans that have passed every step it reads.
struct Slot {
    std::atomic<uint64_t> id{0};
    std::atomic<uint64_t> ns[kScanStepCount];
};

Slot* Table()
{
    static Slot* const table = new Slot[kSlots](); // never freed: stamps may come until the process ends
    return table;
}

} // namespace

uint64_t ScanStampNow() noexcept
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void StampScan(ScanStep step, uint64_t scan_id) noexcept
{
    StampScanAt(step, scan_id, ScanStampNow());
}

void StampScanAt(ScanStep step, uint64_t scan_id, uint64_t now) noexcept
{
    const auto at = static_cast<unsigned>(step);
    if (at >= kScanStepCount || now == 0)
        return;
    Slot& slot = Table()[scan_id % kSlots];
    // The slot's id is stored one above the scan id, so that a cleared slot (0) holds no scan.
    if (slot.id.load(std::memory_order_relaxed) != scan_id + 1) {
        for (auto& stamp : slot.ns)
            stamp.store(0, std::memory_order_relaxed);
        slot.id.store(scan_id + 1, std::memory_order_relaxed);
    }
    slot.ns[at].store(now, std::memory_order_relaxed);
}

bool ReadScanStamps(uint64_t scan_id, uint64_t (&ns)[kScanStepCount]) noexcept
{
    const Slot& slot = Table()[scan_id % kSlots];
    if (slot.id.load(std::memory_order_relaxed) != scan_id + 1)
        return false;
    for (unsigned i = 0; i < kScanStepCount; ++i)
        ns[i] = slot.ns[i].load(std::memory_order_relaxed);
    return true;
}

} // namespace platform

#endif
