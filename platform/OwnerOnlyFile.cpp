/*
 * Reads the first line of a file that only its owner may access, and wipes memory that held
 * sensitive text. The file is opened first and checked through the descriptor, so swapping the
 * path afterwards cannot change what is read.
 */
#include "platform/OwnerOnlyFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

void secureZero(void* data, size_t size)
{
    // explicit_bzero is used because the compiler may drop a plain memset on memory that is not
    // read again.
    if (data != nullptr && size != 0)
        explicit_bzero(data, size);
}

void secureWipe(std::string& text)
{
    // Wiping comes before clear(), which sets the size to zero and would leave nothing to wipe.
    secureZero(text.data(), text.size());
    text.clear();
}

bool readOwnerOnlyFirstLine(const std::string& path, std::string& line, std::string& problem)
{
    line.clear();
    // No following of links and no blocking on a FIFO: the checks below are made on what was opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        problem = errno == ENOENT ? "no file " + path
                                  : "file " + path + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    bool ok = false;
    if (::fstat(fd, &info) != 0)
        problem = "file " + path + " cannot be examined";
    else if (!S_ISREG(info.st_mode))
        problem = "file " + path + " is not a regular file";
    else if (info.st_uid != ::geteuid())
        problem = "file " + path + " is not owned by the current user";
    else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        problem = "file " + path + " may be read or written by others (use mode 0600)";
    else
        ok = true;
    if (ok) {
        char buffer[256];
        ssize_t got;
        do {
            got = ::read(fd, buffer, sizeof buffer);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            problem = "file " + path + " cannot be read";
            ok = false;
        } else {
            // The line ends at the first CR or LF, then trailing blanks go: "abc \t\r\n" gives
            // "abc". An empty file gives an empty line and still succeeds.
            size_t length = 0;
            while (length < static_cast<size_t>(got) && buffer[length] != '\n' && buffer[length] != '\r')
                ++length;
            while (length > 0 && (buffer[length - 1] == ' ' || buffer[length - 1] == '\t'))
                --length;
            line.assign(buffer, length);
        }
        secureZero(buffer, sizeof buffer);
    }
    ::close(fd);
    return ok;
}

} // namespace platform
