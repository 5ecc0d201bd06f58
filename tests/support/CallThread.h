#pragma once
// One call run on a thread of its own, for a test that orders several threads by what each is doing: it
// tells when the call has returned, and whether the thread is asleep inside it (held back by a lock, a
// condition or a socket), so the test can wait for that state instead of sleeping.

#include <sys/types.h>

#include <atomic>
#include <thread>

#include "tests/support/WaitFor.h"

namespace testwait {

class CallThread {
public:
    template <typename Work> explicit CallThread(Work work)
    {
        thread_ = std::thread([this, work] {
            tid_ = ThreadId();
            work();
            done_ = true;
        });
    }
    ~CallThread()
    {
        if (thread_.joinable())
            thread_.join();
    }
    CallThread(const CallThread&) = delete;
    CallThread& operator=(const CallThread&) = delete;

    bool Done() const { return done_.load(); }
    // Returned, or asleep inside the call.
    bool DoneOrWaiting() const { return done_.load() || ThreadSleeps(tid_.load()); }
    void Join() { thread_.join(); }

private:
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

} // namespace testwait
