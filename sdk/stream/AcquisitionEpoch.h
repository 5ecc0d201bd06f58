#pragma once
// The acquisition a scan belongs to: a counter that starts at 1 and grows by one at every acquisition
// start.  Each start also records where the stream stood when it was sent (its mark); a scan whose
// container began before that mark belongs to an earlier acquisition, however late the pipeline
// reaches it.  A scan whose stamp differs from the current value is stale.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "sdk/stream/StreamPosition.h"

class AcquisitionEpoch {
public:
    uint64_t Get() const { return value_.load(std::memory_order_acquire); }
    // Opens the next acquisition, which begins at `mark` in the stream (unknown: at once).  Returns the
    // new value.
    uint64_t Advance(StreamPosition mark = {})
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mark_ = mark;
        return value_.fetch_add(1, std::memory_order_acq_rel) + 1;
    }
    // The stamp of a container that began at `position`: the current value, or an earlier one when
    // it began before the current acquisition's mark.  An unknown position gets the current value.
    uint64_t At(const StreamPosition& position) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t value = value_.load(std::memory_order_relaxed);
        return position.IsBefore(mark_) ? value - 1 : value;
    }

private:
    mutable std::mutex mutex_; // makes the value and its mark change together
    std::atomic<uint64_t> value_{1};
    StreamPosition mark_;
};
