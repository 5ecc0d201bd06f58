#pragma once
// Reading the process environment.

#include <optional>
#include <string>

namespace platform {

// The value of a variable, or nothing when it is not set (an empty value is a value).
std::optional<std::string> GetEnvironmentVariable(const std::string& name);

} // namespace platform
