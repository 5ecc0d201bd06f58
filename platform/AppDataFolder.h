#pragma once
// The user's application-data folder and the few file-system queries the SDK's logging set-up needs.

#include <string>

namespace platform {

// $APPDATA when set and not empty, else $XDG_DATA_HOME, else $HOME/.local/share; empty when none of
// them gives a folder.  No trailing separator is added.
std::string appDataFolder();

enum class PathState {
    Missing,     // nothing of that name (or a path component is not a folder)
    Directory,   // a folder
    OtherEntry,  // something that is not a folder: a file, a device, ...
    QueryFailed, // the system could not tell (no permission, I/O error, ...)
};

// Follows symbolic links, as an open of the path would.
PathState queryPath(const std::string& path);

// Creates one folder (not its parents); true when the call made it.  A folder that already exists
// gives false: callers query again to see what is there.
bool createDirectory(const std::string& path);

} // namespace platform
