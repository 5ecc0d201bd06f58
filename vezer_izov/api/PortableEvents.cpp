#include "vezer_izov/api/PortableEvents.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

// The event itself: a flag under a mutex, and a condition the waiters sleep on.  std::condition_variable
// waits against steady_clock deadlines, which the library maps onto CLOCK_MONOTONIC, so changing the
// wall clock neither shortens nor stretches a wait.
struct PortableEvent {
    explicit PortableEvent(bool manual, bool initial) : manualReset(manual), isSet(initial) {}

    std::mutex mutex;
    std::condition_variable condition;
    const bool manualReset;
    bool isSet;
};

namespace {

using Clock = std::chrono::steady_clock;

// now + milliseconds, saturated at the clock's end (a very long wait is as good as an endless one).
Clock::time_point deadlineAfter(uint64_t milliseconds)
{
    const Clock::time_point now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (milliseconds >= static_cast<uint64_t>(room.count()))
        return Clock::time_point::max();
    return now + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(milliseconds));
}

} // namespace

extern "C" {

PortableEvent* CreateEvent(bool manualReset, bool initialState)
{
    try {
        return new PortableEvent(manualReset, initialState);
    } catch (...) { // out of memory, or the system could not make the mutex or condition
        return nullptr;
    }
}

int DestroyEvent(PortableEvent* event)
{
    if (event == nullptr)
        return EINVAL;
    delete event;
    return 0;
}

int WaitForEvent(PortableEvent* event, uint64_t milliseconds)
{
    if (event == nullptr)
        return EINVAL;
    std::unique_lock<std::mutex> lock(event->mutex);
    if (!event->isSet && milliseconds != 0) {
        const auto isSet = [event] { return event->isSet; };
        if (milliseconds == PORTABLE_EVENT_WAIT_INFINITE) {
            event->condition.wait(lock, isSet);
        } else {
            const Clock::time_point deadline = deadlineAfter(milliseconds);
            // A wait to the clock's end is left in steps, so the deadline arithmetic inside the library
            // never meets its own limit.
            while (!event->isSet) {
                if (deadline == Clock::time_point::max())
                    event->condition.wait_for(lock, std::chrono::hours(24));
                else if (!event->condition.wait_until(lock, deadline, isSet))
                    break;
            }
        }
    }
    if (!event->isSet)
        return ETIMEDOUT;
    if (!event->manualReset)
        event->isSet = false; // this wait takes the event
    return 0;
}

int SetEvent(PortableEvent* event)
{
    if (event == nullptr)
        return EINVAL;
    {
        std::lock_guard<std::mutex> lock(event->mutex);
        event->isSet = true;
    }
    // An auto-reset event is taken by one waiter; waking the others would only send them back to sleep.
    if (event->manualReset)
        event->condition.notify_all();
    else
        event->condition.notify_one();
    return 0;
}

int ResetEvent(PortableEvent* event)
{
    if (event == nullptr)
        return EINVAL;
    std::lock_guard<std::mutex> lock(event->mutex);
    event->isSet = false;
    return 0;
}

} // extern "C"
