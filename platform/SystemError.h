#pragma once
// How calls of this layer report a failure: they return the system's error number negated (0, or a
// count, on success), taken right where the system call failed, so that nothing above this layer reads
// or sets errno.  The names below are the errors callers tell apart; any other error is only reported.

#include <cerrno>

namespace platform {

inline constexpr int kErrorInvalidArgument = -EINVAL;
inline constexpr int kErrorOutOfMemory = -ENOMEM;
inline constexpr int kErrorExists = -EEXIST;     // a name that is already taken
inline constexpr int kErrorWouldBlock = -EAGAIN; // a non-blocking socket has nothing to receive yet
inline constexpr int kErrorTimedOut = -ETIMEDOUT;
inline constexpr int kErrorBadDescriptor = -EBADF; // a call on a socket that is not open
inline constexpr int kErrorIo = -EIO;              // a failure the system gave no number for

} // namespace platform
