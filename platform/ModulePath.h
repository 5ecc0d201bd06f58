#pragma once
// The file a piece of loaded code comes from.

#include <string>

namespace platform {

// Full, symlink-free path of the loaded file (shared library or the program itself) that holds the given
// address.  The path is never cut, however long.  Empty when no loaded file holds the address or the file
// can no longer be resolved (for example deleted after it was loaded).
std::string ModulePathOf(const void* address);

} // namespace platform
