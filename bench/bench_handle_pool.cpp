// Handle look-up cost: every GenTL call pays one look-up of its handle in the library's pool.  Measured:
// GenTLLibrary::Lookup of pooled test interfaces by their kind, in pools of 10 and 1000 handles, on 1 and
// 4 threads; reference: std::map::find under a plain std::mutex handing out a std::shared_ptr copy, over
// the same handles in the same order.  Each ratio is the median of alternating runs (measured, reference,
// measured, ...), with the spread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchGenTL.h"
#include "bench/BenchRun.h"
#include "tests/gentl_product/TestBranding.h"
#include "tests/gentl_product/TestLibrary.h"
#include "tests/gentl_product/TestSystem.h"
#include "tests/gentl_product/TestTags.h"
#include "vezer_izov/modules/GenTLLibrary.h"

namespace {

using namespace GenTLCore;
using clock_type = std::chrono::steady_clock;

// What the reference hands out: an object behind a shared count, as a handle's object would be.
struct RefObject {
    explicit RefObject(int v) : value(v) {}
    int value;
};

class ReferencePool {
public:
    void Add(void* handle, int value) { pool_.emplace(handle, std::make_shared<RefObject>(value)); }
    std::shared_ptr<RefObject> Find(void* handle)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto it = pool_.find(handle);
        return it == pool_.end() ? nullptr : it->second;
    }

private:
    std::mutex mutex_;
    std::map<void*, std::shared_ptr<RefObject>> pool_;
};

// Runs body(thread_index) on `threads` threads started together; wall time in nanoseconds.
template <class Body> double RunThreads(int threads, Body body)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            body(t);
        });
    }
    while (ready.load() < threads)
        std::this_thread::yield();
    const auto start = clock_type::now();
    go.store(true, std::memory_order_release);
    for (std::thread& w : workers)
        w.join();
    return std::chrono::duration<double, std::nano>(clock_type::now() - start).count();
}

struct Figures {
    double lookup_ns;
    double reference_ns;
    double ratio;
    double ratio_min;
    double ratio_max;
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const bench::Mode mode = bench::parseMode(argc, argv);
    const size_t lookups_per_thread = bench::byMode<size_t>(mode, 2000000, 200000, 5000);
    const int pairs = bench::byMode(mode, 9, 5, 1);

    gentl_test::TestBranding* branding = new gentl_test::TestBranding();
    GetBrandingControl()->Configure(SmartPointer<GenTLBranding>(branding));

    std::printf("handle look-up: GenTLLibrary::Lookup<GenTLInterface> vs std::map::find under std::mutex + "
                "std::shared_ptr copy; %zu look-ups per thread, %d alternating pairs per figure\n",
                lookups_per_thread, pairs);
    std::vector<std::string> ratio_lines;
    for (const size_t pool_size : {size_t{10}, size_t{1000}}) {
        gentl_test::TestLibrary library;
        bench::check(library.InitLib(), "GenTLLibrary::InitLib");
        SmartPointer<GenTLSystem> system;
        bench::check(library.SysOpen(system), "GenTLLibrary::SysOpen");
        void* hsys = nullptr;
        bench::check(library.Register(system, GENTL_INVALID_HANDLE, &hsys),
                     "GenTLLibrary::Register (system)");

        // The pool: the system and pool_size - 1 interfaces; the reference holds the same handles.
        std::vector<void*> handles = {hsys};
        ReferencePool reference;
        reference.Add(hsys, 0);
        std::vector<SmartPointer<GenTLInterface>> interfaces;
        for (size_t i = 1; i < pool_size; ++i) {
            SmartPointer<GenTLInterface> itf(new gentl_test::TestInterface(
                SmartPointer<InterfaceTag>(new gentl_test::TestInterfaceTag("if" + std::to_string(i)))));
            itf->FinishConstruction();
            void* h = nullptr;
            bench::check(library.Register(itf, hsys, &h), "GenTLLibrary::Register (interface)");
            handles.push_back(h);
            reference.Add(h, static_cast<int>(i));
        }
        // Interfaces only are looked up (by their kind), in one random order shared by both sides.
        std::vector<void*> order;
        std::mt19937 rng(12345);
        for (size_t i = 0; i < 4096; ++i)
            order.push_back(handles[1 + rng() % (handles.size() - 1)]);

        for (const int threads : {1, 4}) {
            auto measured = [&](int t) {
                size_t at = static_cast<size_t>(t) * 997;
                for (size_t n = 0; n < lookups_per_thread; ++n) {
                    SmartPointer<GenTLInterface> itf;
                    bench::check(library.Lookup(order[at++ & 4095], itf), "GenTLLibrary::Lookup");
                }
            };
            auto baseline = [&](int t) {
                size_t at = static_cast<size_t>(t) * 997;
                for (size_t n = 0; n < lookups_per_thread; ++n) {
                    std::shared_ptr<RefObject> obj = reference.Find(order[at++ & 4095]);
                    if (!obj)
                        bench::fail("the reference's look-up", 0, "handle not found");
                }
            };
            std::vector<double> a;
            std::vector<double> b;
            std::vector<double> ratios;
            RunThreads(threads, measured); // warm-up
            RunThreads(threads, baseline);
            for (int p = 0; p < pairs; ++p) {
                const double ta = RunThreads(threads, measured) / static_cast<double>(lookups_per_thread);
                const double tb = RunThreads(threads, baseline) / static_cast<double>(lookups_per_thread);
                a.push_back(ta);
                b.push_back(tb);
                ratios.push_back(ta / tb);
            }
            const Figures f{Median(a), Median(b), Median(ratios),
                            *std::min_element(ratios.begin(), ratios.end()),
                            *std::max_element(ratios.begin(), ratios.end())};
            std::printf("pool %4zu, %d thread%s: Lookup %.1f ns per look-up, mutex+map %.1f ns; ratio %.2f "
                        "(spread %.2f-%.2f)\n",
                        pool_size, threads, threads == 1 ? " " : "s", f.lookup_ns, f.reference_ns, f.ratio,
                        f.ratio_min, f.ratio_max);
            if (pool_size == 1000) {
                char line[160];
                std::snprintf(line, sizeof line, "RATIO lookup_vs_mutex_map_1000_%s %.2f target <= 3",
                              threads == 1 ? "1thread" : "4threads", f.ratio);
                ratio_lines.push_back(line);
            }
        }
        system = SmartPointer<GenTLSystem>();
        interfaces.clear();
        bench::check(library.CloseLib(), "GenTLLibrary::CloseLib");
    }
    // Time through the library over time of the reference (lower is better).
    for (const std::string& line : ratio_lines)
        std::printf("%s\n", line.c_str());
    GetBrandingControl()->Configure(SmartPointer<GenTLBranding>());
    return 0;
}
