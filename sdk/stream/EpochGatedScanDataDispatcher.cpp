/*
 * Passes scans of the current acquisition to one receiver and discards the others. Checking,
 * handing over and advancing the epoch share one mutex, so an advance falls between deliveries.
 */
#include "sdk/stream/EpochGatedScanDataDispatcher.h"

#include <cinttypes>
#include <mutex>

#include "sdk/stream/SDKLogger.h"

bool EpochGatedScanDataDispatcher::Receive(std::shared_ptr<GenDCScan> scan)
{
    if (!scan)
        return false;
    std::unique_lock<std::mutex> lock(mutex_);
    // Without an epoch no scan counts as stale. The lock is dropped before logging, and true
    // reports the scan as taken.
    if (epoch_ && scan->epoch != epoch_->Get()) {
        lock.unlock();
        getLogger().LogMessage(INFO, "Frame[%" PRIu64 "] - discarded - received before AcquisitionStart",
                               scan->GetId());
        return true;
    }
    if (!receiver_)
        return false;
    return receiver_->Receive(std::move(scan));
}

void EpochGatedScanDataDispatcher::SetEpoch(std::shared_ptr<AcquisitionEpoch> epoch)
{
    std::lock_guard<std::mutex> lock(mutex_);
    epoch_ = std::move(epoch);
}

std::shared_ptr<AcquisitionEpoch> EpochGatedScanDataDispatcher::GetEpoch() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return epoch_;
}

uint64_t EpochGatedScanDataDispatcher::AdvanceEpoch(const std::function<void()>& whileLocked,
                                                    StreamPosition mark)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Runs before the advance under the same lock, so no delivery through here can refill the
    // queues in between.
    if (whileLocked)
        whileLocked();
    return epoch_ ? epoch_->Advance(mark) : 0;
}
