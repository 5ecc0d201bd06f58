#pragma once
// The acquisition a scan belongs to: a counter that starts at 1 and grows by one at every acquisition
// start.  Scans are stamped with it when they are taken up; a scan whose stamp differs from the
// current value belongs to an earlier acquisition.

#include <atomic>
#include <cstdint>

class AcquisitionEpoch {
public:
    uint64_t Get() const { return value_.load(std::memory_order_acquire); }
    // Returns the new value.
    uint64_t Advance() { return value_.fetch_add(1, std::memory_order_acq_rel) + 1; }

private:
    std::atomic<uint64_t> value_{1};
};
