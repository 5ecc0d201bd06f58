#pragma once
// Reading small secrets from files that only their owner can reach, and wiping them from memory.

#include <cstddef>
#include <string>

namespace platform {

// Reads the first line (without its line end and trailing blanks) of `path`. Refuses, with
// `problem` set, a file that is missing, a symbolic link, not a regular file, not owned by the
// current user, or readable or writable by group or others (the file must be mode 0600 or
// stricter). The secret itself never appears in `problem`.
bool readOwnerOnlyFirstLine(const std::string& path, std::string& line, std::string& problem);

// Overwrites memory in a way the compiler may not drop.
void secureZero(void* data, size_t size);
void secureWipe(std::string& text);

} // namespace platform
