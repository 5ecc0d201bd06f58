#pragma once
// Clock readings and summaries shared by the benchmarks that time whole runs against a reference.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Scans per path in a full run's latency round: a pause of the machine that holds back a few scans
// stays under the round's 99th percentile (6 scans lie above it).
inline constexpr uint64_t kLatencyRoundScans = 600;

inline uint64_t nowNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

inline double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The value below which the fraction p of the values lie (p in [0, 1]).
inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The `count` largest of `ms` (in arrival order), largest first, each as "index:value": whether a round's
// p99 comes from scans at its start (a stream's first containers) or from anywhere in it.
inline std::string describeSlowest(const std::vector<double>& ms, size_t count)
{
    std::vector<size_t> order(ms.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    count = std::min(count, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count), order.end(),
                      [&](size_t a, size_t b) { return ms[a] > ms[b]; });
    std::string out;
    char item[48];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(item, sizeof item, "%s%zu:%.2f", i ? " " : "", order[i], ms[order[i]]);
        out += item;
    }
    return out;
}

// The median of the rounds' values, with their spread.
struct Summary {
    double median = 0, low = 0, high = 0;
};

inline Summary summarise(std::vector<double> v)
{
    Summary s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    s.low = v.front();
    s.high = v.back();
    return s;
}

// How far the bare client's p99 moves between rounds with nothing changed: each round's value minus the
// next round's.  A p99 added below that cannot be told apart from a change of round.
inline void printRoundToRound(const std::vector<double>& bareP99PerRound)
{
    std::vector<double> diffs, sizes;
    for (size_t i = 0; i + 1 < bareP99PerRound.size(); ++i) {
        diffs.push_back(bareP99PerRound[i] - bareP99PerRound[i + 1]);
        sizes.push_back(std::abs(diffs.back()));
    }
    const Summary moved = summarise(diffs);
    std::printf(
        "latency p99 of the bare client, each round minus the next: median %.3f ms, median size %.3f ms "
        "(%zu pairs, spread %.3f .. %.3f): how far a p99 moves between rounds with nothing changed\n",
        moved.median, summarise(sizes).median, diffs.size(), moved.low, moved.high);
}

// Processor time of the whole process so far, user and system.
inline double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace bench
