#include "platform/NamedProcessLock.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

NamedLockResult CreateNamedProcessLock(const std::string& name, int* handle) noexcept
{
    *handle = -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An abstract name is a leading zero byte followed by the name's bytes, taken by length (not by a
    // terminating zero), so the name goes to the system unchanged.
    if (name.size() > sizeof(addr.sun_path) - 1)
        return NamedLockResult::kFailed;
    ::memcpy(addr.sun_path + 1, name.data(), name.size());
    // With no name bytes at all the system picks a unique name (an anonymous object).
    const socklen_t len = static_cast<socklen_t>(
        name.empty() ? offsetof(sockaddr_un, sun_path) : offsetof(sockaddr_un, sun_path) + 1 + name.size());

    // Close-on-exec: a program started by the holder must not keep the lock alive.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return NamedLockResult::kFailed;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        const int error = errno;
        ::close(fd);
        return error == EADDRINUSE ? NamedLockResult::kAlreadyExists : NamedLockResult::kFailed;
    }
    *handle = fd;
    return NamedLockResult::kCreated;
}

bool CloseNamedProcessLock(int handle) noexcept
{
    if (handle < 0)
        return false;
    return ::close(handle) == 0;
}

} // namespace platform
