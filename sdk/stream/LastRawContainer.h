#pragma once
// The container of the last scan a sensor handed to its caller, kept for "SaveLastGenDCContainer".
// A frame callback's delivery records it on the stream consumer thread, a poll on the caller's thread;
// a save reads it on a third.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/stream/ContainerAllocator.h"

class LastRawContainer {
public:
    void Record(std::shared_ptr<ContainerBytes> container)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            container.swap(bytes_);
        }
        // The container replaced, now in `container`, is released outside the lock.
    }

    // Null while nothing was delivered.
    std::shared_ptr<ContainerBytes> Get() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ContainerBytes> bytes_;
};
