#pragma once
// The one thread of a stream component (receiver, decoder, consumer): started unless it runs, asked to
// stop, woken wherever it sleeps, joined.  The owner's body runs while Running() holds and may also end
// by itself; a later Start joins the ended thread first.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/GuardedFaults.h"
#include "sdk/stream/SDKLogger.h"
#include "sdk/stream/WakeSignal.h"

class WorkerThread {
public:
    WorkerThread() = default;
    // The owner stops the thread in its own destructor, while the body's objects still exist; this
    // only joins a thread that ended by itself.
    ~WorkerThread() { Join(); }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Runs `body` on a new thread unless one is active; false when one was.  With `awaitStarted`,
    // returns once the body has called MarkStarted (or ended), so that the owner knows the thread
    // holds what it attaches first.
    bool Start(std::function<void()> body, bool awaitStarted = false)
    {
        // Marked before the thread exists, so two quick starts make one thread.
        if (active_.exchange(true))
            return false;
        Join();
        running_.store(true);
        {
            std::lock_guard<std::mutex> lock(startMutex_);
            started_ = false;
        }
        try {
            thread_ = std::thread([this, run = std::move(body)] {
                // The bodies catch what their steps throw; this is the last guard, so that nothing the
                // body missed ends the host process.
                try {
                    run();
                } catch (const std::exception& e) {
                    running_.store(false);
                    ReportFault(e.what());
                } catch (...) {
                    running_.store(false);
                    ReportFault("unknown");
                }
                MarkStarted(); // a body that ended early must not leave Start waiting
                active_.store(false);
            });
        } catch (...) {
            // No thread to be had (a memory shortage): a later Start may try again.
            running_.store(false);
            active_.store(false);
            throw;
        }
        if (awaitStarted) {
            std::unique_lock<std::mutex> lock(startMutex_);
            startCondition_.wait(lock, [this] { return started_; });
        }
        return true;
    }

    // Ends the thread in any state: Running() turns false, then `wake` rouses the thread wherever it
    // sleeps, then the thread is joined.
    void Stop(const std::function<void()>& wake = {})
    {
        running_.store(false);
        if (wake)
            wake();
        Join();
    }

    void MarkStarted()
    {
        {
            std::lock_guard<std::mutex> lock(startMutex_);
            started_ = true;
        }
        startCondition_.notify_all();
    }

    // True while the owner wants the thread to go on; the body may turn it false to end by itself.
    std::atomic<bool>& Running() { return running_; }
    const std::atomic<bool>& Running() const { return running_; }
    // True from Start until the body has returned.
    bool IsActive() const { return active_.load(); }
    // The sleeps of this thread, counted by the waits the body passes them to.
    ThreadSleepCounters& Sleeps() { return sleeps_; }
    const ThreadSleepCounters& Sleeps() const { return sleeps_; }

private:
    // Logged, and counted with the faults the library's other last guards caught (which hands it on to
    // the log of the GenTL side when the library has one).
    static void ReportFault(const char* what) noexcept
    {
        try {
            getLogger().LogMessage(ERROR, "A stream thread ended at a fault: %s", what);
        } catch (...) {
        }
        char text[256];
        std::snprintf(text, sizeof text, "an SDK stream thread: %s", what);
        platform::ReportGuardedFault(platform::GuardedFault::kEndedThread, text);
    }

    void Join()
    {
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
            thread_.join();
    }

    std::thread thread_;
    ThreadSleepCounters sleeps_;
    std::atomic<bool> running_{false};
    std::atomic<bool> active_{false};
    std::mutex startMutex_;
    std::condition_variable startCondition_;
    bool started_ = false; // guarded by startMutex_
};
