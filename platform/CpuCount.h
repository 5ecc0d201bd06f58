#pragma once
// How many processors this process may use.

namespace platform {

// The CPUs in the calling thread's affinity mask (which a process inherits and `taskset` or a
// container's cpuset narrows), at least 1.  When the mask cannot be read, the processors online.
unsigned CpuCount() noexcept;

} // namespace platform
