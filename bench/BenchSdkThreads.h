#pragma once
// What a latency round shows of the SDK's memory: the page faults each of the connection's stream threads
// took while scans flowed, the containers the SDK made, and the memory the process holds.  A scan whose
// container is fresh memory waits for it to be faulted in, so rounds with a tail of their own are told
// apart from the machine's own slow spells by these figures.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bench/BenchPlacement.h"

namespace bench {

// The threads in `after` but not in `before`, in the order they started (thread ids grow that way).
inline std::vector<int> startedThreads(const std::set<int>& before, const std::set<int>& after)
{
    std::vector<int> started;
    for (int tid : after)
        if (!before.count(tid))
            started.push_back(tid);
    return started;
}

// A thread's page faults so far: minor (memory made present) and major (read from disk).
struct Faults {
    unsigned long minor = 0, major = 0;
    Faults operator-(const Faults& o) const { return {minor - o.minor, major - o.major}; }
};

inline Faults threadFaults(int tid)
{
    Faults out;
    if (tid <= 0)
        return out;
    std::FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r");
    if (f == nullptr)
        return out;
    char line[1024] = {};
    const size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    const char* close = std::strrchr(line, ')');
    if (n == 0 || close == nullptr ||
        std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %lu %*u %lu", &out.minor, &out.major) != 2)
        return {};
    return out;
}

// Processor time of thread `tid` of this process so far, in milliseconds (its scheduler clock, to the
// nanosecond; -1 when it cannot be read, as for a thread that has ended).
inline double threadCpuMs(int tid)
{
    if (tid <= 0)
        return -1;
    // The kernel's clock id of one thread's processor time, as pthread_getcpuclockid makes it from the
    // thread's id: a thread of another library has no pthread_t here.
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
    timespec t{};
    if (clock_gettime(clock, &t) != 0)
        return -1;
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The calling thread's processor time so far, in milliseconds.
inline double ownThreadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The stream threads of one SDK connection, found by the order a connection starts its threads
// (kSdkConnectionThreads): 0 for a thread that was not found.
struct SdkStreamThreads {
    int consumer = 0, decoder = 0, maker = 0, receive = 0;
    bool found() const { return receive != 0; }

    static SdkStreamThreads Of(const std::vector<int>& started)
    {
        SdkStreamThreads t;
        if (started.size() < std::size(kSdkConnectionThreads))
            return t;
        t.consumer = started[1];
        t.decoder = started[2];
        t.maker = started[3];
        t.receive = started[4];
        return t;
    }

    struct Sample {
        Faults receive, decoder, consumer, maker;
    };
    Sample Read() const
    {
        return {threadFaults(receive), threadFaults(decoder), threadFaults(consumer), threadFaults(maker)};
    }
};

inline unsigned long faultsOnScanPath(const SdkStreamThreads::Sample& s)
{
    return s.receive.minor + s.receive.major + s.decoder.minor + s.decoder.major + s.consumer.minor +
           s.consumer.major;
}

// "page faults while scans flowed (minor/major): receive a/b, decoder ..., consumer ..., maker ...".
inline std::string describeFaults(const SdkStreamThreads::Sample& before,
                                  const SdkStreamThreads::Sample& after,
                                  const char* when = "while scans flowed")
{
    const auto one = [](const char* name, const Faults& f) {
        return std::string(name) + " " + std::to_string(f.minor) + "/" + std::to_string(f.major);
    };
    return std::string("page faults ") + when +
           " (minor/major): " + one("receive", after.receive - before.receive) + ", " +
           one("decoder", after.decoder - before.decoder) + ", " +
           one("consumer", after.consumer - before.consumer) + ", " +
           one("container maker", after.maker - before.maker);
}

// The process's resident memory in bytes (VmRSS, shared mappings such as the byte rings included).
inline long long residentBytes()
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return 0;
    char line[256];
    long long kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            kib = std::atoll(line + 6);
            break;
        }
    std::fclose(f);
    return kib * 1024;
}

} // namespace bench
