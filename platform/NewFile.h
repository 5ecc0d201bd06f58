#pragma once
// Writing a file that must not replace another one of the same name.

#include <cstddef>
#include <string>

namespace platform {

// Creates `path` (mode 0666 less the process's umask), failing with kErrorExists when anything of that
// name exists, and writes `length` bytes into it.  0, or a negative error (platform/SystemError.h); a
// file whose write failed stays behind with what was written.
int writeNewFile(const std::string& path, const void* bytes, size_t length);

} // namespace platform
