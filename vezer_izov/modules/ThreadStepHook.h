#pragma once
// A seam for tests: a function that the stream's worker threads run on themselves before and after each
// step that handles one frame or one buffer, and that the product runs around each call it makes into the
// SDK for a sensor.  A test makes such a step fail where it wants (an allocation of that thread, for
// instance) and sees what the thread leaves behind, or holds the step to let another thread act in
// between.  Null, the default, costs one load per step.

#include <atomic>

namespace GenTLCore {

enum class ThreadStep {
    EngineFrame,       // the product's engine thread: one frame into one buffer
    AcquisitionBuffer, // the acquisition thread: one filled buffer delivered
    SensorCall,        // any thread: one SDK call of the product's sensor interface, after its closing check
};

// `before` is true before the step and false once it is over, however it ended.
using ThreadStepHook = void (*)(ThreadStep step, bool before);

inline std::atomic<ThreadStepHook> g_thread_step_hook{nullptr};

inline void SetThreadStepHookForTests(ThreadStepHook hook) noexcept
{
    g_thread_step_hook.store(hook, std::memory_order_release);
}

// Runs the hook around one step, on the calling thread.
class ThreadStepScope {
public:
    explicit ThreadStepScope(ThreadStep step) noexcept
        : step_(step), hook_(g_thread_step_hook.load(std::memory_order_acquire))
    {
        if (hook_ != nullptr)
            hook_(step_, true);
    }
    ~ThreadStepScope()
    {
        if (hook_ != nullptr)
            hook_(step_, false);
    }
    ThreadStepScope(const ThreadStepScope&) = delete;
    ThreadStepScope& operator=(const ThreadStepScope&) = delete;

private:
    ThreadStep step_;
    ThreadStepHook hook_;
};

} // namespace GenTLCore
