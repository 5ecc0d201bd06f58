// Cost of the GenTL call trace.
//
//  - traced_level3_vs_untraced: DSGetInfo (STREAM_INFO_NUM_DELIVERED) on a pooled test stream through
//    the tracing service at log level 3 (the trace is in place but writes nothing) against the same call
//    made on the direct service.
//  - trace_cost_64KiB_vs_4B: at log level 4, lines going to a sink that discards them, what tracing adds
//    to a 64 KiB register read against what it adds to a 4-byte one (the formatted values are bounded,
//    so the two should cost the same).  The service under the trace is a stand-in that takes a lock,
//    looks its handle up in a map and copies from a 64 KiB register space.
// Each ratio is the median of alternating runs of the measured path and its reference.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "bench/BenchGenTL.h"
#include "bench/BenchRun.h"
#include "platform/DebugOutput.h"
#include "tests/gentl_product/TestBranding.h"
#include "tests/gentl_product/TestDataStream.h"
#include "tests/gentl_product/TestLibrary.h"
#include "tests/gentl_product/TestTags.h"
#include "vezer_izov/api/GenTLSrvDirect.h"
#include "vezer_izov/api/GenTLSrvLogged.h"
#include "vezer_izov/runtime/Logger.h"

namespace {

using namespace GenTLCore;

// Every operation answers "not implemented"; the fake overrides the two it serves.
class UnservedService : public GenTLSrv {
public:
#define UNSERVED_OPERATION(name, params, args)                                                               \
    GC_ERROR name params override                                                                            \
    {                                                                                                        \
        static_cast<void>(std::forward_as_tuple args);                                                       \
        return GC_ERR_NOT_IMPLEMENTED;                                                                       \
    }
    GENTL_FUNCTION_TABLE(UNSERVED_OPERATION)
#undef UNSERVED_OPERATION
};

constexpr size_t kRegisterSpace = 64 << 10;

class FakeService : public UnservedService {
public:
    struct Stream {
        std::vector<unsigned char> registers = std::vector<unsigned char>(kRegisterSpace);
    };

    FakeService()
    {
        // A pool of realistic size: a few dozen handles besides the ones measured.
        for (int i = 0; i < 40; ++i)
            pool_.emplace(&objects_[i], &objects_[i]);
        for (size_t i = 0; i < kRegisterSpace; ++i)
            objects_[0].registers[i] = static_cast<unsigned char>(i * 7);
    }
    void* Handle() { return &objects_[0]; }

    GC_ERROR GCReadPort(PORT_HANDLE hPort, uint64_t iAddress, void* pBuffer, size_t* piSize) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = pool_.find(hPort);
        if (found == pool_.end())
            return GC_ERR_INVALID_HANDLE;
        if (pBuffer == nullptr || piSize == nullptr)
            return GC_ERR_INVALID_PARAMETER;
        if (iAddress > kRegisterSpace || *piSize > kRegisterSpace - iAddress)
            return GC_ERR_INVALID_ADDRESS;
        std::memcpy(pBuffer, found->second->registers.data() + iAddress, *piSize);
        return GC_ERR_SUCCESS;
    }

private:
    std::mutex lock_;
    Stream objects_[40];
    std::unordered_map<void*, Stream*> pool_;
};

// Hides the dynamic type from the optimiser, as a call through the exported functions would.
GenTLSrv* Opaque(GenTLSrv* service)
{
    asm volatile("" : "+r"(service));
    return service;
}

inline void Clobber(void* p)
{
    asm volatile("" : : "g"(p) : "memory");
}

template <typename F> double NsPerCall(F&& f, size_t calls)
{
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < calls; ++i)
        f();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(calls);
}

struct Spread {
    double median, low, high, quarter, three_quarters;
};

Spread Summary(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return {values[n / 2], values.front(), values.back(), values[n / 4], values[(3 * n) / 4]};
}

} // namespace

int main(int argc, char** argv)
{
    const bench::Mode mode = bench::parseMode(argc, argv);
    // Many short alternating runs: a pair measured close together sees the same machine, and the median
    // of many pairs is not moved by the runs another process interrupted.
    const int rounds = bench::byMode(mode, 301, 51, 1);
    const size_t info_calls = mode == bench::Mode::kSmoke ? 1000 : 20000;
    const size_t read_calls = mode == bench::Mode::kSmoke ? 50 : 1000;

    // The direct service over the test product, with one stream in its pool.
    GenTLCore::GetBrandingControl()->Configure(SmartPointer<GenTLBranding>(new gentl_test::TestBranding));
    SmartPointer<gentl_test::TestLibrary> library(new gentl_test::TestLibrary());
    GenTLSrvDirect direct_service(library, true);
    TL_HANDLE tl = nullptr;
    SmartPointer<gentl_test::TestDataStream> test_stream(
        new gentl_test::TestDataStream(SmartPointer<StreamTag>(new gentl_test::TestStreamTag("BENCH", "0"))));
    test_stream->FinishConstruction();
    void* stream = nullptr;
    bench::check(direct_service.GCInitLib(), "GCInitLib");
    bench::check(direct_service.TLOpen(&tl), "TLOpen");
    bench::check(library->Register(test_stream, tl, &stream), "GenTLLibrary::Register (data stream)");
    GenTLSrvLogged logged_direct(&direct_service);
    GenTLSrv* const direct = Opaque(&direct_service);
    GenTLSrv* const traced = Opaque(&logged_direct);

    std::atomic<size_t> lines{0};
    platform::SetDebugOutputSink(
        [&lines](std::string_view) { lines.fetch_add(1, std::memory_order_relaxed); });

    // Both paths give the same answer.
    uint64_t via_direct = 1, via_trace = 2;
    INFO_DATATYPE type = 0;
    size_t size = sizeof(uint64_t);
    SetLogLevel(3);
    bench::check(direct->DSGetInfo(stream, STREAM_INFO_NUM_DELIVERED, &type, &via_direct, &size),
                 "DSGetInfo (direct)");
    bench::check(traced->DSGetInfo(stream, STREAM_INFO_NUM_DELIVERED, &type, &via_trace, &size),
                 "DSGetInfo (traced)");
    if (via_direct != via_trace || lines.load() != 0)
        bench::fail("DSGetInfo (traced)", 0,
                    "answered " + std::to_string(via_trace) + " against the direct " +
                        std::to_string(via_direct) + " with " + std::to_string(lines.load()) +
                        " trace lines at level 3");

    auto get_info = [&](GenTLSrv* service) {
        return [service, stream] {
            uint64_t value = 0;
            INFO_DATATYPE value_type = 0;
            size_t value_size = sizeof value;
            service->DSGetInfo(stream, STREAM_INFO_NUM_DELIVERED, &value_type, &value, &value_size);
            Clobber(&value);
        };
    };
    std::vector<double> level3_ratios;
    double level3_traced = 0, level3_direct = 0;
    for (int round = 0; round < rounds; ++round) {
        // A, B then B, A: a drift of the machine's speed within a round does not favour either path.
        double t = 0, d = 0;
        if (round % 2 == 0) {
            t = NsPerCall(get_info(traced), info_calls);
            d = NsPerCall(get_info(direct), info_calls);
        } else {
            d = NsPerCall(get_info(direct), info_calls);
            t = NsPerCall(get_info(traced), info_calls);
        }
        level3_ratios.push_back(t / d);
        level3_traced += t / rounds;
        level3_direct += d / rounds;
    }

    // Level 4: every call writes its two lines into the discarding sink.
    FakeService fake;
    GenTLSrvLogged logged_fake(&fake);
    GenTLSrv* const plain_reads = Opaque(&fake);
    GenTLSrv* const traced_reads = Opaque(&logged_fake);
    void* const port = fake.Handle();
    SetLogLevel(4);
    std::vector<unsigned char> out(kRegisterSpace);
    auto read = [&](GenTLSrv* service, size_t bytes) {
        return [service, port, bytes, &out] {
            size_t n = bytes;
            service->GCReadPort(port, 0, out.data(), &n);
            Clobber(out.data());
        };
    };
    lines = 0;
    read(traced_reads, kRegisterSpace)();
    read(traced_reads, 4)();
    if (lines.load() != 4 || std::memcmp(out.data(), "\x00\x07\x0e\x15", 4) != 0)
        bench::fail("GCReadPort (traced)", 0,
                    "wrong bytes or not two trace lines per call (" + std::to_string(lines.load()) +
                        " lines)");
    std::vector<double> cost_ratios;
    double added_large = 0, added_small = 0, plain_large = 0, plain_small = 0;
    for (int round = 0; round < rounds; ++round) {
        double traced_large = 0, direct_large = 0, traced_small = 0, direct_small = 0;
        if (round % 2 == 0) {
            traced_large = NsPerCall(read(traced_reads, kRegisterSpace), read_calls);
            direct_large = NsPerCall(read(plain_reads, kRegisterSpace), read_calls);
            traced_small = NsPerCall(read(traced_reads, 4), read_calls);
            direct_small = NsPerCall(read(plain_reads, 4), read_calls);
        } else {
            direct_small = NsPerCall(read(plain_reads, 4), read_calls);
            traced_small = NsPerCall(read(traced_reads, 4), read_calls);
            direct_large = NsPerCall(read(plain_reads, kRegisterSpace), read_calls);
            traced_large = NsPerCall(read(traced_reads, kRegisterSpace), read_calls);
        }
        cost_ratios.push_back((traced_large - direct_large) / (traced_small - direct_small));
        added_large += (traced_large - direct_large) / rounds;
        added_small += (traced_small - direct_small) / rounds;
        plain_large += direct_large / rounds;
        plain_small += direct_small / rounds;
    }
    SetLogLevel(0);
    platform::SetDebugOutputSink({});
    direct_service.TLClose(tl);
    direct_service.GCCloseLib();

    const Spread level3 = Summary(level3_ratios);
    const Spread cost = Summary(cost_ratios);
    std::printf("DSGetInfo (NUM_DELIVERED) on a pooled stream through the direct service: %.1f ns per call "
                "untraced, %.1f ns traced at "
                "level 3 (mean of %d runs)\n",
                level3_direct, level3_traced, rounds);
    std::printf(
        "register read at level 4: 4 B %.0f ns plain + %.0f ns tracing; 64 KiB %.0f ns plain + %.0f ns "
        "tracing (mean of %d runs)\n",
        plain_small, added_small, plain_large, added_large, rounds);
    std::printf(
        "spread over %d alternating runs: traced_level3_vs_untraced quartiles %.3f..%.3f (all %.3f..%.3f), "
        "trace_cost_64KiB_vs_4B quartiles %.3f..%.3f (all %.3f..%.3f)\n",
        rounds, level3.quarter, level3.three_quarters, level3.low, level3.high, cost.quarter,
        cost.three_quarters, cost.low, cost.high);
    std::printf("RATIO traced_level3_vs_untraced %.3f target <= 1.1\n", level3.median);
    std::printf("RATIO trace_cost_64KiB_vs_4B %.3f target <= 1.2\n", cost.median);
    return 0;
}
