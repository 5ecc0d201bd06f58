#pragma once
// Locks of the framework.  Every lock is recursive: an operation that takes an object's lock may be
// called by a holder of that lock.

#include <mutex>

namespace GenTLCore {

using CriticalSection = std::recursive_mutex;
using ScopedLock = std::lock_guard<CriticalSection>;

}  // namespace GenTLCore
