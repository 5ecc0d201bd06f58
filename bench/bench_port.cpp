// Port access cost: a 4-byte register read through a module's port (lock, address checks, register
// look-up, typed read) and a 64 KiB GenApi document read in 4 KiB chunks, each against a memcpy of the
// same bytes measured in the same run; and a 4-byte read of a custom register of the test product's
// remote device, the port every GenApi feature read of a consumer goes through, against the module-port
// read: the median of alternating runs (remote, module, remote, ...), with the spread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchGenTL.h"
#include "bench/BenchRun.h"
#include "tests/gentl/RegisterStore.h"
#include "tests/gentl_product/TestBranding.h"
#include "tests/gentl_product/TestRemoteDevice.h"
#include "tests/gentl_product/TestTags.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/GenTLRegMapPort.h"

namespace {

using namespace GenTLCore;

constexpr size_t kDocumentSize = 64 << 10;
constexpr size_t kChunk = 4 << 10;

class BenchModule : public gentl_test::RegisterStore<GenTLModule> {
public:
    BenchModule()
    {
        log_calls = false;
        FinishConstruction();
    }
    ~BenchModule() override = default;
    std::string GetID() const override { return "BENCH_MODULE"; }
    std::string GetModuleName() override { return "TLBench"; }
    std::string GetPortName() override { return "BenchPort"; }

protected:
    void OnFinishConstruction() override
    {
        std::string doc(kDocumentSize, ' ');
        for (size_t i = 0; i < doc.size(); ++i)
            doc[i] = static_cast<char>('a' + i % 26);
        str[100] = doc;
        u32[1] = 0x12345678u;
        // A map of realistic size: a few dozen registers in front of the one read.
        for (uint32_t id = 2; id < 40; ++id)
            AddUInt32Register(0x100 + 4 * id, kRegAccessRW, id);
        AddUInt32Register(0x0, kRegAccessRO, 1);
        AddStringRegister(DOCUMENT_REGADDR, doc.size(), kRegAccessRO, 100);
        DefineCustomRegisters();
        FinalizeRegMap();
        SetURLs({MakeModuleURLInfo(doc, std::vector<uint8_t>(SHA1_HASH_SIZE, 0), "Bench.xml")});
        CreateStandardEvents(false, 0);
        Finalize();
    }
};

inline void Clobber(void* p)
{
    asm volatile("" : : "g"(p) : "memory");
}

// Nanoseconds per call of f: repeated until the budget is spent, best of three rounds.
template <typename F> double NsPerCall(F&& f, double seconds)
{
    using clock = std::chrono::steady_clock;
    f();
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
        size_t reps = 0;
        const auto start = clock::now();
        double elapsed = 0;
        do {
            for (int i = 0; i < 64; ++i)
                f();
            reps += 64;
            elapsed = std::chrono::duration<double>(clock::now() - start).count();
        } while (elapsed < seconds / 3);
        best = std::min(best, elapsed * 1e9 / static_cast<double>(reps));
    }
    return best;
}

// Nanoseconds per call of f over one run of `calls` calls.
template <typename F> double RunNs(F&& f, size_t calls)
{
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    for (size_t i = 0; i < calls; ++i)
        f();
    return std::chrono::duration<double, std::nano>(clock::now() - start).count() /
           static_cast<double>(calls);
}

// The value at fraction q (0..1) of the sorted values.
double Quantile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    const double at = q * static_cast<double>(values.size() - 1);
    const size_t low = static_cast<size_t>(at);
    const size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

} // namespace

int main(int argc, char** argv)
{
    const bench::Mode mode = bench::parseMode(argc, argv);
    const double budget = bench::byMode(mode, 1.5, 0.3, 0.005);
    BenchModule module;

    // The same bytes as the port gives, as plain memory.
    const uint32_t reg_value = 0x12345678u;
    const std::string& doc = module.str[100];
    std::vector<char> out(kDocumentSize);

    uint8_t reg[4];
    size_t size = 4;
    bench::check(module.ReadPort(0, reg, &size), "ReadPort (register)");
    if (std::memcmp(reg, &reg_value, 4) != 0)
        bench::fail("ReadPort (register)", 0, "read other bytes than the register holds");
    for (size_t at = 0; at < kDocumentSize; at += kChunk) {
        size = kChunk;
        bench::check(module.ReadPort(DOCUMENT_REGADDR + at, out.data() + at, &size), "ReadPort (document)");
    }
    if (std::memcmp(out.data(), doc.data(), kDocumentSize) != 0)
        bench::fail("ReadPort (document)", 0, "read other bytes than the document holds");

    const double port_reg = NsPerCall(
        [&] {
            size_t n = 4;
            module.ReadPort(0, reg, &n);
            Clobber(reg);
        },
        budget);
    const double copy_reg = NsPerCall(
        [&] {
            const volatile uint32_t* src = &reg_value;
            uint32_t v = *src;
            std::memcpy(reg, &v, 4);
            Clobber(reg);
        },
        budget);
    const double port_doc = NsPerCall(
        [&] {
            for (size_t at = 0; at < kDocumentSize; at += kChunk) {
                size_t n = kChunk;
                module.ReadPort(DOCUMENT_REGADDR + at, out.data() + at, &n);
            }
            Clobber(out.data());
        },
        budget);
    const double copy_doc = NsPerCall(
        [&] {
            for (size_t at = 0; at < kDocumentSize; at += kChunk)
                std::memcpy(out.data() + at, doc.data() + at, kChunk);
            Clobber(out.data());
        },
        budget);

    std::printf("port register read 4 B: %.1f ns per access; memcpy 4 B: %.2f ns\n", port_reg, copy_reg);
    std::printf(
        "port document read 64 KiB in 4 KiB chunks: %.0f ns per chunk (%.1f us total); memcpy: %.0f ns per "
        "chunk (%.2f us total)\n",
        port_doc / 16, port_doc / 1000, copy_doc / 16, copy_doc / 1000);
    // Both ratios are time through the port over time of the plain copy (lower is better).
    std::printf("RATIO port_register_read_4B_vs_memcpy %.1f target <= 200\n", port_reg / copy_reg);
    std::printf("RATIO port_document_read_64KiB_vs_memcpy %.1f target <= 40\n", port_doc / copy_doc);

    // The remote device as a device's open makes it: its own document and a few custom registers.
    GetBrandingControl()->Configure(SmartPointer<GenTLBranding>(new gentl_test::TestBranding()));
    {
        SmartPointer<gentl_test::TestRemoteDevice> remote(new gentl_test::TestRemoteDevice(
            SmartPointer<DeviceTag>(new gentl_test::TestDeviceTag("bench"))));
        remote->FinishConstruction();
        remote->gain = reg_value;
        size = 4;
        bench::check(remote->ReadPort(gentl_test::TestRemoteDevice::kGainAddress, reg, &size),
                     "ReadPort (remote device register)");
        if (std::memcmp(reg, &reg_value, 4) != 0)
            bench::fail("ReadPort (remote device register)", 0, "read other bytes than the register holds");
        const auto remote_read = [&] {
            size_t n = 4;
            remote->ReadPort(gentl_test::TestRemoteDevice::kGainAddress, reg, &n);
            Clobber(reg);
        };
        const auto module_read = [&] {
            size_t n = 4;
            module.ReadPort(0, reg, &n);
            Clobber(reg);
        };
        const int runs = bench::byMode(mode, 15, 7, 1);
        const size_t calls = bench::byMode<size_t>(mode, 400000, 100000, 2000);
        RunNs(remote_read, calls / 10);
        RunNs(module_read, calls / 10);
        std::vector<double> ratios, remote_ns, module_ns;
        for (int run = 0; run < runs; ++run) {
            remote_ns.push_back(RunNs(remote_read, calls));
            module_ns.push_back(RunNs(module_read, calls));
            ratios.push_back(remote_ns.back() / module_ns.back());
        }
        std::printf("remote port register read 4 B: %.1f ns per access (median); module port: %.1f ns\n",
                    Quantile(remote_ns, 0.5), Quantile(module_ns, 0.5));
        std::printf(
            "spread over %d alternating runs: remote_port_read_4B_vs_module_port_4B quartiles %.3f..%.3f "
            "(all %.3f..%.3f)\n",
            runs, Quantile(ratios, 0.25), Quantile(ratios, 0.75), Quantile(ratios, 0.0),
            Quantile(ratios, 1.0));
        std::printf("RATIO remote_port_read_4B_vs_module_port_4B %.3f target <= 1.2\n",
                    Quantile(ratios, 0.5));
    }
    GetBrandingControl()->Configure(SmartPointer<GenTLBranding>());
    return 0;
}
