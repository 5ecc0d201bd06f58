/*
 * Maps sensor handles to shared wrappers and runs calls on one sensor one at a time. Look-ups hand
 * out shared pointers, so a wrapper in use outlives its entry, and WithSensor goes through Get,
 * which releases the registry mutex before the wrapper's own mutex is taken.
 */
#include "sdk/control/SensorRegistry.h"

#include "sdk/stream/SDKError.h"

SensorRegistry::WrapperPointer SensorRegistry::Get(SensorHandle_t* handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(handle);
    return found == entries_.end() ? nullptr : found->second;
}

void SensorRegistry::Set(SensorHandle_t* handle, WrapperPointer wrapper)
{
    WrapperPointer replaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        WrapperPointer& slot = entries_[handle];
        replaced = std::move(slot);
        slot = std::move(wrapper);
    }
    // The replaced wrapper may be its core's last owner: let it go outside the lock, so that a core's
    // teardown never runs with the registry mutex held.
    replaced.reset();
}

SensorRegistry::WrapperPointer SensorRegistry::FindIf(const Predicate& predicate)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [handle, wrapper] : entries_)
        if (predicate(handle, wrapper))
            return wrapper;
    return nullptr;
}

bool SensorRegistry::Remove(SensorHandle_t* handle)
{
    // Declared outside the locked block: if this is the last owner, the wrapper is destroyed on
    // return, after the registry mutex has been released.
    WrapperPointer removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = entries_.find(handle);
        if (found == entries_.end())
            return false;
        removed = std::move(found->second);
        entries_.erase(found);
    }
    return true;
}

size_t SensorRegistry::Size()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

int32_t SensorRegistry::WithSensor(SensorHandle_t* handle, const Action& action)
{
    const WrapperPointer wrapper = Get(handle);
    if (!wrapper)
        return INVALID_HANDLE;
    // Declared after the wrapper pointer, hence released before it: the mutex is never destroyed
    // while locked.
    std::lock_guard<std::mutex> lock(wrapper->mutex);
    return action(*wrapper);
}

SensorRegistry& sensorRegistry()
{
    static SensorRegistry registry;
    return registry;
}
