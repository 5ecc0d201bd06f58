// The GenTL producer end to end against the emulator program on loopback, through the exported GenTL
// functions as a consumer calls them: GenDC containers per second through EventGetData and DSQueueBuffer
// over 8 buffers against a raw TCP pair moving the same containers, the producer's copies per container,
// latency from the emulator's send time stamp to the return of EventGetData, the CPU an idle open device
// costs (with and without its stream started), and remote port reads served from a cache or by a sensor
// command against their references.
//
// The latency the producer adds is measured against a bare TCP client reading the stream of a twin
// emulator at the same time, the two emulators sending half a period apart (the emulator's own sending is
// then in both, and so is whatever else the machine does meanwhile), then the raw pair, round by round;
// what is left after the one copy the producer must make is the figure to keep small.  The raw pair's
// latency is printed beside them, and so is the floor under the added latency: what one copy after each
// of the bare client's receives would add.  Where six cores are allowed, the latency rounds run both
// emulators' threads and the raw pair's sender on one core, the consuming thread and the bare client on
// a second and the producer's threads (the SDK's, the engine and the acquisition thread) on the others
// by their part in a scan's way (see BenchPlacement.h).  A build configured with -DORT_SCAN_STAMPS=ON also
// prints the median and 99th percentile of each hand-over of a scan between those threads, and of each
// scan's wire (sent to last byte received) against the producer's own part after it.
// Each latency round also prints how fast the SDK received into its containers against the bare client,
// and where the containers' memory came from (see BenchBlocks.h); --reserve-hold-ms N sets how long the
// containers of a closed device are kept for the next one.
//
// The producer is linked in (the same archives as the shipped library), so the bench reaches the stream's
// copy counter through the stream handle, which is the stream object's address.  Nothing here calls
// interface discovery: sensors are opened by "#ip#" and their address.  As root the bench also moves into
// a network namespace of its own with only loopback up.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/BenchBlocks.h"
#include "bench/BenchMachine.h"
#include "bench/BenchPlacement.h"
#include "bench/BenchRawSender.h"
#include "bench/BenchRun.h"
#include "bench/BenchSdkThreads.h"
#include "bench/BenchStats.h"
#include "gentl_producers/GenTessarune/GenTLDataStreamQV.h"
#include "gentl_producers/GenTessarune/GenTLLocalDeviceQV.h"
#include "gentl_producers/GenTessarune/SdkFunctions.h"
#include "platform/ByteOrder.h"
#include "platform/LargePages.h"
#include "platform/ScanStamps.h"
#include "platform/TcpSocket.h"
#include "sdk/control/OrtivaneSDK.h"
#include "sdk/stream/ContainerReserve.h"
#include "sdk/stream/FrameRegistry.h"
#include "sdk/stream/GenDCDataDecoder.h"
#include "tools/emulator/GenDCScan.h"
#include "tools/emulator/LoopbackAddress.h"
#include "vezer_izov/runtime/GenTL.h"

extern char** environ;

namespace {

using namespace bench;
using GenTLCore::Quorvel::GenTLDataStreamQV;
using GenTLCore::Quorvel::GenTLLocalDeviceQV;

constexpr uint64_t kPayloadSize = 0x50000014;
constexpr uint64_t kAcquisitionStart = 0x50000018;
constexpr uint64_t kAcquisitionStop = 0x5000001C;
constexpr uint64_t kTriggerSelector = 0x50000F30;
constexpr uint64_t kExposureTime = 0x50000054;
constexpr uint64_t kDocumentRegister = 0xF0000000;
constexpr int kBuffers = 8;
constexpr int kRuns = 5;
// Alternating runs per figure: kRuns, one in a smoke run.
int runsPerFigure = kRuns;
constexpr uint16_t kControlPort = 32000;
constexpr uint16_t kStreamPort = 32001;

// The emulator programs this bench started and has not stopped yet: a bench that cannot go on stops
// them before it exits, which runs no destructor.
std::mutex liveEmulatorsMutex;
std::vector<pid_t> liveEmulators;

void StopEmulator(pid_t pid)
{
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::lock_guard<std::mutex> lock(liveEmulatorsMutex);
    std::erase(liveEmulators, pid);
}

[[noreturn]] void Die(const std::string& what)
{
    std::vector<pid_t> live;
    {
        std::lock_guard<std::mutex> lock(liveEmulatorsMutex);
        live = liveEmulators;
    }
    for (const pid_t pid : live)
        StopEmulator(pid);
    char text[1024] = {};
    size_t size = sizeof text;
    GC_ERROR code = 0;
    GCGetLastError(&code, text, &size);
    std::fprintf(stderr, "bench_producer: %s (last error %d: %s)\n", what.c_str(), static_cast<int>(code),
                 text);
    std::exit(1);
}

void Ok(GC_ERROR result, const char* what)
{
    if (result != GC_ERR_SUCCESS)
        Die(std::string(what) + " returned " + std::to_string(result));
}

// A loopback-only network namespace for this process when it may make one (root); false otherwise.
bool EnterLoopbackNamespace()
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(s, SIOCSIFFLAGS, &request) == 0;
    if (s >= 0)
        close(s);
    return up;
}

// The emulator program on one address, alive as long as the object; started once it says it listens.
// With a phase (milliseconds, at a rate) its scans leave on the steady clock's grid of the period.
class EmulatorProcess {
public:
    EmulatorProcess(const std::string& address, uint32_t width, uint32_t height, double rate,
                    double phaseMs = -1)
    {
        int out[2];
        int in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
            Die("pipe failed");
        // Its standard input is a pipe only this process holds the other end of: the emulator stops when
        // this bench ends, even killed by a signal.
        input_ = in[1];
        std::vector<std::string> words = {ORT_EMULATOR_PATH,
                                          "--address",
                                          address,
                                          "--width",
                                          std::to_string(width),
                                          "--height",
                                          std::to_string(height),
                                          "--probe-port",
                                          "0",
                                          "--exit-at-input-end"};
        if (rate > 0) {
            words.push_back("--rate");
            words.push_back(std::to_string(rate));
            if (phaseMs >= 0) {
                words.push_back("--phase");
                words.push_back(std::to_string(phaseMs));
            }
        } else {
            words.push_back("--fast");
        }
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (posix_spawn(&pid_, ORT_EMULATOR_PATH, &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        } else {
            std::lock_guard<std::mutex> lock(liveEmulatorsMutex);
            liveEmulators.push_back(pid_);
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        std::string line;
        char c = 0;
        while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        if (line.rfind("sensor-emulator: serial", 0) != 0)
            Die("the emulator did not start on " + address + ": " + line);
    }
    ~EmulatorProcess()
    {
        if (pid_ > 0)
            StopEmulator(pid_);
        close(input_);
    }
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    // Every thread of the emulator on `core` (none when `core` is negative).
    void PinTo(int core) const
    {
        if (pid_ <= 0 || core < 0)
            return;
        std::error_code error;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error))
            pinThread(std::atoi(task.path().filename().c_str()), core);
    }

    int Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

// Every block of a scan's container the producer gave back, by device (each open begins a connection).
BlockLog blocks;

// The producer's ReleaseFrame: records the frame's block while the frame is still held, then gives it
// back.  The frame handle is a scan the SDK's registry holds (this build links the SDK in).
int32_t ReleaseRecorded(FrameHandle_t* frame)
{
    const auto scan = FrameRegistry::Instance().Get(frame);
    if (scan && *scan && (*scan)->rawContainer)
        blocks.Record((*scan)->rawContainer->data());
    return GenTLCore::Quorvel::RealSdkFunctions().ReleaseFrame(frame);
}

// The send time the emulator wrote into the container's time-stamp chunk: chunks lie data, id, length,
// and are found walking back from the end of the chunk region, which ends the container.
bool SendTimeOf(const uint8_t* container, size_t size, uint64_t& stamp)
{
    size_t end = size;
    for (int step = 0; step < 16 && end >= emu::gendc::kDescriptorSize + 8; ++step) {
        const uint32_t id = platform::LoadLE32(container + end - 8);
        const uint32_t length = platform::LoadLE32(container + end - 4);
        if (length > end - 8 - emu::gendc::kDescriptorSize)
            return false;
        const size_t data = end - 8 - length;
        if (id == emu::gendc::kChunkTimestamp && length == 8) {
            std::memcpy(&stamp, container + data, 8);
            return true;
        }
        end = data;
    }
    return false;
}

// One sensor opened through the exported functions down to its stream, with 8 buffers of PayloadSize.
struct Device {
    DEV_HANDLE dev = nullptr;
    PORT_HANDLE remote = nullptr;
    DS_HANDLE ds = nullptr;
    EVENT_HANDLE new_buffer = nullptr;
    std::vector<BUFFER_HANDLE> buffers;
    uint32_t payload = 0;
    GenTLDataStreamQV* stream = nullptr;
    GenTLLocalDeviceQV* local = nullptr;
    // The cores the producer's threads are pinned to by their part (none: left to the scheduler).
    PartCores cores;
    // The threads pinned, each with its core, in the order they were found.
    std::vector<std::pair<int, int>> pinned;
    // False once a start of threads did not match the order `parts` expects.
    bool partsKnown = true;
    // The SDK connection's stream threads, for their page faults.
    SdkStreamThreads sdkThreads;
    // The reserve's takes and the SDK's containers made before the open.
    uint64_t takenBefore = 0, madeBefore = 0;
    void PinNewThreads(const std::set<int>& before, const Part* parts, size_t count)
    {
        if (!cores.placed())
            return;
        partsKnown = pinByParts(before, threadIds(), cores, parts, count, &pinned) && partsKnown;
    }
    // Each pinned thread still running as "core:processor ms", those that used a millisecond or more.
    std::string DescribeThreads() const
    {
        std::string out;
        const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
        for (const auto& [tid, core] : pinned) {
            std::FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r");
            if (f == nullptr)
                continue;
            char line[1024] = {};
            const size_t n = std::fread(line, 1, sizeof line - 1, f);
            std::fclose(f);
            const char* close = std::strrchr(line, ')');
            unsigned long user = 0, system = 0;
            if (n == 0 || close == nullptr ||
                std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                            &system) != 2)
                continue;
            const double ms = static_cast<double>(user + system) * tick_ms;
            if (ms >= 1.0)
                out += " " + std::to_string(core) + ":" + std::to_string(static_cast<long>(ms));
        }
        return out;
    }

    void Open(IF_HANDLE itf, const std::string& address)
    {
        const std::set<int> before = threadIds();
        blocks.BeginConnection();
        takenBefore = ContainerReserve::Shared()->Taken();
        madeBefore = sdkContainersMade();
        Ok(IFOpenDevice(itf, ("#ip#" + address).c_str(), DEVICE_ACCESS_CONTROL, &dev), "IFOpenDevice");
        sdkThreads = SdkStreamThreads::Of(startedThreads(before, threadIds()));
        // The SDK's connection, then the device's connection monitor.
        PinNewThreads(before, kSdkConnectionThreads, std::size(kSdkConnectionThreads));
        Ok(DevGetPort(dev, &remote), "DevGetPort");
        size_t size = sizeof payload;
        Ok(GCReadPort(remote, kPayloadSize, &payload, &size), "reading PayloadSize");
        char id[256] = {};
        size = sizeof id;
        Ok(DevGetDataStreamID(dev, 0, id, &size), "DevGetDataStreamID");
        Ok(DevOpenDataStream(dev, id, &ds), "DevOpenDataStream");
        for (int i = 0; i < kBuffers; ++i) {
            BUFFER_HANDLE b = nullptr;
            Ok(DSAllocAndAnnounceBuffer(ds, payload, nullptr, &b), "DSAllocAndAnnounceBuffer");
            buffers.push_back(b);
        }
        Ok(GCRegisterEvent(ds, EVENT_NEW_BUFFER, &new_buffer), "GCRegisterEvent");
        // A handle is the address of the object behind it (this build links the producer in).
        stream = dynamic_cast<GenTLDataStreamQV*>(static_cast<GenTLCore::GenTLHandle*>(ds));
        local = dynamic_cast<GenTLLocalDeviceQV*>(static_cast<GenTLCore::GenTLHandle*>(dev));
        if (stream == nullptr || local == nullptr)
            Die("the handles are not the product's objects");
    }
    void Close()
    {
        Ok(GCUnregisterEvent(ds, EVENT_NEW_BUFFER), "GCUnregisterEvent");
        for (BUFFER_HANDLE b : buffers)
            Ok(DSRevokeBuffer(ds, b, nullptr, nullptr), "DSRevokeBuffer");
        buffers.clear();
        Ok(DSClose(ds), "DSClose");
        Ok(DevClose(dev), "DevClose");
    }
    void WriteRemote(uint64_t address, uint32_t value)
    {
        size_t size = sizeof value;
        Ok(GCWritePort(remote, address, &value, &size), "GCWritePort");
    }
    void Start()
    {
        for (BUFFER_HANDLE b : buffers)
            Ok(DSQueueBuffer(ds, b), "DSQueueBuffer");
        // The engine and the acquisition thread are new at every start; placed before the first scan.
        const std::set<int> before = threadIds();
        Ok(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), "DSStartAcquisition");
        static constexpr Part kStartThreads[] = {Part::HandOver, Part::HandOver};
        PinNewThreads(before, kStartThreads, std::size(kStartThreads));
        WriteRemote(kAcquisitionStart, 1);
    }
    void* Base(BUFFER_HANDLE b)
    {
        void* base = nullptr;
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        size_t size = sizeof base;
        Ok(DSGetBufferInfo(ds, b, BUFFER_INFO_BASE, &type, &base, &size), "DSGetBufferInfo");
        return base;
    }
    void Stop()
    {
        WriteRemote(kAcquisitionStop, 1);
        Ok(DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT), "DSStopAcquisition");
        Ok(DSFlushQueue(ds, ACQ_QUEUE_ALL_DISCARD), "DSFlushQueue");
        Ok(EventFlush(new_buffer), "EventFlush");
    }
};

// The steps a scan's latency is cut into by the stamps: from the send time to the first stamp, between
// stamps, and from the last stamp to the return of EventGetData.
constexpr unsigned kStampSteps = platform::kScanStepCount + 1;

struct StreamResult {
    double bytesPerSecond = 0;
    uint64_t containers = 0;
    uint64_t copiedBytes = 0;
    uint64_t deliveredBytes = 0;
    std::vector<double> latencyMs;
    // Scans the stream skipped between the first and the last one timed (container ids not received).
    uint64_t missing = 0;
    // Per step, in milliseconds, of the scans every stamp of which was found (stamp builds only).
    std::vector<double> stepMs[kStampSteps];
    // The steps of the slowest of those scans.
    double slowestMs = 0;
    size_t slowestIndex = 0; // among the stamped scans of the round
    double slowestStepMs[kStampSteps] = {};
    // The latencies of the first five scans, each scan's taken (the warm-up's included).
    std::vector<double> firstMs;
    // The containers the SDK made before the start, by the fifth scan and by the end, and the stream
    // threads' page faults at the fifth scan and at the end.
    uint64_t madeBefore = 0, madeAtFive = 0, madeAtEnd = 0;
    SdkStreamThreads::Sample faultsAtFive{}, faultsAtEnd{};
    // The processor time of the SDK's stream receive thread while the scans taken came (-1: not read).
    double receiveCpuMs = -1;
};

// Cuts a scan's latency into its steps, when the stamps of `id` are all there.
void AddSteps(uint64_t id, uint64_t sent, uint64_t returned, StreamResult& out)
{
    uint64_t ns[platform::kScanStepCount];
    if (!platform::ReadScanStamps(id, ns))
        return;
    uint64_t previous = sent;
    for (unsigned i = 0; i < platform::kScanStepCount; ++i) {
        if (ns[i] == 0 || ns[i] < previous)
            return;
        previous = ns[i];
    }
    if (returned < previous)
        return;
    const double total = static_cast<double>(returned - sent) / 1e6;
    const bool slowest = total > out.slowestMs;
    if (slowest) {
        out.slowestMs = total;
        out.slowestIndex = out.stepMs[0].size();
    }
    previous = sent;
    for (unsigned i = 0; i < kStampSteps; ++i) {
        const uint64_t at = i < platform::kScanStepCount ? ns[i] : returned;
        const double ms = static_cast<double>(at - previous) / 1e6;
        out.stepMs[i].push_back(ms);
        if (slowest)
            out.slowestStepMs[i] = ms;
        previous = at;
    }
}

// Containers through EventGetData and DSQueueBuffer for `durationS` (after two to warm up), or for
// `count` containers when `count` is not 0, with each container's latency when asked.
StreamResult RunProducer(Device& d, double durationS, uint64_t count, bool latency,
                         const std::function<void()>& started = {})
{
    StreamResult out;
    const uint64_t copied_before = d.stream->CopiedBytes();
    const uint64_t delivered_before = d.stream->DeliveredContainers();
    out.madeBefore = sdkContainersMade();
    if (latency)
        blocks.BeginRound();
    const double receiveBefore = threadCpuMs(d.sdkThreads.receive);
    d.Start();
    if (started)
        started();
    uint64_t frames = 0, bytes = 0, first_id = 0, last_id = 0;
    Clock::time_point start{};
    for (;;) {
        EVENT_NEW_BUFFER_DATA data{};
        size_t size = sizeof data;
        Ok(EventGetData(d.new_buffer, &data, &size, 10000), "EventGetData");
        const uint64_t arrived = nowNs();
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        size_t filled = 0;
        size = sizeof filled;
        Ok(DSGetBufferInfo(d.ds, data.BufferHandle, BUFFER_INFO_SIZE_FILLED, &type, &filled, &size),
           "DSGetBufferInfo");
        if (latency) {
            void* base = nullptr;
            size = sizeof base;
            Ok(DSGetBufferInfo(d.ds, data.BufferHandle, BUFFER_INFO_BASE, &type, &base, &size),
               "DSGetBufferInfo");
            uint64_t stamp = 0;
            uint64_t id = 0;
            size = sizeof id;
            Ok(DSGetBufferInfo(d.ds, data.BufferHandle, BUFFER_INFO_FRAMEID, &type, &id, &size),
               "DSGetBufferInfo");
            if (frames >= 2) {
                if (first_id == 0)
                    first_id = id;
                last_id = id;
            }
            if (SendTimeOf(static_cast<const uint8_t*>(base), filled, stamp) && stamp <= arrived) {
                const double ms = static_cast<double>(arrived - stamp) / 1e6;
                if (frames < 5)
                    out.firstMs.push_back(ms);
                if (frames >= 2) {
                    out.latencyMs.push_back(ms);
                    AddSteps(id, stamp, arrived, out);
                }
            }
        }
        Ok(DSQueueBuffer(d.ds, data.BufferHandle), "DSQueueBuffer");
        if (++frames == 5) {
            out.madeAtFive = sdkContainersMade();
            out.faultsAtFive = d.sdkThreads.Read();
        }
        if (frames == 2)
            start = Clock::now();
        if (frames > 2)
            bytes += filled;
        if (count != 0 ? frames >= count + 2 : (frames > 2 && seconds(Clock::now() - start) >= durationS))
            break;
    }
    const double elapsed = seconds(Clock::now() - start);
    out.madeAtEnd = sdkContainersMade();
    out.faultsAtEnd = d.sdkThreads.Read();
    if (const double receiveAfter = threadCpuMs(d.sdkThreads.receive);
        receiveBefore >= 0 && receiveAfter >= 0)
        out.receiveCpuMs = receiveAfter - receiveBefore;
    d.Stop();
    out.containers = frames;
    out.bytesPerSecond = static_cast<double>(bytes) / elapsed;
    if (last_id >= first_id && first_id != 0 && frames > 2)
        out.missing = last_id - first_id + 1 - (frames - 2);
    // The producer's own counts, the containers still in flight at the stop included.
    out.copiedBytes = d.stream->CopiedBytes() - copied_before;
    out.deliveredBytes = (d.stream->DeliveredContainers() - delivered_before) * d.payload;
    return out;
}

// The reference: a raw TCP pair in this process, one side sending the container (its first 8 bytes the
// send time) at `rate` per second (0: back to back; Nagle off as on the emulator), the other receiving
// whole containers.
StreamResult RunRaw(const std::string& address, const std::vector<uint8_t>& container, double durationS,
                    uint64_t count, double rate, const std::vector<int>& senderCores = {})
{
    TcpListener server;
    if (server.Listen(address, 0) != 0)
        Die("cannot listen for the raw pair");
    TcpSocket client;
    client.Open();
    client.SetReceiveBuffer(0x400000);
    client.StartConnect(address, server.Port());
    TcpSocket peer = server.Accept(5000);
    client.WaitConnected(5000, nullptr);
    client.SetNonBlocking(false);
    std::atomic<bool> stop{false};
    const std::set<int> before = threadIds();
    std::thread sender = StartRawSender(peer, container, rate, stop);
    pinNewThreads(before, senderCores);
    StreamResult out;
    std::vector<uint8_t> buffer(container.size());
    uint64_t frames = 0, bytes = 0;
    Clock::time_point start{};
    for (;;) {
        if (!ReceiveWhole(client, buffer))
            Die("receiving a container of the raw pair: the connection failed or closed");
        uint64_t stamp;
        std::memcpy(&stamp, buffer.data(), 8);
        if (frames >= 2)
            out.latencyMs.push_back(static_cast<double>(nowNs() - stamp) / 1e6);
        ++frames;
        if (frames == 2)
            start = Clock::now();
        if (frames > 2)
            bytes += buffer.size();
        if (count != 0 ? frames >= count + 2 : (frames > 2 && seconds(Clock::now() - start) >= durationS))
            break;
    }
    const double elapsed = seconds(Clock::now() - start);
    stop = true;
    client.Close();
    sender.join();
    out.containers = frames;
    out.bytesPerSecond = static_cast<double>(bytes) / elapsed;
    return out;
}

// The latency reference: a bare TCP client on the emulator's stream, set up as the SDK's receiver (the same
// receive buffer) and reading whole containers with plain recv calls, from the send time stamp in each
// container to its last byte; after two to warm up, `count` containers, each into `buffer` (one container
// long, its pages present before the round: a buffer made at the round's start would be faulted in on the
// core the bare client shares with the producer's consuming thread, as the first scans arrive).  The
// device is closed meanwhile, so the client starts and stops the acquisition over a control connection of
// its own (the emulator serves one control and one stream connection at a time).
struct BareResult {
    std::vector<double> latencyMs;
    std::vector<double> firstBytesMs; // from the send time to the first bytes in, per scan
    // The receiving thread's processor time while the scans flow, beside the producer's receive thread's,
    // which receives as many bytes at the same rate.
    double cpuMs = 0;
};
BareResult BareStreamLatency(const std::string& address, std::vector<uint8_t>& buffer, uint64_t count,
                             const std::function<void()>& started = {})
{
    BareResult out;
    auto connect = [&](TcpSocket& socket, uint16_t port) {
        socket.Open();
        socket.SetReceiveBuffer(0x400000);
        socket.StartConnect(address, port);
        if (socket.WaitConnected(5000, nullptr) != TcpSocket::WaitResult::Ready)
            Die("the bare client could not connect to " + address);
        socket.SetNonBlocking(false);
        socket.SetTimeouts(5000, 5000); // a stream that stops ends the round instead of hanging it
    };
    TcpSocket control, stream;
    connect(control, kControlPort);
    connect(stream, kStreamPort);
    const std::string start = "SetGenDCDataStream=1\rSetAcquisitionStart\r";
    if (control.SendAll(start.data(), start.size(), 5000) != static_cast<ssize_t>(start.size()))
        Die("the bare client could not start the acquisition");
    if (started)
        started();
    const auto threadCpuMs = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    };
    const double cpuAtStart = threadCpuMs();
    for (uint64_t frames = 0; frames < count + 2; ++frames) {
        uint64_t first = 0;
        if (!ReceiveWhole(stream, buffer, &first))
            Die("the emulator's stream ended under the bare client");
        const uint64_t arrived = nowNs();
        uint64_t stamp = 0;
        if (frames >= 2 && SendTimeOf(buffer.data(), buffer.size(), stamp) && stamp <= first) {
            out.latencyMs.push_back(static_cast<double>(arrived - stamp) / 1e6);
            out.firstBytesMs.push_back(static_cast<double>(first - stamp) / 1e6);
        }
    }
    out.cpuMs = threadCpuMs() - cpuAtStart;
    const std::string stop = "SetAcquisitionStop\r";
    control.SendAll(stop.data(), stop.size(), 5000);
    return out;
}

// One copy of `container` into each buffer the device announced in turn, as the producer copies a scan
// (the source in large pages, as the SDK keeps a scan): the time of each, in milliseconds.
std::vector<double> CopyIntoBuffers(Device& d, const std::vector<uint8_t>& container, int passes)
{
    static std::vector<uint8_t> source;
    if (source.size() != container.size()) {
        source = std::vector<uint8_t>();
        source.reserve(container.size());
        platform::AdviseLargePages(source.data(), source.capacity());
        source.assign(container.begin(), container.end());
    }
    std::vector<double> copyMs;
    for (int pass = 0; pass < passes; ++pass)
        for (BUFFER_HANDLE b : d.buffers) {
            void* target = d.Base(b);
            const uint64_t start = nowNs();
            std::memcpy(target, source.data(), source.size());
            copyMs.push_back(static_cast<double>(nowNs() - start) / 1e6);
        }
    return copyMs;
}

// Time per call of `call`, repeated for about `durationS`.
double NsPerCall(const std::function<void()>& call, double durationS)
{
    uint64_t calls = 0;
    const auto start = Clock::now();
    while (true) {
        for (int i = 0; i < 16; ++i)
            call();
        calls += 16;
        const double elapsed = seconds(Clock::now() - start);
        if (elapsed >= durationS)
            return elapsed * 1e9 / static_cast<double>(calls);
    }
}

// Alternating runs of a measured path and its reference: the median ratio and its spread.
Summary Alternate(const std::function<double()>& measured, const std::function<double()>& reference,
                  std::vector<double>* measured_values = nullptr,
                  std::vector<double>* reference_values = nullptr)
{
    std::vector<double> ratios;
    for (int run = 0; run < runsPerFigure; ++run) {
        const double a = measured();
        const double b = reference();
        if (measured_values != nullptr)
            measured_values->push_back(a);
        if (reference_values != nullptr)
            reference_values->push_back(b);
        ratios.push_back(a / b);
    }
    return summarise(ratios);
}

// The 99th percentile of a receive followed by a copy, from a round's receive latencies and copy times
// measured apart: every receive with every copy, as neither waits on the other.
double P99OfSums(const std::vector<double>& receives, const std::vector<double>& copies)
{
    std::vector<double> sums;
    sums.reserve(receives.size() * copies.size());
    for (double r : receives)
        for (double c : copies)
            sums.push_back(r + c);
    return percentile(std::move(sums), 0.99);
}

// A latency ratio: each round measured the producer and the bare client at the same time.
void PrintRatio(const char* name, const std::vector<double>& rounds, const char* target)
{
    const Summary s = summarise(rounds);
    std::printf("RATIO %s %.3f target %s (median of %zu simultaneous rounds, spread %.3f .. %.3f)\n", name,
                s.median, target, rounds.size(), s.low, s.high);
}

std::string NextAddress(bool own_namespace, int& serial)
{
    return own_namespace ? "127.0.0." + std::to_string(++serial + 1) : emu::uniqueLoopbackAddress();
}

} // namespace

int main(int argc, char** argv)
{
    // The reserve's hold, to compare a run with the containers of a closed device kept for the next one
    // against a run without (0).
    const char* holdOption = takeOption(argc, argv, "--reserve-hold-ms");
    const Mode mode = parseMode(argc, argv, "[--reserve-hold-ms N]");
    std::chrono::milliseconds hold = ContainerReserve::kHold;
    if (holdOption != nullptr) {
        hold = std::chrono::milliseconds(optionNumber("--reserve-hold-ms", holdOption));
        ContainerReserve::Shared()->SetHold(hold);
    }
    // The producer's SDK calls, with the frames it gives back recorded by their containers' blocks.
    static GenTLCore::Quorvel::SdkFunctions recording = GenTLCore::Quorvel::RealSdkFunctions();
    recording.ReleaseFrame = &ReleaseRecorded;
    GenTLCore::Quorvel::InstallSdkFunctions(&recording);
    const bool quick = mode != Mode::kFull; // a smoke run is shorter still
    if (mode == Mode::kSmoke)
        runsPerFigure = 1;
    const bool own_namespace = EnterLoopbackNamespace();
    std::printf("bench_producer: %s\n", own_namespace ? "in a network namespace of its own (loopback only)"
                                                      : "on the host's loopback (no namespace: not root)");
    std::printf("the container reserve's hold: %lld ms%s\n", static_cast<long long>(hold.count()),
                holdOption != nullptr ? "" : " (its default)");
    const double streamS = byMode(mode, 3.0, 1.0, 0.2);
    const uint64_t latencyFrames = byMode<uint64_t>(mode, kLatencyRoundScans, 20, 6);
    const double latencyRate = 30.0;
    const double idleS = byMode(mode, 1.0, 0.4, 0.1);
    const double portS = byMode(mode, 0.4, 0.1, 0.01);
    makeSettingsFolder("ort_bench_producer_");
    int serial = 0;

    Ok(GCInitLib(), "GCInitLib");
    TL_HANDLE tl = nullptr;
    Ok(TLOpen(&tl), "TLOpen");
    bool8_t changed = 0;
    Ok(TLUpdateInterfaceList(tl, &changed, 1000), "TLUpdateInterfaceList");
    char itf_id[256] = {};
    size_t size = sizeof itf_id;
    Ok(TLGetInterfaceID(tl, 0, itf_id, &size), "TLGetInterfaceID");
    IF_HANDLE itf = nullptr;
    Ok(TLOpenInterface(tl, itf_id, &itf), "TLOpenInterface");

    // ---- Stream against the raw pair, and copies per container
    struct Size {
        uint32_t width, height;
        const char* name;
    };
    double copies_per_frame = 0;
    Summary stream_ratio[2];
    const Size sizes[] = {{1280, 1024, "1280x1024"}, {2048, 1536, "2048x1536"}};
    for (int s = 0; s < 2; ++s) {
        const Size& sz = sizes[s];
        const std::string address = NextAddress(own_namespace, serial);
        EmulatorProcess emulator(address, sz.width, sz.height, 0);
        const std::vector<uint8_t> container =
            emu::ScanTemplate(sz.width, sz.height).buildContainer(1, nowNs());
        Device d;
        d.Open(itf, address);
        if (d.payload != container.size())
            Die("PayloadSize " + std::to_string(d.payload) + " is not the container's size");
        uint64_t copied = 0, delivered = 0;
        std::vector<double> producer_rates, raw_rates;
        stream_ratio[s] = Alternate(
            [&] {
                const StreamResult r = RunProducer(d, streamS, 0, false);
                copied += r.copiedBytes;
                delivered += r.deliveredBytes;
                return r.bytesPerSecond;
            },
            [&] { return RunRaw(address, container, streamS, 0, 0).bytesPerSecond; }, &producer_rates,
            &raw_rates);
        d.Close();
        const Summary p = summarise(producer_rates), r = summarise(raw_rates);
        std::printf(
            "stream %s (%zu bytes): producer %.0f MB/s (%.1f containers/s; %.0f-%.0f), raw pair %.0f MB/s "
            "(%.1f/s; %.0f-%.0f); ratio spread %.3f-%.3f\n",
            sz.name, container.size(), p.median / 1e6, p.median / static_cast<double>(container.size()),
            p.low / 1e6, p.high / 1e6, r.median / 1e6, r.median / static_cast<double>(container.size()),
            r.low / 1e6, r.high / 1e6, stream_ratio[s].low, stream_ratio[s].high);
        if (s == 0) {
            copies_per_frame = static_cast<double>(copied) / static_cast<double>(delivered);
            std::printf("copies: %llu bytes copied by the producer for %llu bytes delivered\n",
                        static_cast<unsigned long long>(copied), static_cast<unsigned long long>(delivered));
        }
    }

    // ---- Latency at a steady rate, 1280 x 1024: rounds of the producer on the emulator's stream and the
    // bare client on the twin's at the same time, then the raw pair, each round's figures against the
    // bare client's of the same round.
    std::vector<double> added_p99, beyond_copy_p99, beyond_copy_median, copy_added_p99, bare_p99s;
    // Per round: scan 1's latency over the round's median, the containers the SDK made after the fifth
    // scan, and the faults on a scan's path (receive, decoder, consumer threads) after it.
    std::vector<double> second_scan_ratios;
    // Per round: the SDK's receive thread's processor time per scan against the bare client's.
    std::vector<double> receive_ratios;
    std::vector<uint64_t> made_after_five;
    std::vector<double> path_faults;
    {
        const Placement where = placement(6, mode);
        const std::vector<int> allowed = allowedCores(CPU_SETSIZE);
        const std::vector<int> machine_cores = where.placed() ? allowedCores(6) : std::vector<int>{};
        const std::string address = NextAddress(own_namespace, serial);
        // The two send half a period apart on the clock's grid, however long either acquisition takes to
        // start: a twin that began its scan while the emulator was still sending one would take the
        // shared core from it, and the producer's wire would carry the twin's send.
        EmulatorProcess emulator(address, 1280, 1024, latencyRate, 0.0);
        const std::string twin_address = NextAddress(own_namespace, serial);
        EmulatorProcess twin(twin_address, 1280, 1024, latencyRate, 500.0 / latencyRate);
        const std::vector<uint8_t> container = emu::ScanTemplate(1280, 1024).buildContainer(1, nowNs());
        std::vector<uint8_t> bare_buffer(container.size()); // zeroed: every page present
        if (!where.placed()) {
            std::printf("a smoke run, or fewer than six cores allowed: latency threads left where the "
                        "scheduler puts them\n");
        } else {
            pinThread(0, where.caller.front());
            emulator.PinTo(where.peers.front());
            twin.PinTo(where.peers.front());
            const PartCores parts = partCores(where.sdk);
            std::printf(
                "latency rounds' cores: both emulators and raw pair's sender %d, consuming thread and bare "
                "client %d; the producer's threads: stream receive %d, decoder, stream consumer, engine and "
                "acquisition thread %d, copy helper %d, the others %d\n",
                where.peers.front(), where.caller.front(), parts.receive, parts.handOver, parts.copy,
                parts.other);
        }
        const int rounds = quick ? runsPerFigure : 7; // a round's p99 rests on its few slowest scans
        StreamResult all;
        std::vector<double> bare_all, bare_first_all, raw_all, copy_all;
        for (int round = 0; round < rounds; ++round) {
            const MachineSample before = sampleMachine(machine_cores, {emulator.Pid(), twin.Pid()});
            Device d;
            d.cores = partCores(where.sdk);
            d.Open(itf, address);
            // One side starts its acquisition half a period after the other; which one goes first changes
            // from round to round, so that neither is always the first of the two streams.  (Either
            // start's own delay is taken up by the emulators' grids.)
            const bool producer_first = round % 2 == 0;
            std::promise<void> first_started;
            std::future<void> first = first_started.get_future();
            const auto half_period = std::chrono::duration<double>(0.5 / latencyRate);
            const std::function<void()> first_starts = [&] { first_started.set_value(); };
            BareResult bare_result;
            std::thread bare_client([&] {
                if (where.placed())
                    pinThread(0, where.caller.front());
                if (producer_first) {
                    first.wait();
                    std::this_thread::sleep_for(half_period);
                }
                bare_result = BareStreamLatency(twin_address, bare_buffer, latencyFrames,
                                                producer_first ? std::function<void()>{} : first_starts);
            });
            if (!producer_first) {
                first.wait();
                std::this_thread::sleep_for(half_period);
            }
            const StreamResult p = RunProducer(d, 0, latencyFrames, true,
                                               producer_first ? first_starts : std::function<void()>{});
            bare_client.join();
            const std::vector<double>& bare = bare_result.latencyMs;
            const std::string threads = d.DescribeThreads();
            if (!d.partsKnown)
                std::printf("  the producer started its threads in an order this bench does not know: they "
                            "were put on its cores in turn\n");
            // As many copies as the round has scans, so that their p99 is read as the scans' is.
            const std::vector<double> copy =
                CopyIntoBuffers(d, container, static_cast<int>((latencyFrames + kBuffers - 1) / kBuffers));
            // The reference pair runs while the device is still open, its acquisition stopped, so that its
            // close comes just before the next round's open: a device reopened within a moment begins with
            // the containers the last one left, as one an application closes and opens again does.
            const StreamResult r = RunRaw(address, container, 0, latencyFrames, latencyRate, where.peers);
            d.Close();
            const double p50 = percentile(p.latencyMs, 0.5), p99 = percentile(p.latencyMs, 0.99);
            const double b50 = percentile(bare, 0.5), b99 = percentile(bare, 0.99);
            const double c50 = percentile(copy, 0.5), c99 = percentile(copy, 0.99);
            added_p99.push_back(p99 - b99);
            bare_p99s.push_back(b99);
            copy_added_p99.push_back(P99OfSums(bare, copy) - b99);
            beyond_copy_p99.push_back(p99 - b99 - c99);
            beyond_copy_median.push_back(p50 - b50 - c50);
            const MachineSample after = sampleMachine(machine_cores, {emulator.Pid(), twin.Pid()});
            std::printf(
                "latency round %d at %.0f containers/s, 1280x1024: producer median %.3f ms, p99 %.3f ms "
                "(%zu; %llu skipped); bare client on the twin's stream median %.3f ms, p99 %.3f ms "
                "(%zu); raw pair median %.3f ms, p99 %.3f ms; one copy median %.3f ms, p99 %.3f ms; %s\n",
                round, latencyRate, p50, p99, p.latencyMs.size(), static_cast<unsigned long long>(p.missing),
                b50, b99, bare.size(), percentile(r.latencyMs, 0.5), percentile(r.latencyMs, 0.99), c50, c99,
                describeMachine(before, after, machine_cores.size()).c_str());
            std::printf("  producer's threads, core:processor ms:%s; the bare client's receiving thread %.0f "
                        "ms\n",
                        threads.c_str(), bare_result.cpuMs);
            if (p.firstMs.size() >= 2 && p50 > 0)
                second_scan_ratios.push_back(p.firstMs[1] / p50);
            made_after_five.push_back(p.madeAtEnd - p.madeAtFive);
            path_faults.push_back(
                static_cast<double>(faultsOnScanPath(p.faultsAtEnd) - faultsOnScanPath(p.faultsAtFive)));
            std::string first_ms;
            for (double ms : p.firstMs)
                first_ms += " " + std::to_string(ms).substr(0, std::to_string(ms).find('.') + 3);
            std::printf(
                "  first latencies (ms):%s; SDK containers made: %llu up to the fifth scan, %llu after "
                "it; %s\n",
                first_ms.c_str(), static_cast<unsigned long long>(p.madeAtFive - p.madeBefore),
                static_cast<unsigned long long>(p.madeAtEnd - p.madeAtFive),
                d.sdkThreads.found() ? describeFaults(p.faultsAtFive, p.faultsAtEnd).c_str()
                                     : "the SDK's stream threads were not found");
            ReceiveCpu receive;
            if (p.receiveCpuMs >= 0)
                receive = {p.receiveCpuMs, p.containers, bare_result.cpuMs, latencyFrames + 2};
            if (receive.valid())
                receive_ratios.push_back(receive.ratio());
            std::printf("  %s\n  %s\n", receive.Describe(container.size()).c_str(),
                        blocks
                            .DescribeRound(ContainerReserve::Shared()->Taken() - d.takenBefore,
                                           sdkContainersMade() - d.madeBefore)
                            .c_str());
            if (platform::kScanStamps && p.slowestMs > 0) {
                std::printf("  slowest stamped scan (%zu of %zu) %.3f ms:", p.slowestIndex,
                            p.stepMs[0].size(), p.slowestMs);
                for (unsigned i = 0; i < kStampSteps; ++i)
                    std::printf(" %.3f", p.slowestStepMs[i]);
                std::printf("\n");
            }
            all.latencyMs.insert(all.latencyMs.end(), p.latencyMs.begin(), p.latencyMs.end());
            for (unsigned i = 0; i < kStampSteps; ++i)
                all.stepMs[i].insert(all.stepMs[i].end(), p.stepMs[i].begin(), p.stepMs[i].end());
            bare_all.insert(bare_all.end(), bare.begin(), bare.end());
            bare_first_all.insert(bare_first_all.end(), bare_result.firstBytesMs.begin(),
                                  bare_result.firstBytesMs.end());
            raw_all.insert(raw_all.end(), r.latencyMs.begin(), r.latencyMs.end());
            copy_all.insert(copy_all.end(), copy.begin(), copy.end());
        }
        std::printf(
            "latency, all rounds: producer median %.3f ms, p99 %.3f ms (%zu); bare client median %.3f "
            "ms, p99 %.3f ms (%zu); raw pair median %.3f ms, p99 %.3f ms (%zu)\n",
            percentile(all.latencyMs, 0.5), percentile(all.latencyMs, 0.99), all.latencyMs.size(),
            percentile(bare_all, 0.5), percentile(bare_all, 0.99), bare_all.size(), percentile(raw_all, 0.5),
            percentile(raw_all, 0.99), raw_all.size());
        // The floor under the added latency: the producer copies a container into a consumer buffer only
        // once the whole container has arrived, so one copy of it into one of the 8 buffers the consumer
        // announced (out of cache, as in the stream) is added to every delivery however fast the rest is.
        std::printf("floor: one copy of a 1280x1024 container into a consumer buffer: median %.3f ms, p99 "
                    "%.3f ms\n",
                    percentile(copy_all, 0.5), percentile(copy_all, 0.99));
        // What that copy alone adds to the bare client's p99, with nothing handed between threads.
        const Summary copy_added = summarise(copy_added_p99);
        std::printf(
            "floor: p99 added by one copy after each of the bare client's receives: %.3f ms (median of "
            "%zu rounds, spread %.3f .. %.3f)\n",
            copy_added.median, copy_added_p99.size(), copy_added.low, copy_added.high);
        printRoundToRound(bare_p99s);
        // A round with a tail of its own: did it make fresh containers, or fault much more on a scan's
        // path, than the rounds around it?
        const double faults_median = summarise(path_faults).median;
        for (size_t i = 0; i < added_p99.size(); ++i)
            if (added_p99[i] > 5.0)
                std::printf(
                    "round %zu added %.3f ms to the p99: %llu containers made after its fifth scan, %.0f "
                    "page faults on a scan's path after it (median of the rounds %.0f)\n",
                    i, added_p99[i], static_cast<unsigned long long>(made_after_five[i]), path_faults[i],
                    faults_median);
        if (platform::kScanStamps) {
            std::printf("hand-overs of a scan (%zu scans with every stamp), median and p99 in ms:\n",
                        all.stepMs[0].size());
            for (unsigned i = 0; i < kStampSteps; ++i)
                std::printf("  %-18s -> %-21s %8.3f %8.3f\n",
                            i == 0 ? "sent" : platform::ScanStepName(static_cast<platform::ScanStep>(i - 1)),
                            i < platform::kScanStepCount
                                ? platform::ScanStepName(static_cast<platform::ScanStep>(i))
                                : "EventGetData returned",
                            percentile(all.stepMs[i], 0.5), percentile(all.stepMs[i], 0.99));
            // Each scan cut where its last byte was received: the wire (which the bare client's latency is
            // all of) and the producer's own part after it.
            const size_t received = static_cast<size_t>(platform::ScanStep::Received) + 1;
            std::vector<double> wire(all.stepMs[0].size()), after(all.stepMs[0].size());
            for (size_t k = 0; k < wire.size(); ++k)
                for (unsigned i = 0; i < kStampSteps; ++i)
                    (i < received ? wire : after)[k] += all.stepMs[i][k];
            std::printf(
                "  sent -> received (the wire): median %.3f ms, p99 %.3f ms; received -> EventGetData "
                "returned: median %.3f ms, p99 %.3f ms; the bare client's latency p99 %.3f ms\n",
                percentile(wire, 0.5), percentile(wire, 0.99), percentile(after, 0.5),
                percentile(after, 0.99), percentile(bare_all, 0.99));
            std::printf("  the bare client: sent -> first bytes in median %.3f ms, p99 %.3f ms\n",
                        percentile(bare_first_all, 0.5), percentile(bare_first_all, 0.99));
            // Where the slowest wires lost their time: at the start (the header's hand-over) or after it.
            std::vector<size_t> order(wire.size());
            for (size_t k = 0; k < order.size(); ++k)
                order[k] = k;
            std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return wire[a] > wire[b]; });
            std::vector<double> start_of_slowest, rest_of_slowest;
            for (size_t k = 0; k < std::max<size_t>(1, order.size() / 100) && k < order.size(); ++k) {
                start_of_slowest.push_back(all.stepMs[0][order[k]]);
                rest_of_slowest.push_back(all.stepMs[1][order[k]]);
            }
            std::printf("  the 1%% slowest wires (%zu): sent -> header seen median %.3f ms, header seen -> "
                        "received median %.3f ms\n",
                        start_of_slowest.size(), percentile(start_of_slowest, 0.5),
                        percentile(rest_of_slowest, 0.5));
        } else {
            std::printf(
                "hand-overs of a scan: not stamped in this build (configure with -DORT_SCAN_STAMPS=ON)\n");
        }
        // The sections below leave their threads to the scheduler again.
        cpu_set_t every;
        CPU_ZERO(&every);
        for (int cpu : allowed)
            CPU_SET(cpu, &every);
        sched_setaffinity(0, sizeof every, &every);
    }

    // ---- Idle CPU, port reads
    Summary idle_open, idle_started, port_cached, port_command;
    {
        const std::string address = NextAddress(own_namespace, serial);
        EmulatorProcess emulator(address, 64, 64, 10);
        Device d;
        d.Open(itf, address);
        auto idle = [&] {
            std::vector<double> shares;
            for (int run = 0; run < runsPerFigure; ++run) {
                const double cpu = processCpuSeconds();
                const auto start = Clock::now();
                std::this_thread::sleep_for(std::chrono::duration<double>(idleS));
                shares.push_back((processCpuSeconds() - cpu) / seconds(Clock::now() - start));
            }
            return summarise(shares);
        };
        idle_open = idle();
        for (BUFFER_HANDLE b : d.buffers)
            Ok(DSQueueBuffer(d.ds, b), "DSQueueBuffer");
        Ok(DSStartAcquisition(d.ds, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), "DSStartAcquisition");
        idle_started = idle();
        Ok(DSStopAcquisition(d.ds, ACQ_STOP_FLAGS_DEFAULT), "DSStopAcquisition");
        Ok(DSFlushQueue(d.ds, ACQ_QUEUE_ALL_DISCARD), "DSFlushQueue");
        std::printf("idle CPU, device open: %.4f of a core (%.4f-%.4f); stream started, no AcquisitionStart: "
                    "%.4f (%.4f-%.4f)\n",
                    idle_open.median, idle_open.low, idle_open.high, idle_started.median, idle_started.low,
                    idle_started.high);

        auto read4 = [&](uint64_t address_of_register) {
            uint32_t value = 0;
            size_t n = sizeof value;
            if (GCReadPort(d.remote, address_of_register, &value, &n) != GC_ERR_SUCCESS)
                Die("GCReadPort failed");
        };
        std::vector<double> cached_ns, framework_ns, command_ns, readdata_ns;
        port_cached = Alternate([&] { return NsPerCall([&] { read4(kTriggerSelector); }, portS); },
                                [&] { return NsPerCall([&] { read4(kDocumentRegister); }, portS); },
                                &cached_ns, &framework_ns);
        SensorHandle_t* sdk = d.local->GetSdkHandle();
        std::vector<char> area(GenTLCore::Quorvel::SensorInterface::kAnswerAreaSize);
        port_command = Alternate([&] { return NsPerCall([&] { read4(kExposureTime); }, portS); },
                                 [&] {
                                     return NsPerCall(
                                         [&] {
                                             if (Ortivane_ReadData(sdk, "GetExposureTime", area.data(),
                                                                   static_cast<int32_t>(area.size())) != 0)
                                                 Die("Ortivane_ReadData failed");
                                         },
                                         portS);
                                 },
                                 &command_ns, &readdata_ns);
        d.Close();
        std::printf("port reads: TriggerSelector (cache) %.0f ns, document register 4 B (framework) %.0f ns; "
                    "ratio spread %.3f-%.3f\n",
                    summarise(cached_ns).median, summarise(framework_ns).median, port_cached.low,
                    port_cached.high);
        std::printf(
            "port reads: ExposureTime (sensor command) %.1f us, Ortivane_ReadData \"GetExposureTime\" %.1f "
            "us; ratio spread %.3f-%.3f\n",
            summarise(command_ns).median / 1e3, summarise(readdata_ns).median / 1e3, port_command.low,
            port_command.high);
    }
    Ok(IFClose(itf), "IFClose");
    Ok(TLClose(tl), "TLClose");
    Ok(GCCloseLib(), "GCCloseLib");
    GenTLCore::Quorvel::InstallSdkFunctions(nullptr);

    std::printf("RATIO stream_vs_raw_1280x1024 %.3f target >= 0.9\n", stream_ratio[0].median);
    std::printf("RATIO stream_vs_raw_2048x1536 %.3f target >= 0.9\n", stream_ratio[1].median);
    std::printf("RATIO copies_per_frame %.3f target == 1\n", copies_per_frame);
    PrintRatio("latency_p99_added_ms", added_p99, "<= 2.0");
    PrintRatio("latency_p99_added_beyond_copy_ms", beyond_copy_p99, "<= 1.0");
    PrintRatio("latency_median_added_beyond_copy_ms", beyond_copy_median, "<= 0.5");
    PrintRatio("second_scan_vs_median", second_scan_ratios, "<= 1.5");
    PrintRatio("receive_cpu_vs_bare", receive_ratios, "<= 1.2");
    std::printf("RATIO worst_round_p99_added_ms %.3f target <= 5 (the largest of %zu simultaneous rounds)\n",
                added_p99.empty() ? 0.0 : *std::max_element(added_p99.begin(), added_p99.end()),
                added_p99.size());
    std::printf("RATIO idle_cpu_share_of_core %.4f target < 0.01\n", idle_open.median);
    std::printf("RATIO idle_cpu_started_share_of_core %.4f target < 0.01\n", idle_started.median);
    std::printf("RATIO port_cached_vs_framework_register %.3f target <= 1.5\n", port_cached.median);
    std::printf("RATIO port_command_vs_readdata %.3f target <= 1.1\n", port_command.median);
    return 0;
}
