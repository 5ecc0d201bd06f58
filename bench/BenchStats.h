#pragma once
// Clock readings and summaries shared by the benchmarks that time whole runs against a reference.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

// How far a path's p99 moves between rounds with nothing changed: each round's value minus the next
// round's, for the reference run in every round.  Against the same path a round's p99 differs by about
// this much, so a p99 added below it cannot be told apart from a change of round.
struct RoundToRound {
    Summary signedDiff;   // median and spread of the differences
    double absMedian = 0; // median of their sizes
    size_t pairs = 0;
};

inline RoundToRound roundToRound(const std::vector<double>& perRound)
{
    RoundToRound out;
    std::vector<double> diffs, sizes;
    for (size_t i = 0; i + 1 < perRound.size(); ++i) {
        diffs.push_back(perRound[i] - perRound[i + 1]);
        sizes.push_back(diffs.back() < 0 ? -diffs.back() : diffs.back());
    }
    out.signedDiff = summarise(diffs);
    out.absMedian = summarise(sizes).median;
    out.pairs = diffs.size();
    return out;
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
