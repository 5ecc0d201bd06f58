#pragma once
// What the kernel says of this process's memory mappings (/proc/self/smaps).

#include <cstdint>
#include <fstream>
#include <string>

namespace testmaps {

// The "VmFlags" of the mapping that holds `address`, each flag followed by a space; empty when no
// mapping holds it.
inline std::string vmFlagsAt(uintptr_t address)
{
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        const size_t dash = line.find('-');
        const size_t space = line.find(' ');
        if (dash != std::string::npos && space != std::string::npos && dash < space &&
            line.find_first_not_of("0123456789abcdef") == dash) {
            const uintptr_t begin = std::stoull(line.substr(0, dash), nullptr, 16);
            const uintptr_t end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
            inside = address >= begin && address < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line.substr(8) + " ";
        }
    }
    return {};
}

// The mapping that holds `address` is advised for large pages.
inline bool largePagesAdvised(uintptr_t address)
{
    return vmFlagsAt(address).find(" hg ") != std::string::npos;
}

inline bool largePagesAdvised(const void* address)
{
    return largePagesAdvised(reinterpret_cast<uintptr_t>(address));
}

// The kernel has transparent large pages at all.
inline bool systemHasLargePages()
{
    return static_cast<bool>(std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled"));
}

} // namespace testmaps
