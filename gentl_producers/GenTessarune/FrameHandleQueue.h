#pragma once
// A small bounded queue of frame handles lent by the SDK.  A push on a full queue takes the oldest handle
// off, gives it back to the SDK and reports the drop; pops take the oldest handle.  Nothing here ever
// blocks the SDK's stream thread beyond the queue's own short lock.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "sdk/control/OrtivaneSDK.h"

namespace GenTLCore::Quorvel {

class FrameHandleQueue {
public:
    // `on_drop` runs after every push that had to drop a handle, once per push, outside the queue's lock.
    FrameHandleQueue(size_t capacity, std::function<void()> on_drop);
    FrameHandleQueue(const FrameHandleQueue&) = delete;
    FrameHandleQueue& operator=(const FrameHandleQueue&) = delete;

    // Appends the handle; on a full queue the oldest handle goes back to the SDK.
    void Push(FrameHandle_t* handle);
    // The oldest handle, or null when the queue is empty.
    FrameHandle_t* TryPop();
    size_t Size() const;

private:
    const size_t capacity_;
    const std::function<void()> on_drop_;
    mutable std::mutex mutex_;
    std::deque<FrameHandle_t*> handles_;
};

} // namespace GenTLCore::Quorvel
