// CRC-32C throughput: the SDK's checksum against ISA-L's crc32_iscsi (same register) and a bytewise
// table, at a network packet, a mid-size container and a large scan.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <isa-l/crc.h>

#include "sdk/stream/Crc32c.h"

namespace {
template <typename F> double gbPerSecond(F&& f, size_t bytes, double seconds)
{
    using clock = std::chrono::steady_clock;
    volatile uint32_t sink = 0;
    // Warm up, then repeat until the time budget is spent; best of three rounds.
    sink = sink + f();
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        size_t reps = 0;
        const auto start = clock::now();
        double elapsed = 0;
        do {
            sink = sink + f();
            ++reps;
            elapsed = std::chrono::duration<double>(clock::now() - start).count();
        } while (elapsed < seconds / 3);
        best = std::max(best, static_cast<double>(bytes) * reps / elapsed / 1e9);
    }
    return best;
}
} // namespace

int main(int argc, char** argv)
{
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const double budget = quick ? 0.3 : 1.5;
    struct Size {
        const char* name;
        size_t bytes;
        bool target;
    };
    const Size sizes[] = {{"1.5KiB", 1536, false}, {"64KiB", 64 << 10, true}, {"16MiB", 16 << 20, true}};
    std::vector<uint8_t> data((16 << 20) + 64);
    std::mt19937 rng(1);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    for (const auto& s : sizes) {
        uint8_t* p = data.data() + 3; // not aligned, as containers in a byte ring rarely are
        const auto n = static_cast<uint32_t>(s.bytes);
        if (crc32c(p, n) != crc32_iscsi(p, static_cast<int>(n), 0xFFFFFFFFu) ||
            crc32c(p, n) != crc32cTableUpdate(0xFFFFFFFFu, p, n)) {
            std::printf("MISMATCH at %s\n", s.name);
            return 1;
        }
        const double ours = gbPerSecond([&] { return crc32c(p, n); }, s.bytes, budget);
        const double word = gbPerSecond([&] { return crc32cWordUpdate(0xFFFFFFFFu, p, n); }, s.bytes, budget);
        const double isal =
            gbPerSecond([&] { return crc32_iscsi(p, static_cast<int>(n), 0xFFFFFFFFu); }, s.bytes, budget);
        const double table = gbPerSecond([&] { return crc32cTableUpdate(0xFFFFFFFFu, p, n); }, s.bytes,
                                         s.bytes > (1 << 20) ? budget * 2 : budget);
        std::printf("crc32c %-7s sdk %.2f GB/s  word form %.2f GB/s  isa-l %.2f GB/s  table %.2f GB/s\n",
                    s.name, ours, word, isal, table);
        std::printf("RATIO crc32c_vs_isal_%s %.3f target >= %s\n", s.name, ours / isal,
                    s.target ? "0.9" : "0.0");
        std::printf("RATIO crc32c_vs_table_%s %.3f target >= 1.0\n", s.name, ours / table);
    }
    return 0;
}
