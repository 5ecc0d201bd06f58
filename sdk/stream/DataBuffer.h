#pragma once
// The SDK's bounded blocking queue of shared pointers: one mutex, one condition variable, a fixed
// policy for a full queue, and a hook that sees every element the queue throws away.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "sdk/stream/WakeSignal.h"

template <typename T> class DataBuffer {
public:
    // A capacity below 1 would make every push a drop: it becomes 1.
    explicit DataBuffer(int32_t capacity, bool rejectNewest = false, bool popNewest = false)
        : capacity_(capacity < 1 ? 1 : capacity), rejectNewest_(rejectNewest ? 1u : 0u),
          popNewest_(popNewest ? 1u : 0u)
    {
    }
    virtual ~DataBuffer() = default;
    DataBuffer(const DataBuffer&) = delete;
    DataBuffer& operator=(const DataBuffer&) = delete;

    // False only when a reject-newest queue refuses the element.  A full drop-oldest queue throws its
    // oldest element away (through OnDrop) and keeps the new one; while the queue holds more than its
    // capacity (after the capacity was lowered) each push drops one oldest element.
    bool Push(T element)
    {
        T released; // released after the mutex, so no element's destructor runs under it
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (static_cast<int64_t>(elements_.size()) < capacity_) {
                elements_.push_back(std::move(element));
            } else if (rejectNewest_ != 0) {
                OnDrop(element);
                released = std::move(element);
                return false;
            } else {
                OnDrop(elements_.front());
                elements_.push_back(std::move(element));
                released = std::move(elements_.front());
                elements_.pop_front();
            }
        }
        notEmpty_.notify_one();
        return true;
    }

    // Waits up to `timeoutMs` for an element; the oldest (or, with pop newest, the newest) or an empty
    // pointer on time-out, or at once once the queue is closed.  A time-out of 0 or less does not wait.
    T Pop(int32_t timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (elements_.empty()) {
            if (timeoutMs <= 0)
                return T{};
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            notEmpty_.wait_until(lock, deadline, [this] { return !elements_.empty() || closed_; });
            if (elements_.empty())
                return T{};
        }
        return TakeLocked();
    }

    // Wakes every Pop, and no later Pop waits: the queue's owner is going away.
    void Close()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        notEmpty_.notify_all();
    }

    // Waits for an element until `deadline` (a scheduled wake-up of the caller, counted as a tick), or
    // until `keepWaiting` turns false and WakeWaiters is called; an empty pointer then.  `own`: the
    // caller's own counters, which count the sleep too.
    T PopUntil(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& keepWaiting,
               ThreadSleepCounters* own = nullptr)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (elements_.empty() && keepWaiting.load()) {
            CountedSleep asleep(own);
            while (elements_.empty() && keepWaiting.load()) {
                if (notEmpty_.wait_until(lock, deadline) == std::cv_status::timeout) {
                    if (elements_.empty() && keepWaiting.load())
                        countSleepDeadline(true, own);
                    break;
                }
            }
        }
        if (elements_.empty())
            return T{};
        return TakeLocked();
    }

    // Wakes every PopUntil, so that it looks at its `keepWaiting` again (set that first).
    void WakeWaiters()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
        }
        notEmpty_.notify_all();
    }

    bool TryPop(T& out, int32_t timeoutMs)
    {
        T element = Pop(timeoutMs);
        if (!element)
            return false;
        out = std::move(element);
        return true;
    }

    uint32_t GetCount() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<uint32_t>(elements_.size());
    }

    int32_t GetCapacity() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return capacity_;
    }

    // Releases every element; no OnDrop, nothing counted.
    void Clear()
    {
        std::deque<T> released;
        std::lock_guard<std::mutex> lock(mutex_);
        released.swap(elements_);
    }

    // The new capacity (below 1 becomes 1) takes effect at the next push: queued elements stay.
    void SetCapacityKeepElements(int32_t capacity)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        capacity_ = capacity < 1 ? 1 : capacity;
    }

protected:
    // Sees the element a full queue throws away; runs under the queue mutex.
    virtual void OnDrop(T& element) { (void)element; }

    // Takes the element the pop order names out of a non-empty queue; the caller holds the mutex.
    T TakeLocked()
    {
        T out;
        if (popNewest_ != 0) {
            out = std::move(elements_.back());
            elements_.pop_back();
        } else {
            out = std::move(elements_.front());
            elements_.pop_front();
        }
        return out;
    }

    int32_t capacity_;
    std::deque<T> elements_;
    uint32_t rejectNewest_;
    uint32_t popNewest_;
    bool closed_ = false; // under mutex_
    mutable std::mutex mutex_;
    std::condition_variable notEmpty_;
};
