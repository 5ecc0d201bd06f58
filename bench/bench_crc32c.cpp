// CRC-32C throughput: the SDK's checksum against ISA-L's crc32_iscsi (same register) and a bytewise
// table, at a network packet, a mid-size container and a large scan.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <isa-l/crc.h>

#include "bench/BenchRun.h"
#include "sdk/stream/Crc32c.h"

namespace {
// Throughput of one form in GB/s over about `seconds` of repeated runs.
template <typename F> double gbPerSecond(F&& f, size_t bytes, double seconds)
{
    using clock = std::chrono::steady_clock;
    volatile uint32_t sink = 0;
    sink = sink + f(); // warm up
    size_t reps = 0;
    const auto start = clock::now();
    double elapsed = 0;
    do {
        sink = sink + f();
        ++reps;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < seconds);
    return static_cast<double>(bytes) * reps / elapsed / 1e9;
}

struct Spread {
    double median, low, high;
};

Spread spreadOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}
} // namespace

int main(int argc, char** argv)
{
    const bench::Mode mode = bench::parseMode(argc, argv);
    const double budget = bench::byMode(mode, 2.5, 0.5, 0.02);
    struct Size {
        const char* name;
        size_t bytes;
    };
    // A command reply, a mid-size container, a large scan.
    const Size sizes[] = {{"1.5KiB", 1536}, {"64KiB", 64 << 10}, {"16MiB", 16 << 20}};
    std::vector<uint8_t> data((16 << 20) + 64);
    std::mt19937 rng(1);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    for (const auto& s : sizes) {
        uint8_t* p = data.data() + 3; // not aligned, as containers in a byte ring rarely are
        const auto n = static_cast<uint32_t>(s.bytes);
        if (crc32c(p, n) != crc32_iscsi(p, static_cast<int>(n), 0xFFFFFFFFu) ||
            crc32c(p, n) != crc32cTableUpdate(0xFFFFFFFFu, p, n)) {
            bench::fail(std::string("crc32c at ") + s.name, -1,
                        "differs from ISA-L's or the table's checksum");
        }
        // Alternating rounds (ours, ISA-L, ours, ISA-L ...): a busy machine slows both alike; the ratio is
        // the median of the rounds' ratios, printed with its spread.
        const int kRounds = mode == bench::Mode::kSmoke ? 1 : 5;
        std::vector<double> oursRuns, isalRuns, wordRuns, tableRuns, vsIsal, vsTable;
        for (int round = 0; round < kRounds; ++round) {
            const double slice = budget / kRounds;
            const double ours = gbPerSecond([&] { return crc32c(p, n); }, s.bytes, slice);
            const double isal =
                gbPerSecond([&] { return crc32_iscsi(p, static_cast<int>(n), 0xFFFFFFFFu); }, s.bytes, slice);
            const double word =
                gbPerSecond([&] { return crc32cWordUpdate(0xFFFFFFFFu, p, n); }, s.bytes, slice);
            const double table =
                gbPerSecond([&] { return crc32cTableUpdate(0xFFFFFFFFu, p, n); }, s.bytes, slice);
            oursRuns.push_back(ours);
            isalRuns.push_back(isal);
            wordRuns.push_back(word);
            tableRuns.push_back(table);
            vsIsal.push_back(ours / isal);
            vsTable.push_back(ours / table);
        }
        const Spread isal = spreadOf(vsIsal), table = spreadOf(vsTable);
        std::printf("crc32c %-7s sdk %.2f GB/s  word form %.2f GB/s  isa-l %.2f GB/s  table %.2f GB/s "
                    "(medians of %d)\n",
                    s.name, spreadOf(oursRuns).median, spreadOf(wordRuns).median, spreadOf(isalRuns).median,
                    spreadOf(tableRuns).median, kRounds);
        std::printf("RATIO crc32c_vs_isal_%s %.3f target >= 0.9\n", s.name, isal.median);
        std::printf("  spread %.3f .. %.3f\n", isal.low, isal.high);
        std::printf("RATIO crc32c_vs_table_%s %.3f target >= 1.0\n", s.name, table.median);
        std::printf("  spread %.3f .. %.3f\n", table.low, table.high);
    }
    return 0;
}
