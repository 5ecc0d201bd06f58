// Cost of the exported GenTL functions (handle look-up, locks, forwarding) against the module call on the
// same object, with call tracing off: a 4-byte port read, EventGetData woken by another thread against a
// plain condition-variable hand-off (median and 99th percentile of the wake-up latency), one stacked
// buffer query of 8 commands against 8 single queries, and DSGetInfo against the stream's own query.  Each
// ratio is the median of alternating runs (measured path, reference, measured path, ...), with the spread.
//
// This program is itself the producer of the exported functions it calls: it links the framework with
// the test product, whose factories are defined below, so it reaches the module objects behind the
// handles it gets.  DEZOZUZORO_LOGGING must not be set.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchGenTL.h"
#include "bench/BenchRun.h"
#include "tests/gentl_product/TestBranding.h"
#include "tests/gentl_product/TestDataStream.h"
#include "tests/gentl_product/TestLibrary.h"
#include "tests/gentl_product/TestTags.h"
#include "vezer_izov/api/GenTLCore.h"
#include "vezer_izov/api/GenTLSrvDirect.h"
#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/GenTLRegisterMap.h"

namespace GenTLCore {

SmartPointer<GenTLBranding> CreateProductBranding()
{
    SmartPointer<gentl_test::TestBranding> branding(new gentl_test::TestBranding());
    branding->call_trace_env_var = "DEZOZUZORO_LOGGING";
    branding->log_level_env_var = "DEZOZUZORO_LOG_LEVEL";
    return branding;
}

SmartPointer<GenTLLibrary> CreateProductLibrary()
{
    return SmartPointer<GenTLLibrary>(new gentl_test::TestLibrary());
}

} // namespace GenTLCore

namespace {

using namespace GenTLCore;
using Clock = std::chrono::steady_clock;

inline void Clobber(void* p)
{
    asm volatile("" : : "g"(p) : "memory");
}

// Nanoseconds per call of f: repeated until the budget is spent, best of three rounds.
template <typename F> double NsPerCall(F&& f, double seconds)
{
    f();
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
        size_t reps = 0;
        const auto start = Clock::now();
        double elapsed = 0;
        do {
            for (int i = 0; i < 64; ++i)
                f();
            reps += 64;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < seconds / 3);
        best = std::min(best, elapsed * 1e9 / static_cast<double>(reps));
    }
    return best;
}

double Quantile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    const double at = q * static_cast<double>(values.size() - 1);
    const size_t low = static_cast<size_t>(at);
    const size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

void PrintRatio(const char* name, std::vector<double> ratios, const char* target)
{
    std::sort(ratios.begin(), ratios.end());
    std::printf("RATIO %s %.2f target %s\n", name, Quantile(ratios, 0.5), target);
    std::printf("  spread %.2f..%.2f over %zu alternating runs\n", ratios.front(), ratios.back(),
                ratios.size());
}

// Wake-up latencies in nanoseconds: `push` hands one item to the waiting thread, `take` blocks until it
// has one.  The pusher waits for each hand-off to complete, and a little longer, before the next, so
// nothing queues up and the taker is blocked when the item comes.
template <typename Push, typename Take>
std::vector<double> HandOffLatencies(size_t rounds, Push&& push, Take&& take)
{
    std::atomic<int64_t> pushed_at{0};
    std::atomic<size_t> taken{0};
    std::vector<double> latencies;
    latencies.reserve(rounds);
    std::thread taker([&] {
        for (size_t i = 0; i < rounds; ++i) {
            take();
            const int64_t now = Clock::now().time_since_epoch().count();
            latencies.push_back(static_cast<double>(now - pushed_at.load(std::memory_order_acquire)));
            taken.store(i + 1, std::memory_order_release);
        }
    });
    for (size_t i = 0; i < rounds; ++i) {
        pushed_at.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
        push();
        while (taken.load(std::memory_order_acquire) != i + 1)
            std::this_thread::yield();
        // Give the taker time to be asleep again, so that every hand-off measured is a wake-up (the
        // benchmark measures waking a blocked consumer, not catching one that is still on its way back).
        const auto gap_end = Clock::now() + std::chrono::microseconds(100);
        while (Clock::now() < gap_end) {
        }
    }
    taker.join();
    return latencies;
}

} // namespace

int main(int argc, char** argv)
{
    const bench::Mode mode = bench::parseMode(argc, argv);
    const double budget = bench::byMode(mode, 0.4, 0.1, 0.005);
    const int runs = mode == bench::Mode::kSmoke ? 1 : 5;
    if (ConfiguredTracingService() != nullptr)
        bench::fail("the library's configuration", 0,
                    "call tracing is on (DEZOZUZORO_LOGGING is set): unset it");
    auto* direct = static_cast<GenTLSrvDirect*>(ConfiguredDirectService());
    auto* library = static_cast<gentl_test::TestLibrary*>(direct->Library().Get());
    TL_HANDLE tl = nullptr;
    bench::check(GCInitLib(), "GCInitLib");
    bench::check(TLOpen(&tl), "TLOpen");
    GenTLSystem* system = library->System();

    // ---- A 4-byte port read: the export against the port's own read ----
    {
        char bytes[4];
        size_t read_size = 4;
        bench::check(GCReadPort(tl, DOCUMENT_REGADDR, bytes, &read_size), "GCReadPort");
        std::vector<double> ratios;
        for (int r = 0; r < runs; ++r) {
            const double exported = NsPerCall(
                [&] {
                    size_t n = 4;
                    GCReadPort(tl, DOCUMENT_REGADDR, bytes, &n);
                    Clobber(bytes);
                },
                budget);
            const double module = NsPerCall(
                [&] {
                    size_t n = 4;
                    system->ReadPort(DOCUMENT_REGADDR, bytes, &n);
                    Clobber(bytes);
                },
                budget);
            ratios.push_back(exported / module);
            if (r == 0)
                std::printf("GCReadPort 4 B: %.0f ns; module read: %.0f ns\n", exported, module);
        }
        PrintRatio("gcreadport_4B_vs_direct", ratios, "<= 3");
    }

    // ---- EventGetData woken by a push from another thread, against a condition-variable hand-off ----
    {
        EVENT_HANDLE event = nullptr;
        bench::check(GCRegisterEvent(tl, EVENT_ERROR, &event), "GCRegisterEvent (EVENT_ERROR)");
        const size_t rounds = bench::byMode<size_t>(mode, 3000, 500, 50);
        std::vector<double> p50, p99;
        for (int r = 0; r < runs; ++r) {
            const std::vector<double> via_event = HandOffLatencies(
                rounds, [&] { system->FireErrorEvent("bench"); },
                [&] {
                    char data[512];
                    size_t size = sizeof data;
                    bench::check(EventGetData(event, data, &size, GENTL_INFINITE), "EventGetData");
                });
            std::mutex mutex;
            std::condition_variable cv;
            bool ready = false;
            const std::vector<double> via_condvar = HandOffLatencies(
                rounds,
                [&] {
                    {
                        std::lock_guard<std::mutex> guard(mutex);
                        ready = true;
                    }
                    cv.notify_one();
                },
                [&] {
                    std::unique_lock<std::mutex> guard(mutex);
                    cv.wait(guard, [&] { return ready; });
                    ready = false;
                });
            p50.push_back(Quantile(via_event, 0.5) / Quantile(via_condvar, 0.5));
            p99.push_back(Quantile(via_event, 0.99) / Quantile(via_condvar, 0.99));
            if (r == 0)
                std::printf("wake-up p50/p99: EventGetData %.1f/%.1f us; condition variable %.1f/%.1f us\n",
                            Quantile(via_event, 0.5) / 1000, Quantile(via_event, 0.99) / 1000,
                            Quantile(via_condvar, 0.5) / 1000, Quantile(via_condvar, 0.99) / 1000);
        }
        PrintRatio("eventgetdata_p50_vs_condvar", p50, "<= 1.5");
        PrintRatio("eventgetdata_p99_vs_condvar", p99, "<= 2");
        GCUnregisterEvent(tl, EVENT_ERROR);
    }

    // ---- One stacked buffer query of 8 commands against 8 single queries ----
    {
        SmartPointer<gentl_test::TestDataStream> stream(new gentl_test::TestDataStream(
            SmartPointer<StreamTag>(new gentl_test::TestStreamTag("BENCH", "0"))));
        stream->FinishConstruction();
        void* ds = nullptr;
        bench::check(library->Register(stream, tl, &ds), "GenTLLibrary::Register (data stream)");
        BUFFER_HANDLE buffer = nullptr;
        bench::check(DSAllocAndAnnounceBuffer(ds, 4096, nullptr, &buffer), "DSAllocAndAnnounceBuffer");
        const BUFFER_INFO_CMD commands[8] = {BUFFER_INFO_BASE,          BUFFER_INFO_SIZE,
                                             BUFFER_INFO_USER_PTR,      BUFFER_INFO_NEW_DATA,
                                             BUFFER_INFO_IS_QUEUED,     BUFFER_INFO_IS_ACQUIRING,
                                             BUFFER_INFO_IS_INCOMPLETE, BUFFER_INFO_SIZE_FILLED};
        uint64_t values[8];
        DS_BUFFER_INFO_STACKED infos[8];
        {
            // Some of the eight answer "no data" on a buffer that never held any: that is part of the
            // measured work; the buffer's size is always there.
            INFO_DATATYPE type;
            size_t size = sizeof values[0];
            bench::check(DSGetBufferInfo(ds, buffer, BUFFER_INFO_SIZE, &type, &values[0], &size),
                         "DSGetBufferInfo");
        }
        std::vector<double> ratios;
        for (int r = 0; r < runs; ++r) {
            const double stacked = NsPerCall(
                [&] {
                    for (int i = 0; i < 8; ++i) {
                        infos[i].iInfoCmd = commands[i];
                        infos[i].pBuffer = &values[i];
                        infos[i].iSize = sizeof values[i];
                    }
                    DSGetBufferInfoStacked(ds, buffer, infos, 8);
                    Clobber(infos);
                },
                budget);
            const double single = NsPerCall(
                [&] {
                    for (int i = 0; i < 8; ++i) {
                        INFO_DATATYPE type;
                        size_t size = sizeof values[i];
                        DSGetBufferInfo(ds, buffer, commands[i], &type, &values[i], &size);
                    }
                    Clobber(values);
                },
                budget);
            ratios.push_back(stacked / single);
            if (r == 0)
                std::printf("8 commands: stacked %.0f ns; 8 single calls %.0f ns\n", stacked, single);
        }
        PrintRatio("stacked8_vs_8_single", ratios, "<= 0.5");

        // ---- DSGetInfo (NUM_DELIVERED): the export against the stream's own information query ----
        {
            uint64_t delivered = 0;
            INFO_DATATYPE type;
            size_t size = sizeof delivered;
            bench::check(DSGetInfo(ds, STREAM_INFO_NUM_DELIVERED, &type, &delivered, &size), "DSGetInfo");
        }
        std::vector<double> info_ratios;
        for (int r = 0; r < runs; ++r) {
            uint64_t delivered = 0;
            const double exported = NsPerCall(
                [&] {
                    INFO_DATATYPE type;
                    size_t size = sizeof delivered;
                    DSGetInfo(ds, STREAM_INFO_NUM_DELIVERED, &type, &delivered, &size);
                    Clobber(&delivered);
                },
                budget);
            const double module = NsPerCall(
                [&] {
                    INFO_DATATYPE type;
                    size_t size = sizeof delivered;
                    stream->GetStreamInfo(STREAM_INFO_NUM_DELIVERED, &type, &delivered, &size);
                    Clobber(&delivered);
                },
                budget);
            info_ratios.push_back(exported / module);
            if (r == 0)
                std::printf("DSGetInfo NUM_DELIVERED: %.0f ns; stream query: %.0f ns\n", exported, module);
        }
        PrintRatio("call_dsgetinfo_vs_direct", info_ratios, "<= 3");
        DSRevokeBuffer(ds, buffer, nullptr, nullptr);
        DSClose(ds);
    }

    TLClose(tl);
    GCCloseLib();
    return 0;
}
