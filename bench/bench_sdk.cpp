// The SDK's frame path end to end against the emulator on loopback, compared with a raw TCP pair that
// moves the same containers in the same run: scans and bytes per second through Ortivane_GetFrame and
// through a frame callback (point-cloud steps off), latency from the emulator's send time stamp to the
// callback (1280 x 1024 scans at a steady rate), the CPU an idle connected sensor costs, connect time,
// and how many bytes the SDK's own threads copy per byte of a scan.  Each ratio is the median of
// alternating rounds of the SDK path and its reference (A, B, A, B...), so load hits both; the spread
// of the rounds is printed beside it.  The latency the SDK adds is measured against a bare TCP client
// reading the stream of a twin emulator at the same time, the two emulators sending half a period
// apart: the emulator's own sending is then in both, and so is whatever else the machine does
// meanwhile; the raw pair's latency is printed beside them.  Where six cores are allowed, the latency
// rounds run both emulators' threads and the raw pair's sender on one core, the calling thread (the
// bare client) on a second and the SDK's threads on the others by their part in a scan's way (see
// BenchPlacement.h).
//
// The latency rounds run on a connection made after another (the SDK then begins with the containers the
// one before left), on one of 2048 x 1536 scans, and on the first connection of a fresh process (the
// bench started again as a child, with --first-connection-round, which hands its figures back on its
// standard output); each kind's figures also have targets of their own.  Each prints how fast the SDK
// received into its containers against the bare client and where the containers' memory came from (see
// BenchBlocks.h); --reserve-hold-ms N sets how long the containers of an ended connection are kept for the
// next.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchBlocks.h"
#include "bench/BenchMachine.h"
#include "bench/BenchPlacement.h"
#include "bench/BenchRawSender.h"
#include "bench/BenchRun.h"
#include "bench/BenchSdkThreads.h"
#include "bench/BenchStats.h"
#include "platform/TcpSocket.h"
#include "sdk/control/OrtivaneSDK.h"
#include "sdk/stream/ContainerReserve.h"
#include "sdk/stream/CopyCounter.h"
#include "sdk/stream/FrameRegistry.h"
#include "sdk/stream/GenDCDataDecoder.h"
#include "tools/emulator/LoopbackAddress.h"
#include "tools/emulator/SensorEmulator.h"

extern char** environ;

namespace {

using namespace bench;
constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 1024;

struct Throughput {
    double scansPerSecond = 0;
    double bytesPerSecond = 0;
    std::vector<double> latencyMs;
};

// The reference: a raw TCP pair, one side sending the container (its first 8 bytes the send time) at
// `rate` per second (0: back to back), the other receiving whole containers with plain recv calls into
// one buffer (the kernel copies every byte out, as for the SDK's receiver).  Sockets as the emulator and
// the SDK set theirs: the same receive buffer, Nagle off on the sending side.
Throughput rawPair(const std::vector<uint8_t>& container, double durationS, double rate,
                   const Placement& where)
{
    TcpListener server;
    server.Listen("127.0.0.1", 0);
    TcpSocket client;
    client.Open();
    client.SetReceiveBuffer(0x400000);
    client.StartConnect("127.0.0.1", server.Port());
    TcpSocket peer = server.Accept(5000);
    client.WaitConnected(5000, nullptr);
    client.SetNonBlocking(false);
    std::atomic<bool> stop{false};
    const std::set<int> before = threadIds();
    std::thread sender = StartRawSender(peer, container, rate, stop);
    pinNewThreads(before, where.peers);
    Throughput out;
    std::vector<uint8_t> buffer(container.size());
    uint64_t scans = 0;
    const auto start = Clock::now();
    while (seconds(Clock::now() - start) < durationS) {
        if (!ReceiveWhole(client, buffer))
            fail("receiving a container of the raw pair", 0, "the connection failed or closed");
        uint64_t stamp;
        std::memcpy(&stamp, buffer.data(), 8);
        out.latencyMs.push_back(static_cast<double>(nowNs() - stamp) / 1e6);
        ++scans;
    }
    const double elapsed = seconds(Clock::now() - start);
    stop = true;
    client.Close();
    sender.join();
    out.scansPerSecond = static_cast<double>(scans) / elapsed;
    out.bytesPerSecond = out.scansPerSecond * static_cast<double>(container.size());
    return out;
}

// Where the send time stamp stands in a container of `scan`: found by building one with a marker.
size_t stampOffset(const emu::ScanTemplate& scan)
{
    const uint64_t marker = 0x0123456789ABCDEFull;
    const std::vector<uint8_t> probe = scan.buildContainer(1, marker);
    for (size_t i = 0; i + 8 <= probe.size(); ++i) {
        uint64_t value;
        std::memcpy(&value, probe.data() + i, 8);
        if (value == marker)
            return i;
    }
    return 0;
}

// The latency reference: a bare TCP client on the stream port of a twin of the SDK's emulator, set up
// as the SDK's receiver (the same receive buffer) and reading whole containers with plain recv calls,
// from the send time stamp in each container to its last byte.  It connects once; each round starts
// the twin's acquisition and stops it again after `durationS`, taking the scans still on their way so
// that the next round begins at a container's start.  Empty when the stream could not be read.
class BareClient {
public:
    BareClient(emu::SensorEmulator& twin, size_t containerSize, size_t stampAt)
        : twin_(twin), buffer_(containerSize), stampAt_(stampAt)
    {
        client_.Open();
        client_.SetReceiveBuffer(0x400000);
        client_.StartConnect(twin.config().address, twin.config().streamPort);
        if (client_.WaitConnected(kWaitMs, nullptr) != TcpSocket::WaitResult::Ready)
            failure_ = "could not connect to the twin's stream port";
        else if (!twin.waitForStreamClient(std::chrono::milliseconds(kWaitMs)))
            failure_ = "the twin did not take the connection";
        connected_ = failure_.empty();
        client_.SetNonBlocking(false);
        client_.SetTimeouts(kWaitMs, kWaitMs); // a stream that stops ends the round instead of hanging it
    }

    // Why the last round came back empty.
    const std::string& Failure() const { return failure_; }
    // The last round's scans received (those read after the stop included) and the processor time of the
    // thread that received them meanwhile.
    uint64_t Received() const { return received_; }
    double CpuMs() const { return cpuMs_; }

    // `started`, when given, is called once the twin's acquisition started.
    std::vector<double> Round(double durationS, const std::function<void()>& started = {})
    {
        std::vector<double> latencyMs;
        if (!connected_)
            return latencyMs;
        failure_.clear();
        const uint64_t idBefore = twin_.nextContainerId();
        uint64_t received = 0;
        const double cpuBefore = ownThreadCpuMs();
        twin_.startAcquisition();
        if (started)
            started();
        const auto start = Clock::now();
        bool whole = true;
        while (whole && seconds(Clock::now() - start) < durationS) {
            whole = ReceiveWhole(client_, buffer_);
            if (!whole) {
                failure_ = "a scan did not come whole during the round";
            } else {
                ++received;
                uint64_t stamp;
                std::memcpy(&stamp, buffer_.data() + stampAt_, 8);
                latencyMs.push_back(static_cast<double>(nowNs() - stamp) / 1e6);
            }
        }
        twin_.stopAcquisition();
        // The twin sends every scan it began whole, and only as fast as this client reads: one behind its
        // schedule (a busy machine) may still be sending, so every scan begun before the stop is read.
        // Counted by the ids the twin gave out, fixed once it has stopped: its count of scans sent moves
        // only after their last byte has gone, and this client may have read that byte first.
        const uint64_t begun = twin_.nextContainerId() - idBefore;
        while (whole && received < begun) {
            whole = ReceiveWhole(client_, buffer_);
            received += whole ? 1 : 0;
            if (!whole && failure_.empty())
                failure_ = "a scan sent before the stop did not come whole";
        }
        cpuMs_ = ownThreadCpuMs() - cpuBefore;
        received_ = received;
        return whole ? latencyMs : std::vector<double>{};
    }

private:
    // However busy the machine: a wait this long means the stream has stopped.
    static constexpr int kWaitMs = 30000;
    emu::SensorEmulator& twin_;
    std::string failure_;
    TcpSocket client_;
    std::vector<uint8_t> buffer_;
    size_t stampAt_;
    bool connected_ = false;
    uint64_t received_ = 0;
    double cpuMs_ = 0;
};

struct CallbackState {
    std::atomic<uint64_t> scans{0};
    std::atomic<uint64_t> bytes{0};
    std::vector<double> latencyMs; // stream thread only while registered
    std::vector<uint64_t> ids;     // the same
    // When given: at the fifth scan, the containers the SDK had made and the stream threads' page faults
    // (stream thread only while registered), and the same at the end (EndScans).
    const SdkStreamThreads* threads = nullptr;
    bool fiveSeen = false;
    uint64_t madeAtFive = 0;
    SdkStreamThreads::Sample faultsAtFive{};
    uint64_t madeAtEnd = 0;
    SdkStreamThreads::Sample faultsAtEnd{};
    // When given: the block of each delivered scan's container.
    BlockLog* blocks = nullptr;
};

// Records the block of `frame`'s container in `blocks` while the frame is held.  The frame handle is a
// scan the registry holds (this build links the SDK in).
void recordBlock(BlockLog* blocks, FrameHandle_t* frame)
{
    if (blocks == nullptr)
        return;
    const auto scan = FrameRegistry::Instance().Get(frame);
    if (scan && *scan && (*scan)->rawContainer)
        blocks->Record((*scan)->rawContainer->data());
}

// Ends what a round counts of the SDK's memory, just before its callback is unregistered: the scans
// that come after that wait in the SDK's output queue, where nobody takes them, and need containers a
// stream whose scans are taken does not.
void endScans(CallbackState& state)
{
    state.madeAtEnd = sdkContainersMade();
    if (state.threads != nullptr)
        state.faultsAtEnd = state.threads->Read();
}

// What a round of `state` shows of the SDK's memory after its fifth scan: the containers made from
// `madeBefore` (taken before the round) to the fifth scan and after it while the callback took the
// scans, and the faults meanwhile.
std::string describeMemory(const CallbackState& state, uint64_t madeBefore)
{
    if (!state.fiveSeen)
        return "fewer than five scans: no memory figures";
    std::string out = "SDK containers made: " + std::to_string(state.madeAtFive - madeBefore) +
                      " up to the fifth scan, " + std::to_string(state.madeAtEnd - state.madeAtFive) +
                      " after it";
    if (state.threads != nullptr && state.threads->found())
        out += "; " + describeFaults(state.faultsAtFive, state.faultsAtEnd);
    return out;
}

// Scans the stream skipped between the first and the last one delivered (container ids not seen).
uint64_t skippedScans(const std::vector<uint64_t>& ids)
{
    if (ids.size() < 2)
        return 0;
    const auto [low, high] = std::minmax_element(ids.begin(), ids.end());
    return *high - *low + 1 - ids.size();
}

void onFrame(FrameHandle_t* frame, void* user)
{
    auto* state = static_cast<CallbackState*>(user);
    const uint64_t arrived = nowNs();
    uint64_t size = 0;
    Ortivane_FrameGetDataSizeBytes(frame, &size);
    ComponentInfo_t info{};
    info.size = sizeof(info);
    if (Ortivane_FrameGetComponentInfoByIndex(frame, 0, &info) == 0 && info.timestamp <= arrived)
        state->latencyMs.push_back(static_cast<double>(arrived - info.timestamp) / 1e6);
    uint64_t id = 0;
    if (Ortivane_FrameGetID(frame, &id) == 0 && state->ids.size() < state->ids.capacity())
        state->ids.push_back(id);
    recordBlock(state->blocks, frame);
    Ortivane_ReleaseFrame(frame);
    state->bytes += size;
    if (++state->scans == 5) {
        state->fiveSeen = true;
        state->madeAtFive = sdkContainersMade();
        if (state->threads != nullptr)
            state->faultsAtFive = state->threads->Read();
    }
}

// `rounds` says how each round measured the SDK and its reference.
void printRatio(const char* name, const std::vector<double>& values, const char* target,
                const char* rounds = "alternating")
{
    const Summary s = summarise(values);
    std::printf("RATIO %s %.4f target %s (median of %zu %s rounds, spread %.4f .. %.4f)\n", name, s.median,
                target, values.size(), rounds, s.low, s.high);
}

// The longest a latency round's raw pair runs, in seconds (the 1280 x 1024 rounds' length).
constexpr double kRawPairMostS = 20.0;

// How long a latency round at `rate` takes: the 99th percentile of one round rests on its few slowest
// scans, so full runs take longer ones.
double latencyRoundSeconds(Mode mode, double rate)
{
    return mode == Mode::kFull ? static_cast<double>(kLatencyRoundScans) / rate : byMode(mode, 0.0, 1.0, 0.4);
}

// What a latency round runs on: an SDK connection to `emulator` and the bare client on its twin, both
// sending at `rate`, the raw pair moving `container` (the emulator's scan) after them.
struct LatencyRig {
    emu::SensorEmulator& emulator;
    SensorHandle_t* sensor;
    BareClient& bare;
    SdkStreamThreads threads;
    const std::vector<uint8_t>& container;
    Placement where;
    std::vector<int> machineCores;
    double durationS, rate;
    BlockLog& blocks;
    // The reserve's takes and the SDK's containers made before the connection.
    uint64_t takenBefore, madeBefore;
};

// One round's figures against the bare client's of the same round.
struct RoundFigures {
    double addedP99 = 0, addedMedian = 0, bareP99 = 0, emulatorOverRawP99 = 0;
    ReceiveCpu receive;
};

// A latency round on `rig`'s connection (`kind` names it in the output); false, with the reason on
// standard error, when it could not run.
bool latencyRound(LatencyRig& rig, int round, const char* kind, RoundFigures& out)
{
    const MachineSample before = sampleMachine(rig.machineCores);
    CallbackState timed;
    timed.latencyMs.reserve(10000);
    timed.ids.reserve(10000);
    timed.threads = &rig.threads;
    timed.blocks = &rig.blocks;
    rig.blocks.BeginRound();
    const uint64_t madeBefore = sdkContainersMade();
    const double receiveBefore = threadCpuMs(rig.threads.receive);
    Ortivane_RegisterFrameCallback(rig.sensor, onFrame, &timed);
    const uint64_t sentBefore = rig.emulator.scansSent();
    // One side starts its acquisition half a period after the other; which one goes first changes from
    // round to round, so that neither is always the first of the two streams.  (Either start's own delay
    // is taken up by the emulators' grids.)
    const auto halfPeriod = std::chrono::duration<double>(0.5 / rig.rate);
    std::vector<double> bare;
    if (round % 2 == 0) {
        Ortivane_WriteData(rig.sensor, "SetAcquisitionStart");
        std::this_thread::sleep_for(halfPeriod);
        bare = rig.bare.Round(rig.durationS);
    } else {
        std::thread starter;
        bare = rig.bare.Round(rig.durationS, [&] {
            starter = std::thread([&] {
                std::this_thread::sleep_for(halfPeriod);
                Ortivane_WriteData(rig.sensor, "SetAcquisitionStart");
            });
        });
        if (starter.joinable())
            starter.join();
    }
    // A machine busy enough may have delayed the SDK's first scan past the round's end.
    for (const auto deadline = Clock::now() + std::chrono::seconds(10);
         timed.scans.load() == 0 && Clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    endScans(timed);
    Ortivane_UnregisterFrameCallback(rig.sensor);
    Ortivane_WriteData(rig.sensor, "SetAcquisitionStop");
    const uint64_t sent = rig.emulator.scansSent() - sentBefore;
    // The receive thread has received every scan sent by now but the last one's tail, at most.
    const double receiveAfter = threadCpuMs(rig.threads.receive);
    if (bare.empty() || timed.latencyMs.empty()) {
        std::fprintf(stderr, "bench_sdk: the latency round %d (%s) could not run: %s\n", round, kind,
                     bare.empty() ? ("the bare client's stream: " + rig.bare.Failure()).c_str()
                                  : "the SDK delivered no scan");
        return false;
    }
    // The raw pair is printed beside the round, not compared with it: a 2048 x 1536 round's 48 s are not
    // needed for it.
    const Throughput rawTimed =
        rawPair(rig.container, std::min(rig.durationS, kRawPairMostS), rig.rate, rig.where);
    const MachineSample after = sampleMachine(rig.machineCores);
    const double sdkP50 = percentile(timed.latencyMs, 0.5), sdkP99 = percentile(timed.latencyMs, 0.99);
    const double bareP50 = percentile(bare, 0.5), bareP99 = percentile(bare, 0.99);
    const double rawP50 = percentile(rawTimed.latencyMs, 0.5), rawP99 = percentile(rawTimed.latencyMs, 0.99);
    out.addedP99 = sdkP99 - bareP99;
    out.addedMedian = sdkP50 - bareP50;
    out.bareP99 = bareP99;
    out.emulatorOverRawP99 = bareP99 - rawP99;
    if (receiveBefore >= 0 && receiveAfter >= 0)
        out.receive = {receiveAfter - receiveBefore, sent, rig.bare.CpuMs(), rig.bare.Received()};
    const emu::ScanLayout& layout = rig.emulator.scanTemplate().layout();
    std::printf("latency round %d (%s) at %.0f scans/s, %u x %u: SDK callback median %.3f ms, p99 %.3f ms "
                "(%zu scans of %llu the emulator sent, %llu skipped, slowest %.3f ms); bare client on the "
                "twin's stream median %.3f ms, p99 %.3f ms (%zu); raw pair median %.3f ms, p99 %.3f ms; "
                "%s\n",
                round, kind, rig.rate, layout.width, layout.height, sdkP50, sdkP99, timed.latencyMs.size(),
                static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(skippedScans(timed.ids)), percentile(timed.latencyMs, 1.0),
                bareP50, bareP99, bare.size(), rawP50, rawP99,
                describeMachine(before, after, rig.machineCores.size()).c_str());
    std::printf("  %s\n", describeMemory(timed, madeBefore).c_str());
    std::printf("  the 8 slowest scans (index in arrival order:ms): SDK %s; bare client %s\n",
                describeSlowest(timed.latencyMs, 8).c_str(), describeSlowest(bare, 8).c_str());
    std::printf("  %s\n", out.receive.Describe(rig.container.size()).c_str());
    std::printf("  %s\n", rig.blocks
                              .DescribeRound(ContainerReserve::Shared()->Taken() - rig.takenBefore,
                                             sdkContainersMade() - rig.madeBefore)
                              .c_str());
    return true;
}

// A pair of emulators for latency rounds of `width` x `height` at `rate`: the SDK's and the bare client's
// twin, sending half a period apart on the steady clock's grid, their threads on the sensor side's core.
struct EmulatorPair {
    std::unique_ptr<emu::SensorEmulator> emulator, twin;
};

EmulatorPair startEmulatorPair(uint32_t width, uint32_t height, double rate, const Placement& where)
{
    const std::set<int> before = threadIds();
    emu::EmulatorConfig config;
    config.address = emu::uniqueLoopbackAddress();
    config.width = width;
    config.height = height;
    config.frameRate = rate;
    config.phaseMs = 0;
    EmulatorPair pair;
    pair.emulator = std::make_unique<emu::SensorEmulator>(config);
    pair.emulator->start();
    config.address = emu::uniqueLoopbackAddress();
    config.phaseMs = 500.0 / rate;
    pair.twin = std::make_unique<emu::SensorEmulator>(config);
    pair.twin->start();
    pinThreads(before, threadIds(), where.peers);
    return pair;
}

// Connects to `address` for latency rounds: the SDK's threads placed by their part; null when the
// connection failed.
SensorHandle_t* connectPlaced(const std::string& address, const Placement& where, SdkStreamThreads& threads)
{
    const std::set<int> before = threadIds();
    SensorHandle_t* sensor = Ortivane_Connect(address.c_str(), 5000);
    if (sensor == nullptr)
        return nullptr;
    const std::set<int> after = threadIds();
    threads = SdkStreamThreads::Of(startedThreads(before, after));
    if (where.placed() && !pinByParts(before, after, partCores(where.sdk), kSdkConnectionThreads,
                                      std::size(kSdkConnectionThreads)))
        std::printf("the SDK started its threads in an order this bench does not know: they were put on its "
                    "cores in turn\n");
    return sensor;
}

// The line on which a child process hands its round's figures to the bench that started it.
constexpr const char* kFiguresLine = "first-connection-figures";
// The option that makes the bench such a child: a latency round on the first connection of the process,
// the send time stamp's place in a scan given (found by building a scan, which the child must not: the
// C library's handling of large blocks changes once it has freed one).
constexpr const char* kChildOption = "--first-connection-round";

// The child's part: one latency round on the process's first connection, its figures on standard output.
int firstConnectionChild(Mode mode, size_t stampAt)
{
    makeSettingsFolder("ort_bench_sdk_child_");
    const double rate = 30.0;
    const double durationS = latencyRoundSeconds(mode, rate);
    const Placement where = placement(6, mode);
    const std::vector<int> machineCores = where.placed() ? allowedCores(6) : std::vector<int>{};
    if (where.placed())
        pinThread(0, where.caller.front());
    EmulatorPair pair = startEmulatorPair(kWidth, kHeight, rate, where);
    // Kept to the end: a large block the C library frees changes where it puts the next ones.
    const std::vector<uint8_t> container = pair.emulator->scanTemplate().buildContainer(1, nowNs());
    BlockLog blocks;
    blocks.BeginConnection();
    const uint64_t takenBefore = ContainerReserve::Shared()->Taken(), madeBefore = sdkContainersMade();
    SdkStreamThreads threads;
    SensorHandle_t* sensor = connectPlaced(pair.emulator->config().address, where, threads);
    if (sensor == nullptr) {
        std::fprintf(stderr, "bench_sdk: the child could not connect to its emulator\n");
        return 1;
    }
    pair.emulator->setFrameRate(rate); // the SDK's connect sets the sensor's own rate
    BareClient bare(*pair.twin, container.size(), stampAt);
    LatencyRig rig{*pair.emulator, sensor,    bare, threads, container,   where,
                   machineCores,   durationS, rate, blocks,  takenBefore, madeBefore};
    RoundFigures f;
    const bool ran = latencyRound(rig, 0, "first connection of a fresh process", f);
    Ortivane_Disconnect(sensor);
    pair.emulator->stop();
    pair.twin->stop();
    if (!ran)
        return 1;
    std::printf("%s %.6f %.6f %.6f %.6f %.6f %llu %.6f %llu\n", kFiguresLine, f.addedP99, f.addedMedian,
                f.bareP99, f.emulatorOverRawP99, f.receive.sdkMs,
                static_cast<unsigned long long>(f.receive.sdkScans), f.receive.bareMs,
                static_cast<unsigned long long>(f.receive.bareScans));
    return 0;
}

// Runs this bench again as a child (`mode`, the reserve's hold `holdOption` when given) for a latency
// round on the first connection of a fresh process, on `cores` (the cores the bench was given: the
// calling thread, pinned by now, is set back to them, as a child starts on its parent's).  Its lines are
// printed as they come, its figures read from its figures line.  False, with the reason on standard
// error, when it failed.
bool runFirstConnectionChild(Mode mode, size_t stampAt, const char* holdOption, const std::vector<int>& cores,
                             RoundFigures& out)
{
    cpu_set_t given;
    CPU_ZERO(&given);
    for (int cpu : cores)
        CPU_SET(cpu, &given);
    if (!cores.empty())
        sched_setaffinity(0, sizeof given, &given);
    int lines[2];
    if (pipe2(lines, O_CLOEXEC) != 0) {
        std::perror("bench_sdk: pipe2");
        return false;
    }
    std::vector<std::string> words = {"/proc/self/exe", kChildOption, std::to_string(stampAt)};
    if (mode != Mode::kFull)
        words.push_back(mode == Mode::kQuick ? "--quick" : "--smoke");
    if (holdOption != nullptr) {
        words.push_back("--reserve-hold-ms");
        words.push_back(holdOption);
    }
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, lines[1], STDOUT_FILENO);
    std::fflush(stdout);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(lines[1]);
    if (spawned != 0) {
        close(lines[0]);
        std::fprintf(stderr, "bench_sdk: could not start the child: %s\n", std::strerror(spawned));
        return false;
    }
    std::FILE* in = fdopen(lines[0], "r");
    bool figures = false;
    char* line = nullptr;
    size_t room = 0;
    while (in != nullptr && getline(&line, &room, in) > 0) {
        unsigned long long sdkScans = 0, bareScans = 0;
        if (std::strncmp(line, kFiguresLine, std::strlen(kFiguresLine)) == 0) {
            figures = std::sscanf(line + std::strlen(kFiguresLine), "%lf %lf %lf %lf %lf %llu %lf %llu",
                                  &out.addedP99, &out.addedMedian, &out.bareP99, &out.emulatorOverRawP99,
                                  &out.receive.sdkMs, &sdkScans, &out.receive.bareMs, &bareScans) == 8;
            out.receive.sdkScans = sdkScans;
            out.receive.bareScans = bareScans;
        } else {
            std::fputs(line, stdout);
        }
    }
    std::free(line);
    if (in != nullptr)
        std::fclose(in);
    else
        close(lines[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !figures) {
        std::fprintf(stderr, "bench_sdk: the first-connection child ended with status %d%s\n", status,
                     figures ? "" : " and no figures");
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // The reserve's hold, to compare a run with the containers of an ended connection kept for the next
    // one against a run without (0).
    const char* holdOption = takeOption(argc, argv, "--reserve-hold-ms");
    const char* childOption = takeOption(argc, argv, kChildOption);
    const Mode mode = parseMode(argc, argv, "[--reserve-hold-ms N]");
    std::chrono::milliseconds hold = ContainerReserve::kHold;
    if (holdOption != nullptr) {
        hold = std::chrono::milliseconds(optionNumber("--reserve-hold-ms", holdOption));
        ContainerReserve::Shared()->SetHold(hold);
    }
    if (childOption != nullptr)
        return firstConnectionChild(mode, static_cast<size_t>(optionNumber(kChildOption, childOption)));
    const bool quick = mode != Mode::kFull; // a smoke run is shorter still
    const double durationS = byMode(mode, 4.0, 1.0, 0.2);
    const double latencyRate = 30.0;
    const std::vector<int> givenCores = allowedCores(CPU_SETSIZE);
    makeSettingsFolder("ort_bench_sdk_");
    std::printf("the container reserve's hold: %lld ms%s\n", static_cast<long long>(hold.count()),
                holdOption != nullptr ? "" : " (its default)");
    // Every block of a scan's container, by connection (each connection begins with BeginConnection).
    BlockLog blocks;

    const std::string address = emu::uniqueLoopbackAddress();
    emu::EmulatorConfig config;
    config.address = address;
    config.width = kWidth;
    config.height = kHeight;
    config.frameRate = 0; // as fast as the socket takes them
    // At a rate, the emulator's scans leave on the steady clock's grid of the period and the twin's half
    // a period after them, however long either acquisition takes to start: a twin that began a scan
    // while the emulator was still sending one would take the shared core from it.
    config.phaseMs = 0;
    const std::set<int> beforeEmulator = threadIds();
    emu::SensorEmulator emulator(config);
    emulator.start();
    // The latency reference's sensor: alike, on an address of its own, its threads placed with the
    // emulator's.
    emu::EmulatorConfig twinConfig = config;
    twinConfig.address = emu::uniqueLoopbackAddress();
    twinConfig.phaseMs = 500.0 / latencyRate;
    emu::SensorEmulator twin(twinConfig);
    twin.start();
    const std::set<int> withEmulator = threadIds();
    const std::vector<uint8_t> container = emulator.scanTemplate().buildContainer(1, nowNs());

    // Connect time (the sensor's set-up included), over a few connects.
    std::vector<double> connectMs;
    SensorHandle_t* sensor = nullptr;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        sensor = Ortivane_Connect(address.c_str(), 5000);
        connectMs.push_back(seconds(Clock::now() - start) * 1e3);
        if (sensor == nullptr) {
            std::fprintf(stderr, "bench_sdk: could not connect to the emulator\n");
            return 1;
        }
        if (i < 2)
            Ortivane_Disconnect(sensor);
    }
    std::printf("connect time: median %.1f ms\n", percentile(connectMs, 0.5));
    blocks.BeginConnection();

    // Idle CPU of a connected sensor.
    const double cpuBefore = processCpuSeconds();
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(byMode(mode, 3.0, 1.0, 0.1)));
    const double idleShare = (processCpuSeconds() - cpuBefore) / seconds(Clock::now() - idleStart);
    std::printf("idle connected sensor: %.3f%% of a core\n", idleShare * 100);

    // Throughput: per round, the raw pair, then GetFrame, the raw pair again, then the callback.
    const int rounds = mode == Mode::kSmoke ? 1 : 5;
    const double roundS = quick ? std::min(0.5, durationS) : durationS;
    std::vector<double> getframeScans, getframeBytes, callbackScans, callbackBytesRatio, copiesPerScan;
    Ortivane_WriteData(sensor, "SetAcquisitionStart");
    for (int round = 0; round < rounds; ++round) {
        const Throughput rawA = rawPair(container, roundS, 0, Placement{});
        uint64_t polled = 0, polledBytes = 0;
        const uint64_t copiedBefore = sdkCopiedBytes();
        FrameHandle_t* frame = nullptr;
        while (Ortivane_GetFrame(sensor, &frame, 0) == 0) // what queued meanwhile is not counted
            Ortivane_ReleaseFrame(frame);
        auto start = Clock::now();
        while (seconds(Clock::now() - start) < roundS) {
            if (Ortivane_GetFrame(sensor, &frame, 1000) != 0)
                continue;
            uint64_t size = 0;
            Ortivane_FrameGetDataSizeBytes(frame, &size);
            recordBlock(&blocks, frame);
            Ortivane_ReleaseFrame(frame);
            ++polled;
            polledBytes += size;
        }
        const double pollElapsed = seconds(Clock::now() - start);
        const double copied = static_cast<double>(sdkCopiedBytes() - copiedBefore);
        if (polledBytes > 0)
            copiesPerScan.push_back(copied / static_cast<double>(polledBytes));
        getframeScans.push_back(static_cast<double>(polled) / pollElapsed / rawA.scansPerSecond);
        getframeBytes.push_back(static_cast<double>(polledBytes) / pollElapsed / rawA.bytesPerSecond);

        const Throughput rawB = rawPair(container, roundS, 0, Placement{});
        CallbackState state;
        state.latencyMs.reserve(100000);
        state.blocks = &blocks;
        Ortivane_RegisterFrameCallback(sensor, onFrame, &state);
        start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(roundS));
        const double callbackElapsed = seconds(Clock::now() - start);
        Ortivane_UnregisterFrameCallback(sensor);
        callbackScans.push_back(static_cast<double>(state.scans.load()) / callbackElapsed /
                                rawB.scansPerSecond);
        callbackBytesRatio.push_back(static_cast<double>(state.bytes.load()) / callbackElapsed /
                                     rawB.bytesPerSecond);
        std::printf("round %d: raw %.1f / %.1f scans/s, GetFrame %.1f scans/s, callback %.1f scans/s\n",
                    round, rawA.scansPerSecond, rawB.scansPerSecond,
                    static_cast<double>(polled) / pollElapsed,
                    static_cast<double>(state.scans.load()) / callbackElapsed);
    }
    Ortivane_WriteData(sensor, "SetAcquisitionStop");

    // Latency at a steady rate: the SDK on the emulator's stream and the bare client on the twin's, at
    // the same time, their scans sent by one core half a period apart, so that whatever else the machine
    // does meanwhile falls on both alike; then the raw pair.
    emulator.setFrameRate(latencyRate);
    twin.setFrameRate(latencyRate);
    const size_t stampAt = stampOffset(emulator.scanTemplate());
    // The 99th percentile of one round rests on its few slowest scans, so full runs take more rounds,
    // and longer ones.
    const int latencyRounds = quick ? rounds : 7;
    const double latencyS = latencyRoundSeconds(mode, latencyRate);
    const Placement where = placement(6, mode);
    const std::vector<int> machineCores = where.placed() ? allowedCores(6) : std::vector<int>{};
    // Connected again, so that its threads can be told apart and placed.
    Ortivane_Disconnect(sensor);
    if (!where.placed()) {
        std::printf("a smoke run, or fewer than six cores allowed: latency threads left where the scheduler "
                    "puts them\n");
    } else {
        pinThread(0, where.caller.front());
        pinThreads(beforeEmulator, withEmulator, where.peers);
        const PartCores parts = partCores(where.sdk);
        std::printf(
            "latency rounds' cores: both emulators and the raw pair's sender %d, calling thread (the bare "
            "client) %d; the SDK's threads: stream receive %d, decoder and stream consumer %d, copy helper "
            "%d, the others %d\n",
            where.peers.front(), where.caller.front(), parts.receive, parts.handOver, parts.copy,
            parts.other);
    }
    blocks.BeginConnection();
    const uint64_t takenBeforeLatency = ContainerReserve::Shared()->Taken();
    const uint64_t madeBeforeLatency = sdkContainersMade();
    SdkStreamThreads streamThreads;
    sensor = connectPlaced(address, where, streamThreads);
    if (sensor == nullptr) {
        std::fprintf(stderr, "bench_sdk: could not connect to the emulator again\n");
        return 1;
    }
    emulator.setFrameRate(latencyRate); // the SDK's connect sets the sensor's own rate
    BareClient bareClient(twin, container.size(), stampAt);
    // Per round, of every kind: the latency added at the 99th percentile and at the median, the bare
    // client's p99, the emulator's own share of it, and the receive thread's processor time per scan
    // against the bare client's.
    std::vector<double> addedP99, addedMedian, emulatorOverRawP99, bareP99s, receiveRatios;
    // Of each kind of round, its added p99 and median, each with a target of its own: the kinds begin with
    // containers of different histories (taken from the connection before, made fresh beyond the C
    // library's heaps, made by a process that never freed one), and any of them may be the slow one.
    struct Kind {
        const char* name;
        const char* key; // in the names of its RATIO lines
        std::vector<double> p99, median;
    };
    std::vector<Kind> kinds;
    // The kinds other than the first take several rounds too: one round's p99 rests on its few slowest
    // scans.  Each first-connection round is a process of its own.  A 2048 x 1536 scan is on the wire
    // 2.4 times as long, and whatever slows one of the two streams' receiving (the cores of a virtual
    // machine do not keep one speed) moves a round's median by up to 2.5 ms either way, the SDK's own
    // hand-over after the last byte being about 0.1 ms of it: those take six rounds of 48 s.
    const int kindRounds = mode == Mode::kFull ? 3 : 1;
    const int largeRounds = mode == Mode::kFull ? 6 : 1;
    const auto count = [&](const char* kind, const char* key, const RoundFigures& f) {
        addedP99.push_back(f.addedP99);
        addedMedian.push_back(f.addedMedian);
        bareP99s.push_back(f.bareP99);
        emulatorOverRawP99.push_back(f.emulatorOverRawP99);
        if (f.receive.valid())
            receiveRatios.push_back(f.receive.ratio());
        if (kinds.empty() || std::strcmp(kinds.back().name, kind) != 0)
            kinds.push_back({kind, key, {}, {}});
        kinds.back().p99.push_back(f.addedP99);
        kinds.back().median.push_back(f.addedMedian);
    };
    {
        LatencyRig rig{emulator,    sensor, bareClient,         streamThreads,
                       container,   where,  machineCores,       latencyS,
                       latencyRate, blocks, takenBeforeLatency, madeBeforeLatency};
        const char* kind = "a connection after another";
        for (int round = 0; round < latencyRounds; ++round) {
            RoundFigures f;
            if (!latencyRound(rig, round, kind, f))
                return 1;
            count(kind, "after_another", f);
        }
    }

    // The first scans of new connections: each connects anew, takes a short acquisition and lets go.  The
    // second scan's latency against the connection's median shows whether a scan waited for its
    // container's memory; the last connection also shows what an idle connection holds after an
    // acquisition.
    Ortivane_Disconnect(sensor);
    sensor = nullptr;
    const bool smoke = mode == Mode::kSmoke;
    const int newConnections = smoke ? 1 : 7;
    const uint64_t connectionScans = smoke ? 10 : quick ? 20 : 60;
    std::vector<double> secondScanRatios;
    for (int c = 0; c < newConnections; ++c) {
        const bool last = c + 1 == newConnections;
        const long long residentBefore = residentBytes();
        const std::set<int> beforeConnect = threadIds();
        blocks.BeginConnection();
        SensorHandle_t* fresh = Ortivane_Connect(address.c_str(), 5000);
        if (fresh == nullptr) {
            std::fprintf(stderr, "bench_sdk: could not connect to the emulator for new connection %d\n", c);
            return 1;
        }
        emulator.setFrameRate(latencyRate);
        const std::set<int> afterConnect = threadIds();
        if (where.placed())
            pinByParts(beforeConnect, afterConnect, partCores(where.sdk), kSdkConnectionThreads,
                       std::size(kSdkConnectionThreads));
        const SdkStreamThreads freshThreads =
            SdkStreamThreads::Of(startedThreads(beforeConnect, afterConnect));
        CallbackState state;
        state.latencyMs.reserve(1000);
        state.ids.reserve(1000);
        state.threads = &freshThreads;
        state.blocks = &blocks;
        const uint64_t madeBefore = sdkContainersMade();
        const uint64_t takenBefore = ContainerReserve::Shared()->Taken();
        const SdkStreamThreads::Sample faultsAtStart = freshThreads.Read();
        Ortivane_RegisterFrameCallback(fresh, onFrame, &state);
        Ortivane_WriteData(fresh, "SetAcquisitionStart");
        const auto start = Clock::now();
        while (state.scans.load() < connectionScans && seconds(Clock::now() - start) < 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        endScans(state);
        Ortivane_UnregisterFrameCallback(fresh);
        Ortivane_WriteData(fresh, "SetAcquisitionStop");
        if (state.latencyMs.size() < 5) {
            std::fprintf(stderr, "bench_sdk: new connection %d delivered %zu timed scans\n", c,
                         state.latencyMs.size());
            return 1;
        }
        const double median = percentile(state.latencyMs, 0.5);
        secondScanRatios.push_back(state.latencyMs[1] / median);
        std::printf(
            "new connection %d: first five latencies %.2f %.2f %.2f %.2f %.2f ms, median %.2f ms of %zu "
            "scans; %s; %llu taken from the connection before\n",
            c, state.latencyMs[0], state.latencyMs[1], state.latencyMs[2], state.latencyMs[3],
            state.latencyMs[4], median, state.latencyMs.size(), describeMemory(state, madeBefore).c_str(),
            static_cast<unsigned long long>(ContainerReserve::Shared()->Taken() - takenBefore));
        if (freshThreads.found())
            std::printf("  %s\n",
                        describeFaults(faultsAtStart, state.faultsAtFive, "up to the fifth scan").c_str());
        if (last && !smoke) {
            // Past the time after which an idle stream lets its spare containers go.
            const auto idle = GenDCDataDecoder::kIdleAfter + std::chrono::seconds(1);
            std::this_thread::sleep_for(idle);
            // What the process held before connecting counts the containers the connection before left,
            // which this one took: they are its own now.
            const uint64_t taken = ContainerReserve::Shared()->Taken() - takenBefore;
            const double takenMb = static_cast<double>(taken * container.size()) / 1e6;
            std::printf(
                "idle connection after an acquisition: resident memory %+.1f MB over before connecting, "
                "with the %.1f MB of the %llu containers it took from the connection before (after %.1f s "
                "idle)\n",
                static_cast<double>(residentBytes() - residentBefore) / 1e6 + takenMb, takenMb,
                static_cast<unsigned long long>(taken), std::chrono::duration<double>(idle).count());
        }
        Ortivane_Disconnect(fresh);
        if (last && !smoke) {
            // An ended connection's containers are kept a moment for the next one, then let go.
            const long long afterDisconnect = residentBytes();
            const auto wait = hold + std::chrono::seconds(1);
            std::this_thread::sleep_for(wait);
            std::printf("after the disconnect: %.1f MB of resident memory let go within %.1f s (the "
                        "containers kept for a next connection)\n",
                        static_cast<double>(afterDisconnect - residentBytes()) / 1e6,
                        std::chrono::duration<double>(wait).count());
        }
    }
    emulator.stop();
    twin.stop();

    // A latency round at the sensor's largest scans, on a connection of their own: containers too large
    // for the C library's heaps, whatever it freed before.
    {
        // At the other rounds' bytes per second: the emulators' one core sends both streams.
        const uint32_t width = 2048, height = 1536;
        const double rate = latencyRate * kWidth * kHeight / (width * height);
        const double largeS = latencyRoundSeconds(mode, rate);
        EmulatorPair pair = startEmulatorPair(width, height, rate, where);
        const std::vector<uint8_t> large = pair.emulator->scanTemplate().buildContainer(1, nowNs());
        blocks.BeginConnection();
        const uint64_t takenBefore = ContainerReserve::Shared()->Taken(), madeBefore = sdkContainersMade();
        SdkStreamThreads largeThreads;
        SensorHandle_t* largeSensor = connectPlaced(pair.emulator->config().address, where, largeThreads);
        if (largeSensor == nullptr) {
            std::fprintf(stderr, "bench_sdk: could not connect to the emulator of %u x %u scans\n", width,
                         height);
            return 1;
        }
        pair.emulator->setFrameRate(rate);
        BareClient largeBare(*pair.twin, large.size(), stampOffset(pair.emulator->scanTemplate()));
        LatencyRig rig{*pair.emulator, largeSensor, largeBare, largeThreads, large,       where,
                       machineCores,   largeS,      rate,      blocks,       takenBefore, madeBefore};
        const char* kind = "2048 x 1536 scans";
        bool ran = true;
        for (int round = 0; ran && round < largeRounds; ++round) {
            RoundFigures f;
            ran = latencyRound(rig, round, kind, f);
            if (ran)
                count(kind, "2048x1536", f);
        }
        Ortivane_Disconnect(largeSensor);
        pair.emulator->stop();
        pair.twin->stop();
        if (!ran)
            return 1;
    }
    // Latency rounds on the first connection of a fresh process: each a child process, with no connection
    // and no freed container before.
    for (int round = 0; round < kindRounds; ++round) {
        std::printf("first-connection round %d of %d: a child process\n", round, kindRounds);
        RoundFigures f;
        if (!runFirstConnectionChild(mode, stampAt, holdOption, givenCores, f))
            return 1;
        count("first connection of a fresh process", "first_connection", f);
    }

    printRatio("getframe_scans_vs_raw_tcp", getframeScans, ">= 0.8");
    printRatio("getframe_bytes_vs_raw_tcp", getframeBytes, ">= 0.8");
    printRatio("callback_scans_vs_raw_tcp", callbackScans, ">= 0.8");
    printRatio("callback_bytes_vs_raw_tcp", callbackBytesRatio, ">= 0.8");
    printRatio("latency_p99_added_ms", addedP99, "<= 1.0", "simultaneous");
    printRatio("latency_median_added_ms", addedMedian, "<= 0.5", "simultaneous");
    for (const Kind& k : kinds) {
        std::printf("latency added, %s:\n", k.name);
        printRatio(("latency_p99_added_" + std::string(k.key) + "_ms").c_str(), k.p99, "<= 1.0",
                   "simultaneous");
        printRatio(("latency_median_added_" + std::string(k.key) + "_ms").c_str(), k.median, "<= 0.5",
                   "simultaneous");
    }
    printRatio("receive_cpu_vs_bare", receiveRatios, "<= 1.2", "simultaneous");
    printRatio("second_scan_vs_median", secondScanRatios, "<= 1.5", "new connections'");
    printRoundToRound(bareP99s);
    const Summary emulatorShare = summarise(emulatorOverRawP99);
    std::printf("latency p99 of the emulator's stream over the raw pair's: %.3f ms (median of %zu rounds, "
                "spread %.3f .. %.3f; the emulator's own sending, in both SDK and reference)\n",
                emulatorShare.median, emulatorOverRawP99.size(), emulatorShare.low, emulatorShare.high);
    std::printf("RATIO idle_cpu_share_of_core %.4f target <= 0.005\n", idleShare);
    if (sdkCountsCopies())
        printRatio("copies_per_scan", copiesPerScan, "<= 1.0");
    else
        std::printf("copies_per_scan: not counted in this build\n");
    return 0;
}
