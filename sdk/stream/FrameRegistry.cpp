/*
 * Maps frame handles to shared scans under one mutex. An entry keeps its scan alive until removed
 * or replaced, and a lookup returns its own reference, so the scan outlasts a Remove made
 * meanwhile.
 */
#include "sdk/stream/FrameRegistry.h"

FrameRegistry& FrameRegistry::Instance()
{
    static FrameRegistry* const registry = new FrameRegistry();
    return *registry;
}

void FrameRegistry::Set(FrameHandle_t* handle, std::shared_ptr<GenDCScan> scan)
{
    std::shared_ptr<GenDCScan> replaced; // destroyed after the mutex: a scan's release never runs under it
    std::lock_guard<std::mutex> lock(mutex_);
    // A new handle gets an empty slot here, leaving `replaced` null.
    auto& slot = entries_[handle];
    replaced = std::move(slot);
    slot = std::move(scan);
}

std::optional<std::shared_ptr<GenDCScan>> FrameRegistry::Get(FrameHandle_t* handle) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(handle);
    if (it == entries_.end())
        return std::nullopt;
    return it->second;
}

bool FrameRegistry::Remove(FrameHandle_t* handle)
{
    // Must stay declared before the lock: locals are destroyed in reverse order.
    std::shared_ptr<GenDCScan> released;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(handle);
    if (it == entries_.end())
        return false;
    released = std::move(it->second);
    entries_.erase(it);
    return true;
}

size_t FrameRegistry::Count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}
