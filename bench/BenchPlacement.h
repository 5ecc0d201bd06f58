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
#include <utility>
#include <vector>

#include "bench/BenchRun.h"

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

// A thread's part in a scan's way from the socket, which decides its core in the latency rounds.
enum class Part {
    Other,    // not on a scan's way: the control connection, the device monitor
    Receive,  // the stream connection's receive thread
    HandOver, // a thread the scan is handed to after it has arrived
    Copy,     // the connection's copy helper, which shares copying a scan out with the caller
};

// The SDK's threads, in the order a connection starts them: the control connection's receive thread,
// the stream's consumer, decoder, container maker (which makes scans' containers ahead, off their way)
// and receive thread, and the copy helper.
inline constexpr Part kSdkConnectionThreads[] = {Part::Other, Part::HandOver, Part::HandOver,
                                                 Part::Other, Part::Receive,  Part::Copy};

// The latency rounds' cores for the SDK's side: the receive thread on a core of its own, and the threads
// a scan is handed between after it (the decoder, the stream consumer, and in the producer the engine and
// the acquisition thread) together on a second.  Each of them wakes the next as it finishes with the scan,
// so the woken thread runs on the core its waker is leaving instead of waiting for a sleeping core to
// wake.  The copy helper on a fourth when there is one, else with everything else on a third.
struct PartCores {
    int other = -1, receive = -1, handOver = -1, copy = -1;
    bool placed() const { return other >= 0; }
    int of(Part part) const
    {
        switch (part) {
        case Part::Receive:
            return receive;
        case Part::HandOver:
            return handOver;
        case Part::Copy:
            return copy;
        case Part::Other:
            break;
        }
        return other;
    }
};

inline PartCores partCores(const std::vector<int>& sdkCores)
{
    if (sdkCores.size() < 3)
        return {};
    return {sdkCores[0], sdkCores[2], sdkCores[1], sdkCores.size() > 3 ? sdkCores[3] : sdkCores[0]};
}

// Pins the threads that appeared since `before`, in the order they were started, by `parts` (those past
// its end as Other).  The parts are known from the order in which the SDK and the producer start their
// threads; when fewer threads appeared than `parts` names, that order has changed: they are put on
// `cores` each in turn instead and false is returned, so that a bench can say so.  Each thread pinned is
// added to `placed` (when given) with its core.
inline bool pinByParts(const std::set<int>& before, const std::set<int>& after, const PartCores& cores,
                       const Part* parts, size_t count, std::vector<std::pair<int, int>>* placed = nullptr)
{
    std::vector<int> started;
    for (int tid : after)
        if (!before.count(tid))
            started.push_back(tid); // thread ids grow in the order threads start
    const bool known = started.size() >= count;
    const int inTurn[] = {cores.other, cores.handOver, cores.receive};
    for (size_t i = 0; i < started.size(); ++i) {
        const int core = !known ? inTurn[i % 3] : cores.of(i < count ? parts[i] : Part::Other);
        pinThread(started[i], core);
        if (placed != nullptr)
            placed->emplace_back(started[i], core);
    }
    return known;
}

// The cores a benchmark's threads run on: the sensor's side (emulators, reference peers and senders),
// the calling thread, and the SDK's threads on the rest; all empty when fewer than `least` cores are
// allowed, so that nothing is pinned.  A smoke run pins nothing either: it measures nothing, and runs
// beside the tests and the other benchmarks' smoke runs, which would all pile their threads onto the
// same first cores.
struct Placement {
    std::vector<int> peers, caller, sdk;
    bool placed() const { return !caller.empty(); }
};

inline Placement placement(size_t least, Mode mode)
{
    const std::vector<int> cores = allowedCores(least);
    if (mode == Mode::kSmoke || least < 3 || cores.size() < least)
        return {};
    return {{cores[0]}, {cores[1]}, std::vector<int>(cores.begin() + 2, cores.end())};
}

} // namespace bench
