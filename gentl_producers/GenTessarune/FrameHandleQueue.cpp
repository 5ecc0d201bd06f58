/*
 * Keeps the newest handles in arrival order behind one mutex: a push that finds the queue full
 * trades the oldest handle for the new one, and both the SDK call and the drop callback wait until
 * the lock is released.
 */
#include "gentl_producers/GenTessarune/FrameHandleQueue.h"

#include <new>

#include "gentl_producers/GenTessarune/SdkFunctions.h"

namespace GenTLCore::Quorvel {

FrameHandleQueue::FrameHandleQueue(size_t capacity, std::function<void()> on_drop)
    : capacity_(capacity), on_drop_(std::move(on_drop))
{
}

void FrameHandleQueue::Push(FrameHandle_t* handle)
{
    FrameHandle_t* dropped = nullptr;
    bool stored = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (handles_.size() < capacity_) {
            handles_.push_back(handle); // a failure leaves the handle with the caller
            return;
        }
        dropped = handles_.front();
        handles_.pop_front();
        // Taking one handle off does not guarantee room without an allocation, so the exception is
        // held back until the removed handle has been released and its drop reported.
        try {
            handles_.push_back(handle);
        } catch (const std::bad_alloc&) {
            stored = false;
        }
    }
    Sdk().ReleaseFrame(dropped);
    if (on_drop_)
        on_drop_();
    if (!stored)
        throw std::bad_alloc(); // the new handle is still the caller's to give back
}

FrameHandle_t* FrameHandleQueue::TryPop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (handles_.empty())
        return nullptr;
    FrameHandle_t* handle = handles_.front();
    handles_.pop_front();
    return handle;
}

size_t FrameHandleQueue::Size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return handles_.size();
}

} // namespace GenTLCore::Quorvel
