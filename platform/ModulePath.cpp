#include "platform/ModulePath.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <memory>

namespace platform {

namespace {

std::string RealPath(const char* path)
{
    // realpath with a null buffer allocates exactly what the path needs, so nothing is truncated.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path, nullptr), &::free);
    if (!resolved)
        return {};
    return std::string(resolved.get());
}

} // namespace

std::string ModulePathOf(const void* address)
{
    Dl_info info{};
    if (address == nullptr || ::dladdr(address, &info) == 0)
        return {};
    // The program itself is listed without a name; the kernel's link to it is the reliable way there.
    if (info.dli_fname == nullptr || info.dli_fname[0] == '\0')
        return RealPath("/proc/self/exe");
    return RealPath(info.dli_fname);
}

} // namespace platform
