#pragma once
// Forwards each scan to one exchangeable receiver.  The receiver runs under the dispatcher's mutex, so
// after SetReceiver returns the old receiver gets no further scan.

#include <memory>
#include <mutex>

#include "sdk/stream/ScanDataReceiver.h"

template <typename T> class ScanDataDispatcher : public ScanDataReceiver<T> {
public:
    bool Receive(std::shared_ptr<T> scan) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!receiver_)
            return false;
        return receiver_->Receive(std::move(scan));
    }

    void SetReceiver(std::shared_ptr<ScanDataReceiver<T>> receiver)
    {
        std::shared_ptr<ScanDataReceiver<T>> previous;
        std::lock_guard<std::mutex> lock(mutex_);
        previous = std::move(receiver_);
        receiver_ = std::move(receiver);
    }

    std::shared_ptr<ScanDataReceiver<T>> GetReceiver() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return receiver_;
    }

protected:
    std::shared_ptr<ScanDataReceiver<T>> receiver_;
    mutable std::mutex mutex_;
};
