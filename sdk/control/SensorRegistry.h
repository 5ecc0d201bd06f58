#pragma once
// Sensor handles, the per-sensor wrapper whose mutex serialises the calls on one sensor, and the
// process-wide registry that maps handles to wrappers.
//
// A handle is the address of the sensor's core; callers never look behind it, and every call that
// takes one looks it up here first.  The registry mutex is held only for a look-up, an insertion or a
// scan and never while a wrapper mutex is being taken, so a call that waits seconds for its sensor
// blocks neither the registry nor the other sensors.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "sdk/control/OrtivaneSDK.h"

class KvorCore;

struct SensorWrapper {
    explicit SensorWrapper(std::shared_ptr<KvorCore> sensorCore) : core(std::move(sensorCore)) {}
    SensorWrapper(const SensorWrapper&) = delete;
    SensorWrapper& operator=(const SensorWrapper&) = delete;

    std::shared_ptr<KvorCore> core;
    // Not recursive: an action never calls back into the same sensor through the registry.
    std::mutex mutex;
};

class SensorRegistry {
public:
    using WrapperPointer = std::shared_ptr<SensorWrapper>;
    using Predicate = std::function<bool(SensorHandle_t* handle, const WrapperPointer& wrapper)>;
    using Action = std::function<int32_t(SensorWrapper& wrapper)>;

    SensorRegistry() = default;
    SensorRegistry(const SensorRegistry&) = delete;
    SensorRegistry& operator=(const SensorRegistry&) = delete;

    // The wrapper registered under `handle`, or null.
    WrapperPointer Get(SensorHandle_t* handle);
    // Inserts, or replaces the wrapper of an existing entry; the registry lets go of the replaced one
    // (a call that already holds it finishes with it).
    void Set(SensorHandle_t* handle, WrapperPointer wrapper);
    // The first wrapper, in ascending handle order, for which `predicate` holds; the predicate runs
    // with the registry mutex held and must not call into the registry.
    WrapperPointer FindIf(const Predicate& predicate);
    // True when an entry was removed.
    bool Remove(SensorHandle_t* handle);
    size_t Size();

    // Looks the handle up, then runs `action` under the wrapper's mutex: the action's result, or -1
    // (INVALID_HANDLE) for a handle that is not registered.  The wrapper, and with it the core, stays
    // alive until the action has ended, even when the action removed the entry.
    int32_t WithSensor(SensorHandle_t* handle, const Action& action);

private:
    std::mutex mutex_;
    std::map<SensorHandle_t*, WrapperPointer, std::less<>> entries_;
};

// The registry of the process, made empty on first use.
SensorRegistry& sensorRegistry();
