/*
 * Answers every call afresh from the process environment and the file system, keeping nothing
 * between calls.
 */
#include "platform/AppDataFolder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

namespace {
const char* nonEmptyEnv(const char* name)
{
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so an empty HOME yields no folder rather than
    // "/.local/share".
    return (value != nullptr && *value != '\0') ? value : nullptr;
}
} // namespace

std::string appDataFolder()
{
    if (const char* appData = nonEmptyEnv("APPDATA"))
        return appData;
    if (const char* xdg = nonEmptyEnv("XDG_DATA_HOME"))
        return xdg;
    if (const char* home = nonEmptyEnv("HOME"))
        return std::string(home) + "/.local/share";
    return {};
}

PathState queryPath(const std::string& path)
{
    if (path.empty())
        return PathState::Missing;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return (errno == ENOENT || errno == ENOTDIR) ? PathState::Missing : PathState::QueryFailed;
    return S_ISDIR(info.st_mode) ? PathState::Directory : PathState::OtherEntry;
}

bool createDirectory(const std::string& path)
{
    // The process umask narrows 0777: with a umask of 022 the folder gets 0755.
    return !path.empty() && ::mkdir(path.c_str(), 0777) == 0;
}

} // namespace platform
