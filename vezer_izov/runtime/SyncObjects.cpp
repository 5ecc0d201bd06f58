/*
 * Runs threads with a stored priority, guards a named lock between processes, and provides a wait
 * object whose waits end by notification, abort or timeout. SimpleThread starts its body only
 * after the new thread has reported its id and priority outcome, and keeps its state under one
 * lock until Join resets it. WaitCondition is a recursive lock with a queue of waiters that live
 * on the waiting threads' stacks. A waiting thread must hold that lock exactly once; the wait
 * gives it up while sleeping and holds it again on return. Aborts are remembered when nobody
 * waits, notifications are not.
 */
#include "vezer_izov/runtime/SyncObjects.h"

#include <future>
#include <limits>
#include <system_error>
#include <utility>

#include "platform/NamedProcessLock.h"
#include "platform/SystemInfo.h"
#include "platform/ThreadPriority.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/Logger.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore {

namespace {

// A process without the privilege to raise priorities would otherwise write this at every stream open.
void LogPriorityRefusedOnce(int32_t priority)
{
    // The exchange lets one caller through for the whole process, even when several threads are
    // refused at once.
    static std::atomic<bool> logged{false};
    if (logged.exchange(true))
        return;
    GENTL_LOG(
        "Thread", kLogLevelWarning,
        "Thread priority " << priority
                           << " not applied: the system refuses to raise thread priorities without privilege;"
                              " the value is kept as configured");
}

// A body that let an exception out: the thread ends, the process goes on.
void ReportThreadFault(const char* what) noexcept
{
    // Counted before the log line is tried, so the fault is on record even if writing the line
    // throws.
    CountGuardedFault(GuardedFault::kEndedThread);
    try {
        GENTL_LOG("Thread", kLogLevelError, "Thread ended at a fault: " << what);
    } catch (...) {
    }
}

// What the new thread reports back to Start before it runs its body.
struct StartReport {
    uint32_t tid = 0;
    bool priority_tried = false;
    platform::PriorityResult priority_result = platform::PriorityResult::kApplied;
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// SimpleThread

SimpleThread::SimpleThread() = default;

SimpleThread::~SimpleThread()
{
    GENTL_ASSERT_TEXT(!thread_started_, "!thread_started");
    // Not joined: let the thread go on by itself rather than end the process here.
    if (thread_.joinable())
        thread_.detach();
}

bool SimpleThread::ThreadAlive() const
{
    // Started but with its body finished counts as not alive, although Join is still due. The
    // acquire load pairs with the release store at the end of the thread function.
    return thread_started_ && run_state_ && !run_state_->body_done.load(std::memory_order_acquire);
}

bool SimpleThread::Start(std::exception_ptr* failure)
{
    // Held until the new thread has reported, so no other caller sees a half-started thread.
    ScopedLock guard(lock_);
    if (thread_started_) {
        GENTL_ASSERT_TEXT(false, "!thread_started");
        return false;
    }
    try {
        // Shared with the thread function, so the flag it sets at its end stays valid even if this
        // object has let go of it.
        auto state = std::make_shared<RunState>();
        std::promise<StartReport> started;
        std::future<StartReport> report = started.get_future();
        // Copied while the lock is held; the new thread works on the copies and does not read the
        // members.
        const bool apply = priority_configured_;
        const int32_t priority = priority_;
        // The new thread sets its own priority before its body runs, so the body starts at the configured
        // level; it reports its id and the outcome before it begins.
        thread_ = std::thread([this, state, apply, priority, started = std::move(started)]() mutable {
            StartReport r;
            r.tid = platform::CurrentThreadId();
            if (apply) {
                r.priority_tried = true;
                r.priority_result = platform::ApplyThreadPriority(r.tid, priority);
            }
            // Must come before Run: Start waits for this report with lock_ held, so a body calling
            // SetPriority first would block both threads for good.
            started.set_value(r);
            // The bodies catch what their steps throw; this is the last guard, so that nothing a body
            // missed ends the host process.
            try {
                Run();
            } catch (const std::exception& e) {
                ReportThreadFault(e.what());
            } catch (...) {
                ReportThreadFault("unknown");
            }
            // Reached after a caught exception too, so a faulted thread also stops counting as
            // alive.
            state->body_done.store(true, std::memory_order_release);
        });
        const StartReport r = report.get();
        // The members change only once the thread has reported. If creating it throws, they keep
        // their old values and Start can be called again.
        run_state_ = std::move(state);
        tid_ = r.tid;
        thread_started_ = true;
        priority_unprivileged_ = false;
        // A level refused at start is ignored here; a missing privilege is remembered so that the stored
        // value is what the thread reports.
        if (r.priority_tried && r.priority_result == platform::PriorityResult::kNoPrivilege) {
            LogPriorityRefusedOnce(priority);
            priority_unprivileged_ = true;
            standing_priority_ = priority;
        }
        return true;
    } catch (const std::exception& e) {
        // No memory for the start, or the system refuses a thread.
        GENTL_LOG("Thread", kLogLevelError, "Thread start failed: " << e.what());
        // Hands the original exception to a caller that asked for it, for example std::bad_alloc
        // or std::system_error.
        if (failure != nullptr)
            *failure = std::current_exception();
        return false;
    }
}

void SimpleThread::Join()
{
    ScopedLock guard(lock_);
    if (!thread_started_) {
        GENTL_ASSERT_TEXT(false, "thread_started");
        return;
    }
    try {
        // The lock stays held while waiting, so Start, SetPriority and GetPriority calls from
        // other threads wait until the body has ended.
        thread_.join();
    } catch (const std::system_error& e) {
        // Only the thread itself cannot join it; it stays started.
        GENTL_LOG("Thread", kLogLevelError, "Thread join failed: " << e.what());
        return;
    }
    // Start may be called again from here on; the configured priority is kept and applied to the
    // next thread.
    thread_started_ = false;
    tid_ = 0;
    priority_unprivileged_ = false;
    run_state_.reset();
}

// Applies priority_ to the running thread; the caller holds lock_ and has found the thread alive.
// A missing privilege counts as success and the value is remembered as standing, while an invalid
// level or other failure returns false and leaves the standing value as it was.
bool SimpleThread::ApplyStoredPriority()
{
    switch (platform::ApplyThreadPriority(tid_, priority_)) {
    case platform::PriorityResult::kApplied:
        priority_unprivileged_ = false;
        return true;
    case platform::PriorityResult::kNoPrivilege:
        LogPriorityRefusedOnce(priority_);
        priority_unprivileged_ = true;
        standing_priority_ = priority_;
        return true;
    case platform::PriorityResult::kInvalidLevel:
    case platform::PriorityResult::kFailed:
        break;
    }
    return false;
}

bool SimpleThread::SetPriority(int32_t policy, int32_t priority)
{
    ScopedLock guard(lock_);
    // Stored before the liveness test, so a call made before Start takes effect when the thread
    // starts. The values also stay stored when applying them fails.
    policy_ = policy;
    priority_ = priority;
    priority_configured_ = true;
    if (!ThreadAlive())
        return true;
    return ApplyStoredPriority();
}

bool SimpleThread::GetPriority(int32_t& policy, int32_t& priority)
{
    ScopedLock guard(lock_);
    if (!ThreadAlive()) {
        policy = policy_;
        priority = priority_;
        return true;
    }
    const int32_t current = platform::ReadThreadPriority(tid_);
    if (current == platform::kThreadPriorityErrorReturn)
        return false;
    // A live thread reports policy 0 whatever was stored; the stored policy is returned only while
    // no thread is alive.
    policy = 0;
    // After priority 2 was refused for lack of privilege, 2 is reported and not the level the
    // system still uses. The separate standing value matters when a later request fails outright:
    // priority_ then holds the failed value, and 2 is still reported.
    priority = priority_unprivileged_ ? standing_priority_ : current;
    return true;
}

bool SimpleThread::SetHighestPriority()
{
    return SetPriority(0, platform::kThreadPriorityHighest);
}

void SimpleThread::ClearPriority()
{
    ScopedLock guard(lock_);
    policy_ = 0;
    priority_ = 0;
    // Tells "nothing configured" from a configured priority of 0: the next Start leaves the
    // thread's priority alone. A running thread is not changed.
    priority_configured_ = false;
}

// ---------------------------------------------------------------------------------------------------
// MemFunThread

void MemFunThread::CheckExecutor() const
{
    GENTL_ASSERT_TEXT(thr_executor != nullptr, "thr_executor");
}

MemFunThread::~MemFunThread()
{
    CheckExecutor();
    // The thread object owns its executor.
    delete thr_executor;
}

void MemFunThread::Run()
{
    if (thr_executor == nullptr) {
        CheckExecutor();
        return;
    }
    thr_executor->Execute();
}

// ---------------------------------------------------------------------------------------------------
// GlobalLock

void GlobalLock::SetName(const std::string& name)
{
    // The name cannot change while the lock is held.
    if (IsApplied())
        return;
    name_ = name;
}

bool GlobalLock::Apply()
{
    if (IsApplied()) {
        GENTL_ASSERT_TEXT(false, "false && \"Global lock applied twice within the same process\"");
        return false;
    }
    int handle = -1;
    // Only a newly created lock counts as success. The handle goes into a local first, so handle_
    // is untouched when the lock already exists or creation fails.
    switch (platform::CreateNamedProcessLock(name_, &handle)) {
    case platform::NamedLockResult::kCreated:
        handle_ = handle;
        return true;
    case platform::NamedLockResult::kAlreadyExists:
    case platform::NamedLockResult::kFailed:
        break;
    }
    return false;
}

bool GlobalLock::Release()
{
    if (!IsApplied())
        return false;
    // Given up before closing, so the same handle is not closed twice even if closing reports
    // failure.
    const int handle = std::exchange(handle_, -1);
    return platform::CloseNamedProcessLock(handle);
}

// ---------------------------------------------------------------------------------------------------
// WaitCondition

WaitCondition::~WaitCondition()
{
    GENTL_ASSERT_TEXT(head_ == nullptr, "no thread waits on a destroyed wait object");
}

void WaitCondition::Lock()
{
    const std::thread::id me = std::this_thread::get_id();
    // Read without the mutex: only this thread ever stores its own id here, so a match proves it
    // holds the lock, and a value being changed by others cannot match.
    if (owner_.load(std::memory_order_relaxed) == me) {
        ++depth_;
        return;
    }
    mutex_.lock();
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
}

void WaitCondition::Unlock()
{
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
        GENTL_ASSERT_TEXT(false, "wait object unlocked by a thread that does not hold it");
        return;
    }
    if (--depth_ == 0) {
        // Cleared before the mutex is released; done afterwards, it could wipe out the id of the
        // next owner.
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }
}

bool WaitCondition::HeldOnceByCaller() const
{
    // depth_ is read only once the caller is known to be the owner, since the mutex protects it.
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id() && depth_ == 1;
}

// Appends at the tail, so that Notify, which takes the head, serves waiters in order of arrival.
// Needs the lock held.
void WaitCondition::Link(Waiter& w)
{
    w.prev = tail_;
    w.next = nullptr;
    if (tail_ != nullptr)
        tail_->next = &w;
    else
        head_ = &w;
    tail_ = &w;
    w.linked = true;
}

void WaitCondition::Unlink(Waiter& w)
{
    // Notify may already have taken the waiter out; the second call from DoWait then does nothing.
    if (!w.linked)
        return;
    if (w.prev != nullptr)
        w.prev->next = w.next;
    else
        head_ = w.next;
    if (w.next != nullptr)
        w.next->prev = w.prev;
    else
        tail_ = w.prev;
    w.prev = w.next = nullptr;
    w.linked = false;
}

bool WaitCondition::ConsumeAbort()
{
    // The standing abort is not used up and is tested first, so single tokens are not spent while
    // it is set. The caller holds the lock.
    if (aborted_)
        return true;
    if (abort_count_ > 0) {
        --abort_count_;
        return true;
    }
    return false;
}

int32_t WaitCondition::Wait(uint64_t timeout_ms)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    // What the clock can still count from now; anything at or beyond it can only mean "no limit".
    const uint64_t room_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count());
    // Keeps the deadline from overflowing: below room_ms, now plus the timeout still fits the
    // clock's range.
    if (timeout_ms == GENTL_INFINITE || timeout_ms >= room_ms)
        return DoWait(true, {}, false);
    return DoWait(false, now + std::chrono::milliseconds(timeout_ms), timeout_ms == 0);
}

int32_t WaitCondition::WaitInfinite()
{
    return DoWait(true, {}, false);
}

int32_t WaitCondition::DoWait(bool infinite, std::chrono::steady_clock::time_point deadline, bool zero_time)
{
    // The sleep releases mutex_ completely, so a caller holding the lock deeper would lose the
    // protection its outer levels rely on.
    if (!HeldOnceByCaller()) {
        GENTL_ASSERT_TEXT(false, "wait object lock held exactly once by the waiting thread");
        return kFailed;
    }
    // Tested before the zero timeout, so even a wait of 0 ms picks up a pending abort.
    if (ConsumeAbort())
        return kAborted;
    if (zero_time)
        return kTimedOut;

    // Lives on this stack while other threads reach it through the list, so it must be unlinked
    // before the function returns.
    Waiter w;
    Link(w);
    const std::thread::id me = owner_.load(std::memory_order_relaxed);
    // The condition variable releases mutex_ directly, without Unlock, so the owner and depth are
    // cleared by hand.
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    depth_ = 0;
    {
        // Adopts the mutex that Lock already took; the release() after the loop gives it back
        // still locked, for the caller's own Unlock.
        std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
        for (;;) {
            // Tested before each sleep, so a spurious wake-up just goes round again and a signal
            // given before the sleep is not missed.
            if (aborted_ || abort_count_ > 0 || w.notified)
                break;
            // Poked for a token that another wait took first: keep waiting for what is left.
            w.poked = false;
            if (infinite) {
                w.cv.wait(held);
            } else if (w.cv.wait_until(held, deadline) == std::cv_status::timeout) {
                // Does not decide the result yet: an abort or notification that arrived together
                // with the timeout is still honoured below.
                break;
            }
        }
        held.release();
    }
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
    Unlink(w);
    // An abort wins over a notification that came with it.
    if (ConsumeAbort())
        return kAborted;
    return w.notified ? kNotified : kTimedOut;
}

void WaitCondition::Notify()
{
    std::lock_guard<WaitCondition> guard(*this);
    Waiter* w = head_;
    // With nobody waiting the notification is dropped, so callers must check their own condition
    // under this lock before they wait.
    if (w == nullptr)
        return;
    // Taken out at once, so a second Notify goes to the next waiter even if this one has not run
    // yet.
    Unlink(*w);
    w->notified = true;
    // Signalled with the lock held: the waiter cannot return and destroy its condition variable
    // before this call is done.
    w->cv.notify_one();
}

void WaitCondition::AbortOne()
{
    std::lock_guard<WaitCondition> guard(*this);
    // The count stops at the maximum instead of overflowing. A token no waiter takes stays for a
    // later wait.
    if (abort_count_ < std::numeric_limits<int32_t>::max())
        ++abort_count_;
    for (Waiter* w = head_; w != nullptr; w = w->next) {
        // Passes over waiters already poked, so two calls with A and B asleep wake both. The poke
        // reserves nothing: whichever wait gets the lock first takes the token.
        if (!w->poked) {
            w->poked = true;
            w->cv.notify_one();
            return;
        }
    }
}

void WaitCondition::AbortAll()
{
    std::lock_guard<WaitCondition> guard(*this);
    aborted_ = true;
    // The waiters stay linked and take themselves out as they wake; later waits also return at
    // once until ClearAborts.
    for (Waiter* w = head_; w != nullptr; w = w->next)
        w->cv.notify_one();
}

bool WaitCondition::TryConsumeAbort()
{
    std::lock_guard<WaitCondition> guard(*this);
    return ConsumeAbort();
}

int32_t WaitCondition::Sleepers()
{
    std::lock_guard<WaitCondition> guard(*this);
    int32_t n = 0;
    // Counts waiters not yet poked: with three asleep, one AbortOne leaves 2. Notified waiters
    // have already left the list.
    for (Waiter* w = head_; w != nullptr; w = w->next)
        n += w->poked ? 0 : 1;
    return n;
}

void WaitCondition::ClearAborts()
{
    std::lock_guard<WaitCondition> guard(*this);
    // A waiter that was signalled but has not run yet finds no abort left and goes back to sleep.
    aborted_ = false;
    abort_count_ = 0;
}

} // namespace GenTLCore
