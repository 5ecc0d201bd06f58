#pragma once
// What else the machine did during a benchmark's round: the processor time other processes took on the
// cores the benchmark runs on, the time the hypervisor took from them (steal), the times a page fault had
// to compact memory to find a large page, how often the scheduler took a core from this process, and
// this process's page faults.  A round that was held back while the first four stay near zero was held
// back by the measured code itself.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchStats.h"

namespace bench {

struct MachineSample {
    double coresBusyS = 0;  // non-idle time of the cores, every process's
    double coresStealS = 0; // time the hypervisor took from the cores
    double ownCpuS = 0;     // this process's processor time, and that of the processes named
    uint64_t compactStalls = 0;
    long involuntarySwitches = 0;
    long pageFaults = 0; // this process's, minor and major

    Clock::time_point at{};
};

// Processor time of process `pid` (utime + stime), 0 when it cannot be read.
inline double processCpuSecondsOf(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && (fields >> field); ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A sample over `cores` (all cores when empty), counting the processor time of this process and of
// `pids` as the benchmark's own.
inline MachineSample sampleMachine(const std::vector<int>& cores, const std::vector<int>& pids = {})
{
    MachineSample s;
    s.at = Clock::now();
    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        if (line.rfind("cpu", 0) != 0)
            break;
        std::istringstream words(line);
        std::string name;
        words >> name;
        if (name == "cpu" ? !cores.empty() : cores.empty())
            continue;
        if (name != "cpu") {
            const int cpu = std::stoi(name.substr(3));
            bool ours = false;
            for (int c : cores)
                ours = ours || c == cpu;
            if (!ours)
                continue;
        }
        uint64_t v[8] = {};
        for (uint64_t& x : v)
            words >> x;
        // user nice system idle iowait irq softirq steal
        s.coresBusyS += static_cast<double>(v[0] + v[1] + v[2] + v[5] + v[6]) * tick;
        s.coresStealS += static_cast<double>(v[7]) * tick;
    }
    s.ownCpuS = processCpuSeconds();
    for (int pid : pids)
        s.ownCpuS += processCpuSecondsOf(pid);
    std::ifstream vmstat("/proc/vmstat");
    std::string key;
    uint64_t value = 0;
    while (vmstat >> key >> value)
        if (key == "compact_stall")
            s.compactStalls = value;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    s.involuntarySwitches = usage.ru_nivcsw;
    s.pageFaults = usage.ru_minflt + usage.ru_majflt;
    return s;
}

// One line on what happened between two samples over `cores` cores.
inline std::string describeMachine(const MachineSample& a, const MachineSample& b, size_t cores)
{
    const double wall = seconds(b.at - a.at);
    const double others = std::max(0.0, (b.coresBusyS - a.coresBusyS) - (b.ownCpuS - a.ownCpuS));
    char text[256];
    std::snprintf(text, sizeof text,
                  "other processes %.2f of %zu cores, steal %.0f ms, %llu compaction stalls, %ld involuntary "
                  "switches, %ld page faults",
                  wall > 0 ? others / wall : 0.0, cores, (b.coresStealS - a.coresStealS) * 1e3,
                  static_cast<unsigned long long>(b.compactStalls - a.compactStalls),
                  b.involuntarySwitches - a.involuntarySwitches, b.pageFaults - a.pageFaults);
    return text;
}

} // namespace bench
