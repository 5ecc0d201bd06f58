#pragma once
// The frames held by callers: every scan handed out (by polling or through a frame callback) is
// registered here under its own address until the caller gives it back.  The registry keeps the scan
// alive, and every frame function looks a handle up here before it touches it, so a handle that was
// never handed out or was already released is refused instead of dereferenced.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "sdk/stream/GenDCScan.h"

// The caller's opaque frame handle: the address of a registered GenDCScan.
struct FrameHandle_t;

class FrameRegistry {
public:
    // Frames callers may hold at once, over all sensors.  The registry itself has no limit: the two
    // places that hand frames out apply it to Count().
    static constexpr size_t kUserFrameLimit = 10;

    FrameRegistry() = default;
    FrameRegistry(const FrameRegistry&) = delete;
    FrameRegistry& operator=(const FrameRegistry&) = delete;

    // The process-wide registry.  It is never destroyed: a stream thread that is still delivering
    // while the process exits must not meet a destroyed mutex.
    static FrameRegistry& Instance();

    // The handle of a scan: its address.
    static FrameHandle_t* HandleOf(const GenDCScan* scan)
    {
        return reinterpret_cast<FrameHandle_t*>(const_cast<GenDCScan*>(scan));
    }

    // Inserts the entry, or replaces the scan of an entry with the same handle.
    void Set(FrameHandle_t* handle, std::shared_ptr<GenDCScan> scan);
    // A copy of the registered scan's pointer; nothing when the handle is not registered.
    std::optional<std::shared_ptr<GenDCScan>> Get(FrameHandle_t* handle) const;
    // True when the handle was registered.  The scan is released after the mutex.
    bool Remove(FrameHandle_t* handle);
    size_t Count() const;

private:
    std::map<FrameHandle_t*, std::shared_ptr<GenDCScan>> entries_;
    mutable std::mutex mutex_;
};
