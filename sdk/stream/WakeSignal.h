#pragma once
// Sleeping until something happens, for the threads of one connection.  A thread with nothing to do
// sleeps until a writer changes what it waits for, a stop, or a deadline it really needs; nothing wakes
// on a timer to look again.
//
// The one who changes a condition changes it first (a sequentially consistent store or read-modify-
// write) and then calls Notify; a sleeper counts itself in `sleepers_` before it checks the condition
// under the mutex.  So either the notifier sees the sleeper and wakes it, or the sleeper's check sees
// the change; and while nobody sleeps a notify costs one load.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// What one thread's sleeps did, for tests and benchmarks that show no thread polls and a stop wakes
// every sleeper at once.  Each stream and control thread has its own (see WorkerThread::Sleeps), so a
// test sees that thread's sleeps whatever other threads of the process do.
struct ThreadSleepCounters {
    std::atomic<int32_t> asleep{0};    // inside a sleep now (0 or 1)
    std::atomic<uint64_t> sleeps{0};   // sleeps begun
    std::atomic<uint64_t> timedOut{0}; // sleeps for an event that ended at their deadline
    std::atomic<uint64_t> ticks{0};    // sleeps that ended at a time of their own (a statistics tick)
};

// Counts one sleep ending at its deadline in `own`, when given: a time-out, or a tick when the deadline
// was the point.
inline void countSleepDeadline(bool tick, ThreadSleepCounters* own)
{
    if (own != nullptr)
        (tick ? own->ticks : own->timedOut).fetch_add(1, std::memory_order_relaxed);
}

// Counts the caller asleep in `own`, when given, for its lifetime.
class CountedSleep {
public:
    explicit CountedSleep(ThreadSleepCounters* own) : own_(own)
    {
        if (own_ != nullptr) {
            own_->asleep.fetch_add(1, std::memory_order_seq_cst);
            own_->sleeps.fetch_add(1, std::memory_order_relaxed);
        }
    }
    ~CountedSleep()
    {
        if (own_ != nullptr)
            own_->asleep.fetch_sub(1, std::memory_order_seq_cst);
    }
    CountedSleep(const CountedSleep&) = delete;
    CountedSleep& operator=(const CountedSleep&) = delete;

private:
    ThreadSleepCounters* own_;
};

class WakeSignal {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::time_point kNever = Clock::time_point::max();

    // Wakes the sleepers, if any, so that they check their conditions again.
    void Notify()
    {
        if (sleepers_.load(std::memory_order_seq_cst) != 0)
            NotifyAll();
    }
    // Wakes every sleeper whether or not one was counted (a stop).
    void NotifyAll()
    {
        // Taking the mutex orders the change before a sleeper's check or after its sleep began.
        {
            std::lock_guard<std::mutex> lock(mutex_);
        }
        condition_.notify_all();
    }

    // Sleeps until `ready()` holds or `deadline` passes; returns `ready()`.  `ready` must only read
    // state that its writers change before they notify.  `tick`: the deadline is a scheduled wake-up.
    // `own`: the counters of the sleeper's owner, which count the sleep too.
    template <typename Ready>
    bool Wait(Ready ready, Clock::time_point deadline = kNever, bool tick = false,
              ThreadSleepCounters* own = nullptr)
    {
        if (ready())
            return true;
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        bool result;
        {
            CountedSleep asleep(own);
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                result = ready();
                if (result)
                    break;
                if (deadline == kNever) {
                    condition_.wait(lock);
                } else if (condition_.wait_until(lock, deadline) == std::cv_status::timeout) {
                    result = ready();
                    if (!result)
                        countSleepDeadline(tick, own);
                    break;
                }
            }
        }
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        return result;
    }

    // Threads sleeping on this signal now.
    uint32_t Sleepers() const { return sleepers_.load(std::memory_order_seq_cst); }

    // A deadline `ms` from now, or kNever for a negative `ms`.
    static Clock::time_point After(int64_t ms)
    {
        return ms < 0 ? kNever : Clock::now() + std::chrono::milliseconds(ms);
    }

private:
    std::atomic<uint32_t> sleepers_{0};
    std::mutex mutex_;
    std::condition_variable condition_;
};
