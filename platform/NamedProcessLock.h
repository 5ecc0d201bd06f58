#pragma once
// A named object whose existence is the lock: while one holder has it open, nobody else (in this process
// or another) can create it again.  It disappears when its holder closes it or ends, even by a crash.
// Built on an abstract-namespace AF_UNIX socket bound to the name; the name is shared by every process in
// the same network namespace.

#include <string>

namespace platform {

enum class NamedLockResult {
    kCreated,       // this call created it; the handle holds it
    kAlreadyExists, // somebody holds it already
    kFailed,        // the name does not fit or the system refused
};

// Creates the named object; on kCreated *handle is the holder's handle, otherwise -1.  An empty name
// creates an anonymous object, which always succeeds and excludes nobody.
NamedLockResult CreateNamedProcessLock(const std::string& name, int* handle) noexcept;

// Closes a handle from CreateNamedProcessLock; the name disappears with the last one (a child forked
// while it was held keeps a copy until it ends).  False for an invalid handle or a failed close.
bool CloseNamedProcessLock(int handle) noexcept;

} // namespace platform
