#pragma once
// Synchronisation layer of the framework: locks, worker threads, the process-wide global lock and the
// wait object.
//
// Every lock is recursive: an operation that takes an object's lock may be called by a holder of that
// lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace GenTLCore {

using CriticalSection = std::recursive_mutex;
using ScopedLock = std::lock_guard<CriticalSection>;

// A joinable worker thread whose body is `Run`, with a priority that can be configured before it starts
// (applied at every start) or changed while it runs.  Priorities are the Windows levels (HIGHEST = 2);
// the scheduling policy is stored and reported back but never applied.
//
// Every public operation holds the object's lock; `Join` holds it for the whole wait, so the body must
// never call an operation of its own object while another thread may be joining it.  The owner must
// join before destroying the object.
class SimpleThread {
public:
    SimpleThread();
    virtual ~SimpleThread();
    SimpleThread(const SimpleThread&) = delete;
    SimpleThread& operator=(const SimpleThread&) = delete;

    // Starts a new thread that runs `Run`.  False while a thread is started and not joined (an internal
    // error: the running thread is not touched) or when the system refuses a thread; then `failure`, when
    // given, receives what the refusal threw (std::bad_alloc for no memory, std::system_error otherwise).
    bool Start(std::exception_ptr* failure = nullptr);
    // Waits without limit for the thread to end and forgets it; it may then be started again.
    void Join();
    // Stores policy and priority, to be applied at every start, and applies the priority to a running
    // thread: false when the priority is not a level the platform accepts.  Where raising it needs a
    // privilege the process lacks, the refusal is logged once and the stored value stands (and is
    // reported) as if it had been applied.  The values stay stored even when the call fails.
    bool SetPriority(int32_t policy, int32_t priority);
    // Running thread: policy 0 and its current priority (false when it cannot be read; outputs untouched).
    // Otherwise the stored values, (0, 0) before any configuration.
    bool GetPriority(int32_t& policy, int32_t& priority);
    bool SetHighestPriority();
    // Forgets the configuration: (0, 0), not applied at the next start.  A running thread keeps its
    // current priority.
    void ClearPriority();
    // The platform has priorities only.
    static bool SupportsSchedulingPolicy() { return false; }

protected:
    // The thread's body, run on the new thread without the object's lock.
    virtual void Run() = 0;

private:
    // Shared by the object and its thread, so that the thread can mark its end without touching the
    // object after its body returned.
    struct RunState {
        std::atomic<bool> body_done{false};
    };

    // Applies the stored priority to the running thread; returns whether the platform accepted it.
    bool ApplyStoredPriority();
    bool ThreadAlive() const;

    CriticalSection lock_;
    std::thread thread_;
    bool thread_started_ = false;
    int32_t policy_ = 0;
    int32_t priority_ = 0;
    bool priority_configured_ = false;
    // Kernel id of the started thread; whether the level it reports stands only because the system lacked
    // the privilege to apply it, and that level.  Kept apart from the stored configuration: a refused or
    // cleared configuration does not change what the running thread has.
    uint32_t tid_ = 0;
    bool priority_unprivileged_ = false;
    int32_t standing_priority_ = 0;
    std::shared_ptr<RunState> run_state_;
};

// A SimpleThread whose body is a member function of some object (not owned).
class MemFunThread : public SimpleThread {
public:
    class ThreadExecutor {
    public:
        virtual ~ThreadExecutor() = default;
        virtual void Execute() = 0;
    };

    template <class T> class MemFunThreadExecutor : public ThreadExecutor {
    public:
        using MemFun = void (T::*)();
        MemFunThreadExecutor(MemFun fn, T* object) : fn_(fn), object_(object) {}
        void Execute() override { (object_->*fn_)(); }

    private:
        MemFun fn_;
        T* object_;
    };

    // A null object or member function leaves the thread without an executor: an internal error reported
    // when it runs or is destroyed.
    template <class T>
    MemFunThread(T* object, void (T::*fn)())
        : thr_executor(object != nullptr && fn != nullptr ? new MemFunThreadExecutor<T>(fn, object) : nullptr)
    {
        CheckExecutor();
    }
    ~MemFunThread() override;

protected:
    void Run() override;

private:
    void CheckExecutor() const;

    ThreadExecutor* thr_executor;
};

// A process-wide named lock: while it is applied, nobody else (another object in this process or another
// process) can apply a lock of the same name.  The name disappears with its holder, also when the holder
// ends without releasing it.  No lock of its own: the library calls it under the library lock.
class GlobalLock {
public:
    explicit GlobalLock(const std::string& name) : name_(name) {}
    // A lock still applied stays held until the process ends.
    ~GlobalLock() = default;
    GlobalLock(const GlobalLock&) = delete;
    GlobalLock& operator=(const GlobalLock&) = delete;

    // Replaces the name; ignored while the lock is applied.
    void SetName(const std::string& name);
    // True only when this call created the named lock.  False when somebody holds it, when the system
    // refuses, and when this object holds it already (an internal error; the lock stays held).
    bool Apply();
    // Gives the lock up; false when it was not applied or the system's close failed.
    bool Release();
    bool IsApplied() const noexcept { return handle_ >= 0; }

private:
    std::string name_;
    int handle_ = -1;
};

// The wait object: a lock, a condition and abort tokens in one object.  Its lock guards the owner's data
// (an event's queue) and the abort fields.  A thread waits with the lock held once; the wait releases it
// while blocked and holds it again when it returns.
//
// - A notification wakes exactly one thread that was already waiting (the one waiting longest); a
//   notification with no waiter is lost.
// - `AbortOne` adds a token that makes exactly one wait (a current one, else the next) end as aborted;
//   tokens are kept until consumed.  `AbortAll` makes every wait end as aborted until `ClearAborts`.
//   An abort wins over a notification that arrives together with it.
// - Time-outs are whole milliseconds against a deadline on the monotonic clock: a waiter woken without
//   reason waits only for what is left.  GENTL_INFINITE, and any time-out too large for the clock, waits
//   without limit.
//
// Notify, the aborts and their tests take the lock themselves (recursively), so they may be called with
// or without it.
class WaitCondition {
public:
    // Wait outcomes.
    static constexpr int32_t kNotified = 0;
    static constexpr int32_t kTimedOut = 1;
    static constexpr int32_t kAborted = 2;
    static constexpr int32_t kFailed = 3;

    WaitCondition() = default;
    // The owner makes sure that no thread still waits.
    ~WaitCondition();
    WaitCondition(const WaitCondition&) = delete;
    WaitCondition& operator=(const WaitCondition&) = delete;

    void Lock();
    void Unlock();
    // The same, so that std::lock_guard / std::unique_lock work on the object.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

    // Waits up to timeout_ms for a notification or an abort.  kFailed when the caller does not hold the
    // lock exactly once (an internal error: the wait could not release it).
    int32_t Wait(uint64_t timeout_ms);
    int32_t WaitInfinite();
    void Notify();
    void AbortOne();
    void AbortAll();
    // True when every wait is aborted; else consumes one pending token and returns true; else false.
    bool TryConsumeAbort();
    void ClearAborts();
    // Waits under way that nothing has woken yet (neither notified nor poked for an abort token).  Read by
    // a holder of the lock, it is the number of waits that will see what the holder does next.
    int32_t Sleepers();

private:
    // One blocked thread, on its own stack, linked while it can still receive a notification.
    struct Waiter {
        std::condition_variable cv;
        Waiter* prev = nullptr;
        Waiter* next = nullptr;
        bool linked = false;
        bool notified = false;
        bool poked = false; // woken for an abort token; the token may be taken before it looks
    };

    int32_t DoWait(bool infinite, std::chrono::steady_clock::time_point deadline, bool zero_time);
    bool HeldOnceByCaller() const;
    bool ConsumeAbort();
    void Link(Waiter& w);
    void Unlink(Waiter& w);

    std::mutex mutex_;
    // Holder of mutex_ and how often it took the lock; read by other threads only to learn that they are
    // not the holder.
    std::atomic<std::thread::id> owner_{};
    uint32_t depth_ = 0;
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
    int32_t abort_count_ = 0;
    bool aborted_ = false;
};

} // namespace GenTLCore
