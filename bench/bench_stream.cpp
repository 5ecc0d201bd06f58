// The GenDC stream path end to end: the emulated sensor sends prepared scans on loopback as fast as
// the socket takes them, through the GenDC engine (receiver, decoder, frame queue, consumer) and the
// scan listener with its parse and CRC-32C check, counting the scans delivered.  Reference: a plain
// TCP sender/receiver pair moving the same bytes on loopback in the same run.  Also the CPU time the
// SDK's three threads spend per scan.  Where six cores are allowed, the sending threads (the emulator's,
// the plain pair's) run on one core, the calling thread on a second and the SDK's threads on the others
// (see BenchPlacement.h).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchPlacement.h"
#include "bench/BenchRun.h"
#include "platform/LargePages.h"
#include "platform/TcpSocket.h"
#include "sdk/stream/GenDCNetworkEngine.h"
#include "sdk/stream/GenDCScanDecoderListener.h"
#include "tests/emulator/PlainClient.h"
#include "tools/emulator/LoopbackAddress.h"
#include "tools/emulator/SensorEmulator.h"

namespace {
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Containers each side moves before its clock starts: the SDK's buffer pool fills with its first
// scans (a new buffer is zeroed and faulted in once), and the plain pair has its buffer ready before.
constexpr uint64_t kWarmScans = 5;

class Counter : public ScanDataReceiver<GenDCScan> {
public:
    bool Receive(std::shared_ptr<GenDCScan>) override
    {
        count.fetch_add(1);
        return true;
    }
    std::atomic<uint64_t> count{0};
};

// User plus system time of one thread, in seconds.
double threadCpu(int tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos)
            end = text.size();
        fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() < 13)
        return 0;
    // Fields after the name start at "state" (field 3): utime is field 14, stime 15.
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Plain loopback TCP: one thread sends the container `count` times (after the warm-up's), the other receives
// into a buffer: a 4 MiB one that stays in the cache, or (`scanSized`) two of the container's size in turn,
// each container received whole into one of them as a scan must be (a receiver that hands a scan out
// receives the next one elsewhere), so that its bytes go out to memory.
double plainBytesPerSecond(const std::vector<uint8_t>& container, uint64_t count,
                           const bench::Placement& where, bool scanSized)
{
    TcpListener server;
    if (const int result = server.Listen("127.0.0.1", 0); result != 0)
        bench::failSystem("listening on 127.0.0.1", result);
    TcpSocket client;
    client.Open();
    client.SetReceiveBuffer(0x400000);
    if (const int result = client.StartConnect("127.0.0.1", server.Port()); result < 0)
        bench::failSystem("connecting to 127.0.0.1", result);
    TcpSocket peer = server.Accept(5000);
    if (!peer.IsOpen())
        bench::fail("accepting the plain receiver's connection", 0, "none within 5 s");
    std::vector<uint8_t> buffers[2];
    if (scanSized) {
        for (auto& buffer : buffers) {
            // In large pages, as the SDK keeps its scans.
            buffer.reserve(container.size());
            platform::AdviseLargePages(buffer.data(), buffer.capacity());
            buffer.resize(container.size());
        }
    } else {
        buffers[0].resize(4u << 20);
    }
    const uint64_t warm = container.size() * kWarmScans;
    const uint64_t total = warm + container.size() * count;
    const std::set<int> threads = bench::threadIds();
    std::thread sender([&] {
        for (uint64_t i = 0; i < kWarmScans + count; ++i)
            if (const ssize_t sent = peer.SendAll(container.data(), container.size(), 10000);
                sent != static_cast<ssize_t>(container.size()))
                bench::failSystem("sending a container on loopback", sent);
    });
    bench::pinNewThreads(threads, where.peers);
    uint64_t got = 0;
    auto start = clock_type::now();
    while (got < total) {
        std::vector<uint8_t>& buffer = buffers[scanSized ? got / container.size() % 2 : 0];
        const size_t at = scanSized ? got % container.size() : 0;
        const ssize_t r = client.Receive(buffer.data() + at, buffer.size() - at);
        if (r < 0)
            bench::failSystem("receiving on loopback", r);
        if (r == 0)
            bench::fail("receiving on loopback", 0, "the sender closed the connection early");
        if (got < warm && got + static_cast<uint64_t>(r) >= warm)
            start = clock_type::now(); // the clock starts with the bytes after the warm-up's
        got += static_cast<uint64_t>(r);
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    sender.join();
    return static_cast<double>(got > warm ? got - warm : 0) / seconds;
}

struct SdkResult {
    double bytesPerSecond = 0;
    uint64_t delivered = 0, dropped = 0;
    double cpuPerScanMs = 0;
};

SdkResult sdkBytesPerSecond(uint32_t width, uint32_t height, uint64_t count, const bench::Placement& where)
{
    emu::EmulatorConfig config;
    config.address = emu::uniqueLoopbackAddress();
    config.width = width;
    config.height = height;
    config.frameRate = 0;
    emu::SensorEmulator sensor(config);
    const std::set<int> beforeSensor = bench::threadIds();
    sensor.start();
    bench::pinNewThreads(beforeSensor, where.peers);
    sensor.setScanLimit(kWarmScans + count);

    auto counter = std::make_shared<Counter>();
    auto listener = std::make_shared<GenDCScanDecoderListener>();
    listener->SetNextReceiver(counter);
    GenDCNetworkEngine engine;
    engine.Init();
    engine.SetListener(listener);
    const std::set<int> before = bench::threadIds();
    engine.Connect(config.address, config.streamPort);
    for (int i = 0; i < 5000 && !engine.IsConnected(); ++i)
        std::this_thread::sleep_for(1ms);
    if (!engine.IsConnected())
        bench::fail("GenDCNetworkEngine::Connect to " + config.address, 0, "not connected after 5 s");
    std::set<int> sdkThreads;
    for (int tid : bench::pinNewThreads(before, where.sdk))
        if (!before.count(tid))
            sdkThreads.insert(tid);

    emutest::PlainClient control;
    try {
        control.connect(config.address, config.controlPort);
        control.send(std::string("SetGenDCDataStream=1\r"));
        if (!control.readSensorContainer())
            bench::fail("SetGenDCDataStream=1 on the emulator's control port", 0, "no reply within 3 s");
        control.send(std::string("SetAcquisitionStart\r"));
    } catch (const std::exception& e) {
        bench::fail("the control connection to the emulator at " + config.address, 0, e.what());
    }
    auto queue = engine.GetFrameQueue();
    const auto deadline = clock_type::now() + 120s;
    // Containers handed to the listener or dropped by the frame queue.
    auto handled = [&] {
        StreamStatistics s;
        engine.GetStatistics(s);
        return queue->GetProcessedCount() + s.lostFramesSDK;
    };
    auto waitHandled = [&](uint64_t n) {
        while (clock_type::now() < deadline && handled() < n)
            std::this_thread::sleep_for(100us);
        if (handled() < n)
            bench::fail("the SDK's stream", 0,
                        std::to_string(handled()) + " of " + std::to_string(n) + " scans handled in 120 s");
    };
    waitHandled(kWarmScans);
    const uint64_t deliveredBefore = counter->count.load();
    std::map<int, double> cpuStart;
    for (int tid : sdkThreads)
        cpuStart[tid] = threadCpu(tid);
    const auto start = clock_type::now();
    waitHandled(kWarmScans + count);
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();

    SdkResult r;
    double cpu = 0;
    for (int tid : sdkThreads) {
        const double used = threadCpu(tid) - cpuStart[tid];
        if (std::getenv("ORT_BENCH_THREADS"))
            std::printf("  thread %d: %.3f s CPU\n", tid, used);
        cpu += used;
    }
    StreamStatistics s;
    engine.GetStatistics(s);
    r.delivered = counter->count.load() - deliveredBefore; // those on the clock
    r.dropped = s.lostFramesSDK;
    r.bytesPerSecond =
        static_cast<double>(r.delivered) * sensor.scanTemplate().layout().containerSize / seconds;
    r.cpuPerScanMs = r.delivered ? cpu * 1000.0 / static_cast<double>(r.delivered) : 0;
    engine.Disconnect();
    sensor.stop();
    return r;
}
} // namespace

int main(int argc, char** argv)
{
    const bench::Mode mode = bench::parseMode(argc, argv);
    struct Size {
        uint32_t width, height;
        uint64_t count;
    };
    // Each ratio: the median of alternating rounds, the plain pair (into its cached buffer, then into
    // two scan-sized ones) and then the SDK, so that load on a shared machine hits all; the spread of the
    // rounds is printed beside it.  Only scans that passed the listener's CRC-32C check count as
    // delivered.
    const int rounds = bench::byMode(mode, 9, 5, 1);
    const bench::Placement where = bench::placement(6, mode);
    if (!where.placed()) {
        std::printf(
            "a smoke run, or fewer than six cores allowed: threads left where the scheduler puts them\n");
    } else {
        bench::pinThread(0, where.caller.front());
        std::printf("cores: senders %d, calling thread %d, SDK's threads %d-%d\n", where.peers.front(),
                    where.caller.front(), where.sdk.front(), where.sdk.back());
    }
    const Size sizes[] = {{1280, 1024, bench::byMode(mode, 100u, 30u, 3u)},
                          {2048, 1536, bench::byMode(mode, 50u, 15u, 2u)}};
    for (const auto& size : sizes) {
        const emu::ScanTemplate scan(size.width, size.height);
        const auto container = scan.buildContainer(1, 1);
        std::vector<double> ratios, scanSizedRatios, sinks, cpu;
        for (int round = 0; round < rounds; ++round) {
            const double plain = plainBytesPerSecond(container, size.count, where, false);
            const double plainScanSized = plainBytesPerSecond(container, size.count, where, true);
            const SdkResult sdk = sdkBytesPerSecond(size.width, size.height, size.count, where);
            std::printf(
                "%ux%u round %d: %llu scans of %zu bytes; plain loopback %.1f MB/s (into scan-sized buffers "
                "%.1f MB/s), SDK %.1f MB/s (%llu delivered with a good CRC, %llu dropped by the frame "
                "queue), SDK threads %.3f ms CPU per scan\n",
                size.width, size.height, round, static_cast<unsigned long long>(size.count), container.size(),
                plain / 1e6, plainScanSized / 1e6, sdk.bytesPerSecond / 1e6,
                static_cast<unsigned long long>(sdk.delivered), static_cast<unsigned long long>(sdk.dropped),
                sdk.cpuPerScanMs);
            ratios.push_back(sdk.bytesPerSecond / plain);
            scanSizedRatios.push_back(sdk.bytesPerSecond / plainScanSized);
            sinks.push_back(plainScanSized / plain);
            cpu.push_back(sdk.cpuPerScanMs);
        }
        std::sort(ratios.begin(), ratios.end());
        std::sort(scanSizedRatios.begin(), scanSizedRatios.end());
        std::sort(sinks.begin(), sinks.end());
        std::sort(cpu.begin(), cpu.end());
        std::printf("%ux%u: SDK threads %.3f ms CPU per scan (median; %.3f .. %.3f)\n", size.width,
                    size.height, cpu[cpu.size() / 2], cpu.front(), cpu.back());
        std::printf("RATIO stream_vs_loopback_%ux%u %.3f target >= 0.85 (median of %d alternating rounds, "
                    "spread %.3f .. %.3f)\n",
                    size.width, size.height, ratios[ratios.size() / 2], rounds, ratios.front(),
                    ratios.back());
        std::printf("stream_vs_loopback_into_scan_sized_buffers_%ux%u %.3f (median of %d rounds, spread "
                    "%.3f .. %.3f; the plain pair receiving each container into one of two scan-sized "
                    "buffers in turn, as scans handed out must be)\n",
                    size.width, size.height, scanSizedRatios[scanSizedRatios.size() / 2], rounds,
                    scanSizedRatios.front(), scanSizedRatios.back());
        std::printf(
            "loopback_into_scan_sized_buffers_vs_cached_buffer_%ux%u %.3f (median of %d rounds, spread "
            "%.3f .. %.3f: what writing the bytes out to memory costs the plain pair itself)\n",
            size.width, size.height, sinks[sinks.size() / 2], rounds, sinks.front(), sinks.back());
    }
    return 0;
}
