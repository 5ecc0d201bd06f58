/*
 * Copies the variable's text into a string, so the result outlives later changes to the
 * environment.
 */
#include "platform/Environment.h"

#include <cstdlib>

namespace platform {

std::optional<std::string> GetEnvironmentVariable(const std::string& name)
{
    if (name.empty())
        return std::nullopt;
    const char* value = std::getenv(name.c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

} // namespace platform
