// Per-scan cost of the processing adapter on 1280 x 1024 scans of the emulated sensor, with one
// trivial step enabled, against handing the scan on directly (what the pipeline does while all steps
// are off), measured in the same run.  A second figure shows the same step declared as writing, so
// that the adapter also makes the container's CRC-32C right again; it is set against one CRC-32C pass
// over the container.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/BenchRun.h"
#include "sdk/stream/Crc32c.h"
#include "sdk/stream/GenDCProcessingAdapter.h"
#include "sdk/stream/GenDCScanDecoderListener.h"
#include "sdk/stream/PointCloud_XYZ32f.h"
#include "tools/emulator/GenDCScan.h"

namespace {

using Clock = std::chrono::steady_clock;

class TrivialStep : public PointcloudProcessingStep<PointCloud_XYZ32f> {
public:
    // enabled_ starts out false; SetEnabled gets it by reference together with true, and IsEnabled
    // answers from it afterwards.
    explicit TrivialStep(bool writes) : writes_(writes) { SetEnabled(enabled_, true); }
    bool Process(std::shared_ptr<PointCloud_XYZ32f> cloud) override
    {
        // The lock is taken once per scan, so its cost is part of the adapter's figure.
        std::lock_guard<std::mutex> lock(*mutex_);
        touched_ += cloud->GetElementCount() > 0;
        return true;
    }
    bool IsEnabled() override { return enabled_.load(); }
    // Process does the same work whichever value this returns, so a difference between the two
    // adapters comes from the declaration alone and not from the step.
    bool ChangesPoints() const override { return writes_; }

private:
    bool writes_;
    std::atomic<bool> enabled_{false};
    uint64_t touched_ = 0;
};

class Sink : public ScanDataReceiver<GenDCScan> {
public:
    bool Receive(std::shared_ptr<GenDCScan> scan) override
    {
        received_ += scan != nullptr;
        return true;
    }
    uint64_t received_ = 0;
};

// Holds on to the scan it was last given, which lets main decode one container and reuse the
// result in all the timed loops.
class Keep : public ScanDataReceiver<GenDCScan> {
public:
    bool Receive(std::shared_ptr<GenDCScan> scan) override
    {
        scan_ = std::move(scan);
        return true;
    }
    std::shared_ptr<GenDCScan> scan_;
};

// Median of `rounds` rounds of `perRound` calls, in microseconds per call.
template <typename F> double microsPerCall(int rounds, int perRound, F&& call)
{
    // Needs at least one round and one call per round. The clock is read twice per round, not per
    // call, so its own cost is spread over perRound calls.
    std::vector<double> samples;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        for (int i = 0; i < perRound; ++i)
            call();
        const std::chrono::duration<double, std::micro> took = Clock::now() - start;
        samples.push_back(took.count() / perRound);
    }
    std::sort(samples.begin(), samples.end());
    // With 15 rounds this is index 7, the eighth smallest, so a few rounds disturbed by other load
    // don't move the result. The round counts main passes are odd, which gives a true middle
    // value.
    return samples[samples.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const bench::Mode mode = bench::parseMode(argc, argv);
    const int rounds = bench::byMode(mode, 15, 5, 1);
    const int perRound = bench::byMode(mode, 1000, 200, 20);
    const int crcRounds = bench::byMode(mode, 11, 5, 1);
    const int crcPerRound = bench::byMode(mode, 40, 10, 2);

    const emu::ScanTemplate scene(1280, 1024);
    GenDCScanDecoderListener listener;
    auto keep = std::make_shared<Keep>();
    listener.SetNextReceiver(keep);
    const std::vector<uint8_t> built = scene.buildContainer(1, 1);
    // The scan is read from keep right after this call, so it has to have been handed on by the
    // time ProcessContainer returns; otherwise the check below ends the run.
    listener.ProcessContainer(std::make_shared<ContainerBytes>(built.begin(), built.end()));
    std::shared_ptr<GenDCScan> scan = keep->scan_;
    if (!scan)
        bench::fail("GenDCScanDecoderListener::ProcessContainer (the emulator's scan)", -1,
                    "no scan handed on");
    const size_t containerBytes = scan->rawContainer->size();

    auto sink = std::make_shared<Sink>();
    // Held as the base interface, so that the direct path makes the same virtual Receive call on
    // the same sink as the adapters are given.
    std::shared_ptr<ScanDataReceiver<GenDCScan>> direct = sink;

    // Each adapter gets its own engine and step, but both share the sink. With 15 rounds of 1000
    // and 11 of 40, the printed count is 50 + 50 + 1 + 15000 + 15000 + 440 = 30541 if each scan is
    // handed on.
    auto makeAdapter = [&](bool writes) {
        auto engine = std::make_shared<ProcessingEngine<PointCloud_XYZ32f>>();
        engine->AddStep(std::make_shared<TrivialStep>(writes));
        auto adapter = std::make_shared<GenDCProcessingAdapter>();
        adapter->SetPointCloudEngine(engine);
        adapter->SetNextReceiver(sink);
        return adapter;
    };
    auto readOnly = makeAdapter(false);
    auto writing = makeAdapter(true);

    // Warm-up: the adapter's worker starts on the first scan.
    for (int i = 0; i < 50; ++i) {
        readOnly->Receive(scan);
        direct->Receive(scan);
    }
    // One untimed call here keeps the writing adapter's start-up out of its first round.
    writing->Receive(scan);

    const double directUs = microsPerCall(rounds, perRound, [&] { direct->Receive(scan); });
    const double adapterUs = microsPerCall(rounds, perRound, [&] { readOnly->Receive(scan); });
    // Uses the round counts of the CRC pass below, so both sides of that ratio rest on equally
    // many samples.
    const double writingUs = microsPerCall(crcRounds, crcPerRound, [&] { writing->Receive(scan); });
    // Being volatile, it forces each checksum to be stored, so the compiler can't drop the call
    // whose time is wanted.
    volatile uint32_t crcSink = 0;
    const double crcUs = microsPerCall(crcRounds, crcPerRound, [&] {
        crcSink = crc32c(scan->rawContainer->data(), static_cast<uint32_t>(containerBytes));
    });
    (void)crcSink;

    // Microseconds to milliseconds: 150 us through the adapter and 2 us directly give 0.148,
    // within the 0.2 target.
    const double overheadMs = (adapterUs - directUs) / 1000.0;
    std::printf("scan 1280 x 1024, container %zu bytes, %llu scans handed on\n", containerBytes,
                static_cast<unsigned long long>(sink->received_));
    std::printf("direct hand-on:                 %10.3f us per scan\n", directUs);
    std::printf("adapter, one trivial step:      %10.3f us per scan\n", adapterUs);
    std::printf("difference (adapter overhead):  %10.3f us per scan\n", adapterUs - directUs);
    std::printf("adapter, trivial writing step:  %10.3f us per scan (includes the CRC-32C remake)\n",
                writingUs);
    std::printf("one CRC-32C pass of container:  %10.3f us\n", crcUs);
    std::printf("RATIO adapter_overhead_ms_per_scan_1280x1024 %.4f target <= 0.2\n", overheadMs);
    // Only the direct hand-on is subtracted, so this ratio holds the adapter's general overhead as
    // well as the CRC remake. For example, (905 - 5) / 750 gives 1.2.
    std::printf("RATIO adapter_writing_step_vs_crc_pass %.3f target <= 1.5\n",
                (writingUs - directUs) / crcUs);
    // The targets are only printed: a missed one doesn't change the exit code.
    return 0;
}
