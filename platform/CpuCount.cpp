#include "platform/CpuCount.h"

#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

unsigned CpuCount() noexcept
{
    // A fixed-size set covers 1024 CPUs; larger machines need a set sized to the kernel's mask.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
        const size_t bytes = CPU_ALLOC_SIZE(cpus);
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr)
            break;
        CPU_ZERO_S(bytes, set);
        if (::sched_getaffinity(0, bytes, set) == 0) {
            const int count = CPU_COUNT_S(bytes, set);
            CPU_FREE(set);
            return count > 0 ? static_cast<unsigned>(count) : 1u;
        }
        const bool tooSmall = errno == EINVAL; // the kernel's mask is larger than the set
        CPU_FREE(set);
        if (!tooSmall)
            break;
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}

} // namespace platform
