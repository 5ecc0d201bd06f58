#pragma once
// Which core each thread of a benchmark runs on.  Left to the scheduler, a thread woken on its waker's
// own core runs at once while one woken on an idle core waits for that core to wake (on a virtual
// machine, longer than a loopback trip), and which path of a comparison had the luck decided it.
// Pinning the sensor's side to one core and the host's threads to others makes every path cross
// between cores as over a link.

#include <dirent.h>
#include <sched.h>

#include <cstdlib>
#include <set>
#include <vector>

namespace bench {

// The threads of this process.
inline std::set<int> threadIds()
{
    std::set<int> out;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                out.insert(std::atoi(e->d_name));
        closedir(d);
    }
    return out;
}

// The cores this process may use, at most `most`.
inline std::vector<int> allowedCores(size_t most)
{
    std::vector<int> cores;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return cores;
    for (int cpu = 0; cpu < CPU_SETSIZE && cores.size() < most; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            cores.push_back(cpu);
    return cores;
}

// Thread `tid` (0: the calling one) on `cpu` only.
inline void pinThread(int tid, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(tid, sizeof set, &set);
}

// The threads in `after` but not in `before`, each on the next of `cores` in turn (none when `cores` is
// empty).
inline void pinThreads(const std::set<int>& before, const std::set<int>& after, const std::vector<int>& cores)
{
    size_t next = 0;
    if (!cores.empty())
        for (int tid : after)
            if (!before.count(tid))
                pinThread(tid, cores[next++ % cores.size()]);
}

// The threads that appeared since `before`, as pinThreads; returns the threads running now.
inline std::set<int> pinNewThreads(const std::set<int>& before, const std::vector<int>& cores)
{
    std::set<int> now = threadIds();
    pinThreads(before, now, cores);
    return now;
}

// The cores a benchmark's threads run on: the sensor's side (emulators, reference peers and senders),
// the calling thread, and the SDK's threads on the rest; all empty when fewer than `least` cores are
// allowed, so that nothing is pinned.
struct Placement {
    std::vector<int> peers, caller, sdk;
    bool placed() const { return !caller.empty(); }
};

inline Placement placement(size_t least)
{
    const std::vector<int> cores = allowedCores(least);
    if (least < 3 || cores.size() < least)
        return {};
    return {{cores[0]}, {cores[1]}, std::vector<int>(cores.begin() + 2, cores.end())};
}

} // namespace bench
