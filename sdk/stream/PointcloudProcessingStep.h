#pragma once
// Base of every point-cloud processing step.
//
// The protocol every step follows:
//  - IsEnabled reads the enabled flag without a lock;
//  - whatever changes the flag does so through SetEnabled, which holds the step mutex, stores the
//    flag and announces it on the enabled-changed signal (on every accepted write, also when the
//    value did not change);
//  - Process holds the step mutex for its whole run and works on the cloud in place; true on success
//    (nothing to do is success).  It is only called for an enabled step;
//  - settings that hold a value Process reads are lockable reference settings over the step's
//    fields sharing GetMutex(), so a write waits for a running Process and a run never sees a
//    half-changed configuration.

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/signals2/signal.hpp>

template <typename T> class PointcloudProcessingStep {
public:
    using EnabledChangedSignal = boost::signals2::signal<void(bool)>;

    PointcloudProcessingStep() : mutex_(std::make_shared<std::mutex>()) {}
    PointcloudProcessingStep(const PointcloudProcessingStep&) = delete;
    PointcloudProcessingStep& operator=(const PointcloudProcessingStep&) = delete;

    virtual bool Process(std::shared_ptr<T> cloud) = 0;
    virtual bool IsEnabled() = 0;
    virtual ~PointcloudProcessingStep() = default;

    // False only for a step that never writes the cloud: the container's checksum then stays valid
    // and need not be made again after it ran.
    virtual bool ChangesPoints() const { return true; }

    EnabledChangedSignal& EnabledChanged() { return enabledChanged_; }
    std::shared_ptr<std::mutex> GetMutex() const { return mutex_; }

protected:
    // Stores the flag and emits the signal with the step mutex held.  Slots of the signal run on the
    // writer's thread and must not take this step's mutex again.
    void SetEnabled(std::atomic<bool>& flag, bool value)
    {
        std::lock_guard<std::mutex> lock(*mutex_);
        flag.store(value, std::memory_order_release);
        enabledChanged_(value);
    }

    EnabledChangedSignal enabledChanged_;
    std::shared_ptr<std::mutex> mutex_;
};
