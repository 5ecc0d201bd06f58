/*
 * Creates a file only if its name is free, then writes the buffer in a loop, because one write may
 * take only part of it.
 */
#include "platform/NewFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/SystemError.h"

namespace platform {

int writeNewFile(const std::string& path, const void* bytes, size_t length)
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -errno;
    const auto* at = static_cast<const uint8_t*>(bytes);
    int error = 0;
    for (size_t written = 0; written < length;) {
        const ssize_t r = ::write(fd, at + written, length - written);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            error = r < 0 ? -errno : kErrorIo;
            break;
        }
        written += static_cast<size_t>(r);
    }
    // A close error counts only if no write failed before it. EINTR is ignored, not retried,
    // because Linux has already released the descriptor.
    if (::close(fd) != 0 && error == 0 && errno != EINTR)
        error = -errno;
    return error;
}

} // namespace platform
