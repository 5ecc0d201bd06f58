#pragma once
// The end of a sensor's scan pipeline: drops scans of an earlier acquisition and hands the others to
// the single receiver (the output queue or a frame callback).
//
// The epoch test and the hand-over happen under the dispatcher mutex, and an acquisition start
// advances the epoch through AdvanceEpoch, which takes the same mutex: a scan stamped before the
// start therefore can never reach a receiver after it.

#include <cstdint>
#include <functional>
#include <memory>

#include "sdk/stream/AcquisitionEpoch.h"
#include "sdk/stream/GenDCScan.h"
#include "sdk/stream/ScanDataDispatcher.h"

class EpochGatedScanDataDispatcher : public ScanDataDispatcher<GenDCScan> {
public:
    // A null scan is refused (false); a stale one is taken and released with an INFO line (true);
    // any other goes to the receiver under the mutex (its result, or false without a receiver).
    bool Receive(std::shared_ptr<GenDCScan> scan) override;

    void SetEpoch(std::shared_ptr<AcquisitionEpoch> epoch);
    std::shared_ptr<AcquisitionEpoch> GetEpoch() const;

    // Opens a new acquisition: under the dispatcher mutex (so after any delivery in progress) runs
    // `whileLocked` (emptying the queues) and advances the epoch, which begins at `mark` in the stream.
    // Returns the new epoch value, 0 when no epoch is set.  Must not be called from a receiver of this
    // dispatcher.
    uint64_t AdvanceEpoch(const std::function<void()>& whileLocked = {}, StreamPosition mark = {});

private:
    std::shared_ptr<AcquisitionEpoch> epoch_; // guarded by the dispatcher mutex
};
