#pragma once
// What the kernel says of this process's memory mappings (/proc/self/smaps).

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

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

// How many of the pages of [at, at + bytes) are present in memory, and how many pages the range spans.
struct Residency {
    size_t present = 0, pages = 0;
};
inline Residency residentPages(const void* at, size_t bytes)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(at) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(at) + bytes + page - 1) & ~(page - 1);
    Residency r;
    r.pages = (end - first) / page;
    std::vector<unsigned char> flags(r.pages);
    if (mincore(reinterpret_cast<void*>(first), end - first, flags.data()) != 0)
        return {0, 0};
    for (unsigned char f : flags)
        r.present += f & 1;
    return r;
}

// The kernel has transparent large pages at all.
inline bool systemHasLargePages()
{
    return static_cast<bool>(std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled"));
}

} // namespace testmaps
