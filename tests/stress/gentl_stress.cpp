// Several threads of one consumer drive random sequences of the exported GenTL functions on shared
// handles, the way an application with a UI thread, acquisition threads and a user who closes things
// may: opens, closes, list updates, register reads and writes, announcements (a scan's full size among
// them), queue, flush, revoke, start, stop, event waits (some without end, which only a kill or a close
// ends) and kills, GCCloseLib and GCInitLib.  With the shipped producer the emulated sensor now and then
// drops its connections, and stops answering for one round or more.  Any call may answer any GenTL code;
// the process must never abort, hang or leak (threads and descriptors back to their start counts, the
// library as fresh as before), nor draw a sanitizer report; and no call may end at the exports'
// exception barrier, no thread of the library at its last guard: the test producer counts both, and for
// the shipped producer the program reads the library's log at level Error on its standard error.
//
// usage: gentl_stress PRODUCER [--emulator PROGRAM] [--seed N] [--seconds S] [--threads T] [--skip I,J]
//                              [--freezes F] [--drop-every R]
//   PRODUCER      the .cti to load, as a consumer loads it (dlopen)
//   --emulator    the sensor-emulator program: the producer is the shipped one, and the program runs in
//                 a network namespace of its own with only loopback up, the emulated sensor on 127.0.0.2
//                 with scans of the sensor's full size
//   --seed        the seed of the call sequences (default: from the clock; always printed)
//   --seconds     how long to run (default 10), longer when the frozen rounds need it
//   --threads     calling threads (default 4)
//   --skip        calls left out (their numbers in the call table, comma-separated), to narrow a fault down
//   --freezes     rounds in which the emulated sensor stops answering (default 1), with the device open
//                 and each thread's first call one that waits for the sensor or for a lock such a call
//                 holds (the local device's connection-status update, DevGetPort, a user-set load, a
//                 settings write); each costs a command time-out or more, so long runs by hand ask for more
//   --drop-every  the emulated sensor drops its connections in every R-th round (default 3; 0: never)
// Each thread's sequence of calls and arguments follows from the seed and the thread's number; how the
// threads interleave is the machine's.  A watchdog fails the run loudly, with the seed, when a call does
// not return within a generous deadline (printed at the start: one command time-out per thread, an open's
// wait and room to spare).  Exit 0: passed; 1: a check failed; 2: bad usage; 3: a hang;
// 77: no right to make the network namespace.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/GenTLCallSequence.h"
#include "tests/support/WaitUntil.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 4;
#else
constexpr int kSlowdown = 1;
#endif
// The most one call waits for a sensor that does not answer: the library's command time-out.
constexpr int64_t kCommandTimeoutMs = 10000;
// The most an open of a sensor that accepts the connection but does not answer waits: the descriptor's
// wait, two command time-outs; every other call waits while it lasts.
constexpr int64_t kOpenWaitMs = 2 * kCommandTimeoutMs;
// No single call of a passing run comes near this; a call that takes it is a hang.  A call waits at most
// one time-out for its own command, one for each other thread's call ahead of it (commands to a sensor
// go one at a time, and every call of a thread is one of them), and an open's wait; 20 s more for a
// loaded machine.  Four threads: 80 s.
int64_t HangAfterMs(int threads)
{
    return (static_cast<int64_t>(threads) * kCommandTimeoutMs + kOpenWaitMs + 20000) * kSlowdown;
}
// A round ends with the library closed, so that the memory of its announcements can be used again.  It
// has four quarters, each over once the threads together have answered this many calls (a thread held in
// a wait is made up for by the others), so that a round does as much on a busy machine as on an idle
// one: about a tenth of a second of calls on an idle machine, for the test producer and for the shipped
// one with its sensor.
constexpr uint64_t kQuarterCallsTestProducer = 16384;
constexpr uint64_t kQuarterCallsWithSensor = 384;

int failures = 0;
uint64_t seed = 0;
bool skipped[gentlcalls::CallDriver::kCalls] = {};
int freezes = 1;
int dropEvery = 3;

// What the shipped producer writes when a last guard caught a fault: the exports' exception barrier (an
// exception, or a memory shortage no step answered) and a thread body's last guard.
constexpr const char* kGuardedFaultTexts[] = {
    "Internal error: unexpected exception while serving a GenTL call",
    "Out of memory while serving a GenTL call",
    "Thread ended at a fault: ",
    // The SDK's own barrier, told in the same log.
    "Internal error: unexpected exception while serving an SDK call",
};
// The test producer's count of the same.
using GuardedFaultsFunction = void (*)(uint64_t* escapedCalls, uint64_t* endedThreads);

void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::printf("FAIL (seed %" PRIu64 "): ", seed);
    std::vprintf(format, args);
    std::printf("\n");
    std::fflush(stdout);
    va_end(args);
    ++failures;
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

size_t CountEntries(const char* path)
{
    DIR* dir = opendir(path);
    if (dir == nullptr)
        return 0;
    size_t n = 0;
    for (dirent* e; (e = readdir(dir)) != nullptr;)
        if (e->d_name[0] != '.')
            ++n;
    closedir(dir);
    return n;
}
// The process's threads but the one that frees the containers a closed device left for the next open
// ("ort-reserve"): it runs for a moment after a close, then ends by itself.
size_t Threads()
{
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return 0;
    size_t n = 0;
    for (dirent* e; (e = readdir(dir)) != nullptr;) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        n += name != "ort-reserve";
    }
    closedir(dir);
    return n;
}
size_t Descriptors()
{
    return CountEntries("/proc/self/fd") - 1; // without the listing's own
}

// ---- the emulated sensor --------------------------------------------------------------------------------

bool EnterLoopbackNamespace()
{
    if (unshare(CLONE_NEWNET) != 0) {
        std::printf("SKIP: cannot make a network namespace (%s); the shipped producer's run needs root\n",
                    std::strerror(errno));
        return false;
    }
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(s, SIOCSIFFLAGS, &request) == 0;
    if (s >= 0)
        close(s);
    if (!up)
        std::printf("SKIP: cannot bring up loopback in the new namespace\n");
    return up;
}

struct Emulator {
    pid_t pid = -1;
    int to = -1;
    int from = -1;
    uint64_t scanBytes = 0;

    bool Start(const char* program)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        // The sensor's full scan size: announcements of a real payload (MiB), and a stream that is
        // no small share of what the machine moves; a rate to match.
        const char* argv[] = {program,  "--address", "127.0.0.2", "--stdin-commands", "--probe-port",
                              "0",      "--width",   "1280",      "--height",         "1024",
                              "--rate", "20",        "--serial",  "STRESS01",         nullptr};
        // Forked before any thread exists; the emulator ends with this process however it ends (an
        // abort or a hang report included).
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execv(program, const_cast<char* const*>(argv));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to = in[1];
        from = out[0];
        if (pid < 0)
            return false;
        // Its first line says it listens, and how large a scan is.
        std::string line;
        if (!ReadLine(line) || line.rfind("sensor-emulator: serial", 0) != 0)
            return false;
        const size_t each = line.find(" bytes each");
        const size_t space = each == std::string::npos ? each : line.rfind(' ', each - 1);
        if (space == std::string::npos)
            return false;
        scanBytes = std::strtoull(line.c_str() + space + 1, nullptr, 10);
        return scanBytes != 0;
    }
    // One line of the emulator's standard output, within a generous deadline.
    bool ReadLine(std::string& line)
    {
        line.clear();
        const int64_t deadline = NowMs() + 30000 * kSlowdown;
        for (;;) {
            pollfd ready{from, POLLIN, 0};
            const int64_t left = deadline - NowMs();
            if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) != 1)
                return false;
            char c;
            if (read(from, &c, 1) != 1)
                return false;
            if (c == '\n')
                return true;
            line += c;
        }
    }
    // A fault command of --stdin-commands; false unless the emulator answered "ok".
    bool Command(const char* command, std::string* answer = nullptr)
    {
        const std::string line = std::string(command) + "\n";
        std::string got;
        if (write(to, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || !ReadLine(got) ||
            got.rfind("ok ", 0) != 0)
            return false;
        if (answer != nullptr)
            *answer = got;
        return true;
    }
    // The command lines the sensor has received so far; 0 when it does not say.
    uint64_t CommandsReceived()
    {
        std::string answer;
        if (!Command("commands", &answer))
            return 0;
        return std::strtoull(answer.c_str() + std::strlen("ok commands "), nullptr, 10);
    }
    void Stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (to >= 0)
            close(to);
        if (from >= 0)
            close(from);
        to = from = -1;
    }
};

// ---- the run -------------------------------------------------------------------------------------------

struct Worker {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint32_t> current{UINT32_MAX}; // the call under way, for the watchdog's report
    std::atomic<int64_t> since{0};             // when it began (ms)
    std::map<GC_ERROR, uint64_t> answers;
    gentlcalls::CallDriver::Tally tally;
    std::atomic<bool> done{false};
    std::thread thread;
};

uint64_t CallsAnswered(const std::vector<std::unique_ptr<Worker>>& workers)
{
    uint64_t n = 0;
    for (const auto& w : workers)
        n += w->calls.load();
    return n;
}

// A consumer's plain sequence down to an acquisition: so that what the library makes once for its
// life exists before the counts are taken, and afterwards to show the library is as fresh as before.
bool PlainSequence(const gentlcalls::Functions& f, const gentlcalls::Targets& targets,
                   gentlcalls::Memory& memory)
{
    bool ok = true;
    auto expect = [&](GC_ERROR r, const char* what) {
        if (r != GC_ERR_SUCCESS) {
            GC_ERROR code = 0;
            char text[512] = "";
            size_t size = sizeof text;
            f.GCGetLastError(&code, text, &size);
            Fail("plain sequence: %s answered %d: %s", what, static_cast<int>(r), text);
            ok = false;
        }
        return r == GC_ERR_SUCCESS;
    };
    if (!expect(f.GCInitLib(), "GCInitLib"))
        return false;
    void* tl = nullptr;
    void* itf = nullptr;
    void* dev = nullptr;
    void* ds = nullptr;
    bool8_t changed = 0;
    char id[256];
    size_t size = sizeof id;
    if (expect(f.TLOpen(&tl), "TLOpen") &&
        expect(f.TLUpdateInterfaceList(tl, &changed, 100), "TLUpdateInterfaceList") &&
        expect(f.TLGetInterfaceID(tl, 0, id, &size), "TLGetInterfaceID") &&
        expect(f.TLOpenInterface(tl, targets.interfaceId != nullptr ? targets.interfaceId : id, &itf),
               "TLOpenInterface") &&
        // The shipped producer finds no device in a namespace with only loopback (and opens the
        // emulator's by its address); the test producer lists its one.
        (f.IFUpdateDeviceList(itf, &changed, 100), true) &&
        expect(f.IFOpenDevice(itf, targets.deviceId, DEVICE_ACCESS_CONTROL, &dev), "IFOpenDevice") &&
        expect(f.DevGetDataStreamID(dev, 0, id, &(size = sizeof id)), "DevGetDataStreamID") &&
        expect(f.DevOpenDataStream(dev, id, &ds), "DevOpenDataStream")) {
        if (targets.payloadSizeAddress != 0) {
            void* port = nullptr;
            uint32_t payload = 0;
            size = sizeof payload;
            if (expect(f.DevGetPort(dev, &port), "DevGetPort") &&
                expect(f.GCReadPort(port, targets.payloadSizeAddress, &payload, &size), "PayloadSize") &&
                payload > std::max(memory.BlockSize(), memory.LargeBlockSize())) {
                Fail("the payload (%u bytes) is larger than the blocks announced", payload);
                ok = false;
            }
        }
        size_t announced = 99;
        INFO_DATATYPE type;
        size = sizeof announced;
        if (expect(f.DSGetInfo(ds, STREAM_INFO_NUM_ANNOUNCED, &type, &announced, &size), "NUM_ANNOUNCED") &&
            announced != 0) {
            Fail("a fresh stream has %zu buffers announced", announced);
            ok = false;
        }
        void* buffer = nullptr;
        const bool large = memory.LargeBlockSize() != 0;
        uint8_t* block = memory.Take(large);
        if (block != nullptr &&
            expect(f.DSAnnounceBuffer(ds, block, large ? memory.LargeBlockSize() : memory.BlockSize(),
                                      nullptr, &buffer),
                   "announce")) {
            expect(f.DSQueueBuffer(ds, buffer), "DSQueueBuffer");
            expect(f.DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), "DSStartAcquisition");
            expect(f.DSStopAcquisition(ds, ACQ_STOP_FLAGS_KILL), "DSStopAcquisition");
            expect(f.DSFlushQueue(ds, ACQ_QUEUE_ALL_DISCARD), "DSFlushQueue");
            expect(f.DSRevokeBuffer(ds, buffer, nullptr, nullptr), "DSRevokeBuffer");
        }
    }
    if (!expect(f.GCCloseLib(), "GCCloseLib"))
        return false;
    memory.Reset();
    return ok;
}

// The system, the first interface, the device and its remote port into the first slots, each unless its
// slot holds one already (which another thread may have closed meanwhile: any call may fail here).
void OpenDevice(const gentlcalls::Functions& f, const gentlcalls::Targets& targets, gentlcalls::Slots& slots)
{
    void* handle = nullptr;
    if (slots.system.load() == nullptr && f.TLOpen(&handle) == GC_ERR_SUCCESS)
        slots.system = handle;
    bool8_t changed = 0;
    if (slots.interfaces[0].load() == nullptr) {
        char id[256];
        size_t size = sizeof id;
        f.TLUpdateInterfaceList(slots.system.load(), &changed, 100);
        const char* itf = targets.interfaceId;
        if (itf == nullptr && f.TLGetInterfaceID(slots.system.load(), 0, id, &size) == GC_ERR_SUCCESS)
            itf = id;
        if (itf != nullptr && f.TLOpenInterface(slots.system.load(), itf, &handle) == GC_ERR_SUCCESS)
            slots.interfaces[0] = handle;
    }
    if (slots.devices[0].load() == nullptr) {
        f.IFUpdateDeviceList(slots.interfaces[0].load(), &changed, 100);
        if (f.IFOpenDevice(slots.interfaces[0].load(), targets.deviceId, DEVICE_ACCESS_CONTROL, &handle) ==
            GC_ERR_SUCCESS)
            slots.devices[0] = handle;
    }
    if (slots.ports[0].load() == nullptr && f.DevGetPort(slots.devices[0].load(), &handle) == GC_ERR_SUCCESS)
        slots.ports[0] = handle;
}

int Run(const char* producer, const char* emulatorProgram, int seconds, int threads)
{
    void* library = dlopen(producer, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        Fail("cannot load %s: %s", producer, dlerror());
        return 1;
    }
    gentlcalls::Functions f;
#define ORT_STRESS_LOAD(name, params, args)                                                                  \
    *reinterpret_cast<void**>(&f.name) = dlsym(library, #name);                                              \
    if (f.name == nullptr) {                                                                                 \
        Fail("%s is not exported", #name);                                                                   \
        return 1;                                                                                            \
    }
    GENTL_FUNCTION_TABLE(ORT_STRESS_LOAD)
#undef ORT_STRESS_LOAD
    // The test producer counts what its last guards caught; the shipped producer's log is read instead.
    GuardedFaultsFunction guardedFaults = nullptr;
    if (emulatorProgram == nullptr) {
        *reinterpret_cast<void**>(&guardedFaults) = dlsym(library, "TestProducerGuardedFaults");
        if (guardedFaults == nullptr) {
            Fail("%s does not count the faults its last guards catch (the test producer does)", producer);
            return 1;
        }
    }
    uint64_t escapedSeen = 0;
    uint64_t endedSeen = 0;
    // Fails the run when a last guard caught something since the previous look.
    auto checkGuards = [&](const char* when) {
        if (guardedFaults == nullptr)
            return;
        uint64_t escaped = 0;
        uint64_t ended = 0;
        guardedFaults(&escaped, &ended);
        if (escaped != escapedSeen || ended != endedSeen)
            Fail("%s: %" PRIu64 " calls answered at the exports' exception barrier, %" PRIu64
                 " threads of the library ended at a fault",
                 when, escaped - escapedSeen, ended - endedSeen);
        escapedSeen = escaped;
        endedSeen = ended;
    };

    gentlcalls::Targets targets;
    Emulator emulator;
    size_t blockSize = 4096;
    size_t largeBlocks = 0;
    if (emulatorProgram != nullptr) {
        if (!emulator.Start(emulatorProgram)) {
            Fail("the emulator did not start");
            emulator.Stop();
            return 1;
        }
        targets.deviceId = "#ip#127.0.0.2";
        // The acquisition start and stop of the remote device, so that scans flow now and then.
        targets.remoteRegisters = {{0x50000018u, 1}, {0x50000018u, 1}, {0x5000001Cu, 1}, {0x50000014u, 0}};
        targets.payloadSizeAddress = 0x50000014u;
        // The local device's connection-status update (it asks the sensor); user-set loads, and a settings
        // text of one item at its start value, through the remote port (each several commands).
        targets.localRegisters = {{0x50000004u, 1}};
        targets.userSetSelectorAddress = 0x50003000u;
        targets.userSetLoadAddress = 0x50003008u;
        targets.remoteTexts = {{0x50008018u, R"({"exposuretime":2000})"}};
        blockSize = 128 << 10; // a small scan's container and room to spare
        largeBlocks = 8;       // a full scan's payload each (announced as a whole, as halves, or any size)
    } else {
        // The ids under which the test producer lists its one interface and device.
        targets.interfaceId = "DEZOZUZORO_ITF_IF0";
        targets.deviceId = "DEZOZUZORO_DEV_DEV0";
        // Its two TL information commands that throw on purpose.
        targets.throwingTLInfo = {1001, 1002};
    }
    targets.infiniteWaits = true;
    gentlcalls::Memory memory(256, blockSize, largeBlocks, emulator.scanBytes);
    gentlcalls::Slots slots;

    const int64_t loaded = NowMs();
    if (!PlainSequence(f, targets, memory)) {
        emulator.Stop();
        return 1;
    }
    checkGuards("the warm-up sequence");
    std::printf("warm-up sequence: %" PRId64 " ms\n", NowMs() - loaded);
    const size_t threadsBefore = Threads();
    const size_t descriptorsBefore = Descriptors();

    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < threads; ++i)
        workers.push_back(std::make_unique<Worker>());
    std::atomic<bool> finished{false};
    std::atomic<bool> pause{false};
    std::atomic<int> paused{0};
    std::mutex roundMutex;
    std::condition_variable roundChange;
    uint64_t round = 0;

    // The watchdog: a call that does not return in time fails the run at once, with what it was.
    std::atomic<int64_t> mainSince{NowMs()};
    std::atomic<const char*> mainDoing{"starting"};
    std::atomic<bool> watching{true};
    const int64_t limit = HangAfterMs(threads);
    std::printf("a call that takes %" PRId64 " s is a hang\n", limit / 1000);
    std::thread watchdog([&] {
        while (watching.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const int64_t now = NowMs();
            for (size_t i = 0; i < workers.size(); ++i) {
                const uint32_t call = workers[i]->current.load();
                if (call != UINT32_MAX && now - workers[i]->since.load() > limit) {
                    std::printf("HANG (seed %" PRIu64 "): thread %zu has been in %s for %" PRId64 " ms\n",
                                seed, i, gentlcalls::CallDriver::Name(call), now - workers[i]->since.load());
                    std::fflush(stdout);
                    _exit(3);
                }
            }
            if (now - mainSince.load() > limit) {
                std::printf("HANG (seed %" PRIu64 "): the main thread has been %s for %" PRId64 " ms\n", seed,
                            mainDoing.load(), now - mainSince.load());
                std::fflush(stdout);
                _exit(3);
            }
        }
    });

    // A frozen round's number (0: none yet).  Each thread's first call once the sensor has stopped
    // answering is one of the calls that wait for it, or for a lock such a call holds (the connection-
    // status update, DevGetPort, a user-set load, a settings write), the thread's number and the round's
    // choosing which, so that every frozen round has them among its calls.
    std::atomic<uint64_t> frozenRound{0};
    std::atomic<int> sensorPathsBegun{0};
    // Of each such call: how many were made, the longest (ms), and the answers of the last.
    struct SensorPathTally {
        std::atomic<uint64_t> made{0};
        std::atomic<int64_t> longestMs{0};
        std::atomic<GC_ERROR> lastAnswer{GC_ERR_SUCCESS};
    };
    SensorPathTally pathTally[gentlcalls::CallDriver::kSensorPaths];
    if (f.GCInitLib() != GC_ERR_SUCCESS)
        Fail("GCInitLib before the first round failed");
    const int64_t start = NowMs();
    for (int i = 0; i < threads; ++i) {
        Worker& w = *workers[static_cast<size_t>(i)];
        w.thread = std::thread([&, i] {
            gentlcalls::SeededSource source(seed * 1000003u + static_cast<uint64_t>(i));
            gentlcalls::CallDriver driver(f, slots, memory, targets);
            uint64_t frozenSeen = 0;
            while (!finished.load()) {
                if (pause.load()) {
                    std::unique_lock<std::mutex> lock(roundMutex);
                    ++paused;
                    roundChange.notify_all();
                    roundChange.wait(lock, [&] { return !pause.load() || finished.load(); });
                    --paused;
                    continue;
                }
                if (const uint64_t frozen = frozenRound.load(); frozen != frozenSeen) {
                    frozenSeen = frozen;
                    const uint32_t path = static_cast<uint32_t>((static_cast<uint64_t>(i) + frozen) %
                                                                gentlcalls::CallDriver::kSensorPaths);
                    w.since = NowMs();
                    w.current = gentlcalls::CallDriver::kCalls + path;
                    ++sensorPathsBegun;
                    const GC_ERROR answer = driver.SensorPath(path, source);
                    w.current = UINT32_MAX;
                    SensorPathTally& t = pathTally[path];
                    ++t.made;
                    t.lastAnswer = answer;
                    const int64_t took = NowMs() - w.since.load();
                    for (int64_t longest = t.longestMs.load();
                         took > longest && !t.longestMs.compare_exchange_weak(longest, took);) {
                    }
                    ++w.answers[answer];
                    ++w.calls;
                    continue;
                }
                const uint32_t call = static_cast<uint32_t>(source.Below(gentlcalls::CallDriver::kCalls));
                if (skipped[call])
                    continue;
                w.since = NowMs();
                w.current = call;
                const GC_ERROR answer = driver.Call(call, source);
                w.current = UINT32_MAX;
                ++w.answers[answer];
                ++w.calls;
            }
            w.tally = driver.tally;
            w.done = true;
        });
    }

    // The main thread plays the consumer's other hand: it kills event waits now and then, and at the end
    // of a round ends what still waits (a kill of every event it knows, then a close of the library
    // under the waiting calls); with the emulator it drops the sensor's connections and freezes it.
    gentlcalls::SeededSource mainSource(seed ^ 0x6D61696E);
    const uint64_t quarterCalls =
        emulatorProgram != nullptr ? kQuarterCallsWithSensor : kQuarterCallsTestProducer;
    const int freezesWanted = emulatorProgram != nullptr ? freezes : 0;
    int frozenRounds = 0;
    uint64_t drops = 0;
    uint64_t kills = 0;
    uint64_t racingCloses = 0;
    const int64_t end = start + static_cast<int64_t>(seconds) * 1000;
    // Decided at the end of the round before, while every thread is paused (see there), with the count of
    // the commands the sensor had received when it stopped answering.
    bool freeze = false;
    uint64_t frozenReceived = 0;
    while ((NowMs() < end || frozenRounds < freezesWanted || freeze) && failures == 0) {
        const bool drop = emulatorProgram != nullptr && dropEvery > 0 && round % dropEvery == 0;
        const int64_t roundStart = NowMs();
        for (int quarter = 0; quarter < 4; ++quarter) {
            mainSince = NowMs();
            mainDoing = "waiting for a quarter round's calls or the frozen sensor's unanswered command";
            if (freeze) {
                // A frozen round waits for one event: the sensor has left a command of the library
                // unanswered, and its caller waits for a reply that never comes.  The commands queued
                // behind it leave one a time-out apart, so the rest of the round does not wait for them.
                // The calls that wait for it are begun first: each thread's once it is between two
                // calls (a thread in a wait without end is not, and none of this thread's kills comes
                // while the sensor is frozen).
                if (quarter == 0) {
                    testwait::WaitFor([&] { return emulator.CommandsReceived() > frozenReceived; });
                    testwait::WaitFor([&] { return sensorPathsBegun.load() == threads; },
                                      std::chrono::milliseconds(2000 * kSlowdown));
                }
            } else {
                // Should every thread be held at once (in waits that only this thread's kills end) the
                // quarter ends at the deadline, and its kill ends them.
                const uint64_t quarterEnd = CallsAnswered(workers) + quarterCalls;
                testwait::WaitFor([&] { return CallsAnswered(workers) >= quarterEnd; });
            }
            if (drop && quarter == 1) {
                mainDoing = "asking the emulator to drop its connections";
                if (!emulator.Command("drop-connections"))
                    Fail("the emulator did not drop its connections when asked");
                ++drops;
            }
            // While the sensor is frozen this thread calls only the emulator: a call of the library may
            // wait for a command that is never answered, and the sensor must thaw on time.
            if (freeze)
                continue;
            mainSince = NowMs();
            mainDoing = "in EventKill during a round";
            kills += f.EventKill(slots.events[mainSource.Below(gentlcalls::Slots::kEvents)].load()) ==
                     GC_ERR_SUCCESS;
        }
        if (freeze) {
            // Commands sent meanwhile are never answered: they time out, or a close ends them.
            mainSince = NowMs();
            mainDoing = "asking the emulator to resume answering";
            if (!emulator.Command("resume-answering"))
                Fail("the emulator did not resume answering when asked");
        }
        // The round ends: every thread between two calls, the library closed, the memory free again.
        // A thread in a wait without end is ended by a kill, or by a close of the library under it.
        pause = true;
        const int64_t pauseStart = NowMs();
        int64_t lastClose = pauseStart;
        for (;;) {
            mainSince = NowMs();
            mainDoing = "waiting for the threads to pause";
            {
                std::unique_lock<std::mutex> lock(roundMutex);
                if (roundChange.wait_for(lock, std::chrono::milliseconds(100),
                                         [&] { return paused.load() == threads; }))
                    break;
            }
            mainDoing = "in EventKill while the threads pause";
            for (auto& event : slots.events)
                kills += f.EventKill(event.load()) == GC_ERR_SUCCESS;
            if (NowMs() - lastClose > 1000) {
                mainSince = NowMs();
                mainDoing = "in GCCloseLib under calls that do not pause";
                const GC_ERROR closed = f.GCCloseLib();
                if (closed != GC_ERR_SUCCESS && closed != GC_ERR_NOT_INITIALIZED)
                    Fail("GCCloseLib under calls in round %" PRIu64 " answered %d", round,
                         static_cast<int>(closed));
                ++racingCloses;
                lastClose = NowMs();
            }
        }
        mainSince = NowMs();
        mainDoing = "in GCCloseLib at the end of a round";
        const GC_ERROR closed = f.GCCloseLib();
        if (closed != GC_ERR_SUCCESS && closed != GC_ERR_NOT_INITIALIZED)
            Fail("GCCloseLib at the end of round %" PRIu64 " answered %d", round, static_cast<int>(closed));
        checkGuards(freeze ? "a round with a frozen sensor" : "a round");
        slots.Clear();
        memory.Reset();
        // The next round starts with the library open; the threads close and open it as they go.
        if (NowMs() - roundStart > 2000 * kSlowdown)
            std::printf("round %" PRIu64 "%s took %" PRId64 " ms\n", round,
                        freeze ? " (sensor frozen)"
                        : drop ? " (connections dropped)"
                               : "",
                        NowMs() - roundStart);
        mainSince = NowMs();
        mainDoing = "in GCInitLib at the start of a round";
        const GC_ERROR opened = f.GCInitLib();
        if (opened != GC_ERR_SUCCESS)
            Fail("GCInitLib after the end of round %" PRIu64 " answered %d", round, static_cast<int>(opened));
        // The second round freezes, and every fourth after it while freezes are wanted; once the time is
        // up, every round until they are done.  The sensor freezes while the threads are paused, with the
        // device open and its remote port at hand, as a consumer has them; each thread's first call of the
        // round is then one that waits for the sensor (see frozenRound).
        freeze = failures == 0 && frozenRounds < freezesWanted && (round % 4 == 0 || NowMs() >= end);
        if (freeze) {
            mainSince = NowMs();
            mainDoing = "opening the device before the sensor freezes";
            OpenDevice(f, targets, slots);
            mainSince = NowMs();
            mainDoing = "asking the emulator to stop answering";
            if (!emulator.Command("stop-answering"))
                Fail("the emulator did not stop answering when asked");
            frozenReceived = emulator.CommandsReceived();
            ++frozenRounds;
            sensorPathsBegun = 0;
            frozenRound = round + 1;
        }
        {
            std::lock_guard<std::mutex> lock(roundMutex);
            ++round;
            pause = false;
        }
        roundChange.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(roundMutex);
        finished = true;
    }
    roundChange.notify_all();
    mainSince = NowMs();
    mainDoing = "joining the calling threads";
    for (auto& w : workers) {
        // A thread may be in a wait without end: kill and close until it has returned.
        while (!testwait::WaitFor([&] { return w->done.load(); }, std::chrono::milliseconds(100))) {
            for (auto& event : slots.events)
                kills += f.EventKill(event.load()) == GC_ERR_SUCCESS;
            f.GCCloseLib();
        }
        w->thread.join();
    }
    mainSince = NowMs();
    mainDoing = "in the final GCCloseLib";
    const GC_ERROR closed = f.GCCloseLib();
    if (closed != GC_ERR_SUCCESS && closed != GC_ERR_NOT_INITIALIZED)
        Fail("the final GCCloseLib answered %d", static_cast<int>(closed));
    checkGuards("the last round");
    slots.Clear();
    memory.Reset();
    const int64_t elapsed = NowMs() - start;

    // Threads and descriptors go back to their counts (the library's threads end as it closes; a
    // sensor's sockets may close a moment later): waited for, within a deadline.
    mainSince = NowMs();
    mainDoing = "waiting for threads and descriptors to go";
    // The watchdog is one thread more than before.
    testwait::WaitFor([&] { return Threads() == threadsBefore + 1 && Descriptors() == descriptorsBefore; });
    std::printf("threads and descriptors settled: %" PRId64 " ms after the run\n", NowMs() - start - elapsed);
    if (Threads() != threadsBefore + 1)
        Fail("threads: %zu before the run, %zu after", threadsBefore, Threads() - 1);
    if (Descriptors() != descriptorsBefore)
        Fail("descriptors: %zu before the run, %zu after", descriptorsBefore, Descriptors());
    // Nothing of the run stays in the library: it opens down to a stream as it did at the start.
    mainSince = NowMs();
    mainDoing = "in the plain sequence after the run";
    const int64_t finalStart = NowMs();
    PlainSequence(f, targets, memory);
    checkGuards("the final sequence");
    std::printf("final sequence: %" PRId64 " ms\n", NowMs() - finalStart);
    watching = false;
    watchdog.join();
    emulator.Stop();

    const uint64_t calls = CallsAnswered(workers);
    gentlcalls::CallDriver::Tally tally;
    std::map<GC_ERROR, uint64_t> answers;
    for (auto& w : workers) {
        tally.infiniteWaits += w->tally.infiniteWaits;
        tally.infiniteWaitsAborted += w->tally.infiniteWaitsAborted;
        tally.largeAnnounced += w->tally.largeAnnounced;
        for (const auto& [code, n] : w->answers)
            answers[code] += n;
    }
    std::printf("gentl_stress: seed %" PRIu64 ", %d threads, %" PRIu64 " calls in %" PRId64 " ms, %" PRIu64
                " rounds, %s\n",
                seed, threads, calls, elapsed, round,
                emulatorProgram != nullptr ? "shipped producer" : producer);
    std::printf("waits without end: %" PRIu64 " (%" PRIu64 " ended by a kill or a close); event kills by the "
                "main thread: %" PRIu64 "; closes under waiting calls: %" PRIu64 "\n",
                tally.infiniteWaits, tally.infiniteWaitsAborted, kills, racingCloses);
    if (emulatorProgram != nullptr)
        std::printf("sensor: scans of %" PRIu64 " bytes, %" PRIu64 " buffers of that size announced; "
                    "connections dropped %" PRIu64 " times; %d rounds without answers\n",
                    emulator.scanBytes, tally.largeAnnounced, drops, frozenRounds);
    for (uint32_t path = 0; path < gentlcalls::CallDriver::kSensorPaths; ++path)
        if (pathTally[path].made.load() != 0)
            std::printf("frozen rounds: %s %" PRIu64 " times, the longest %" PRId64
                        " ms, the last answered %d\n",
                        gentlcalls::CallDriver::Name(gentlcalls::CallDriver::kCalls + path),
                        pathTally[path].made.load(), pathTally[path].longestMs.load(),
                        static_cast<int>(pathTally[path].lastAnswer.load()));
    std::printf("answers:");
    for (const auto& [code, n] : answers)
        std::printf(" %d:%" PRIu64, static_cast<int>(code), n);
    std::printf("\n");
    if (calls < static_cast<uint64_t>(threads))
        Fail("only %" PRIu64 " calls were made", calls);
    return failures == 0 ? 0 : 1;
}

// The shipped producer's log at level Error goes to standard error: the run goes on in a child whose
// standard error this process reads to the end, so that nothing is lost when the child dies.  A line of
// a last guard fails the run; the library's other lines are counted, the call failures among them
// dropped (nearly every call fails by design); anything else (a sanitizer's report, the emulator's
// words) is passed on.  Returns -1 in the child, the run's exit code in this process.
int SuperviseStandardError()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        Fail("cannot make a pipe for the library's log: %s", std::strerror(errno));
        return 1;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        Fail("cannot start the run in a child: %s", std::strerror(errno));
        return 1;
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    close(fds[1]);
    std::vector<std::string> faultLines;
    uint64_t faults = 0;
    uint64_t logLines = 0;
    uint64_t passedOn = 0;
    std::set<std::string> passedLines;
    std::string pending;
    char chunk[65536];
    auto judge = [&](const std::string& line) {
        for (const char* text : kGuardedFaultTexts)
            if (line.find(text) != std::string::npos) {
                if (faultLines.size() < 20)
                    faultLines.push_back(line);
                ++faults;
                return;
            }
        // A line of the library's log: its tag in 12 columns, then its level.
        const bool always = line.size() > 20 && line.compare(12, 8, "*       ") == 0;
        const bool library = always || (line.size() > 20 && line.compare(12, 8, "Error   ") == 0);
        if (library) {
            ++logLines;
            // The notices (connects) and the call failures are many; a few of the other errors are kept.
            if (always || line.rfind("TLErr", 0) == 0 || passedOn >= 50)
                return;
            ++passedOn;
        }
        // The SDK's notices at each connect repeat themselves: each different line once.
        if (!library && !passedLines.insert(line).second)
            return;
        const std::string out = line + "\n";
        [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, out.data(), out.size());
    };
    for (;;) {
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(chunk, static_cast<size_t>(n));
        size_t from = 0;
        for (size_t end; (end = pending.find('\n', from)) != std::string::npos; from = end + 1)
            judge(pending.substr(from, end - from));
        pending.erase(0, from);
    }
    if (!pending.empty())
        judge(pending);
    close(fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    std::printf("the library's log at level Error: %" PRIu64 " lines\n", logLines);
    if (faults != 0) {
        std::printf("FAIL (seed %" PRIu64 "): %" PRIu64 " lines of the last guards in the library's log:\n",
                    seed, faults);
        for (const std::string& line : faultLines)
            std::printf("  %s\n", line.c_str());
        if (code == 0 || code == 77)
            code = 1;
    }
    if (!WIFEXITED(status))
        std::printf("FAIL (seed %" PRIu64 "): the run ended by signal %d\n", seed,
                    WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s PRODUCER [--emulator PROGRAM] [--seed N] [--seconds S] [--threads T] "
                     "[--skip I,J] [--freezes F] [--drop-every R]\n",
                     argv[0]);
        return 2;
    }
    const char* producer = argv[1];
    const char* emulatorProgram = nullptr;
    int seconds = 10;
    int threads = 4;
    seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--emulator")
            emulatorProgram = argv[i + 1];
        else if (option == "--seed")
            seed = std::strtoull(argv[i + 1], nullptr, 0);
        else if (option == "--seconds")
            seconds = std::atoi(argv[i + 1]);
        else if (option == "--threads")
            threads = std::atoi(argv[i + 1]);
        else if (option == "--freezes")
            freezes = std::atoi(argv[i + 1]);
        else if (option == "--drop-every")
            dropEvery = std::atoi(argv[i + 1]);
        else if (option == "--skip")
            for (const char* p = argv[i + 1]; *p != '\0'; p += *p == ',' ? 1 : 0) {
                char* end = nullptr;
                const unsigned long call = std::strtoul(p, &end, 10);
                if (end == p)
                    return 2;
                if (call < gentlcalls::CallDriver::kCalls)
                    skipped[call] = true;
                p = end;
            }
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (threads < 1 || seconds < 1 || freezes < 0 || dropEvery < 0)
        return 2;
    std::printf("gentl_stress: seed %" PRIu64 " (--seed %" PRIu64 " repeats the call sequences)\n", seed,
                seed);
    unsetenv("DEZOZUZORO_LOGGING");
    if (emulatorProgram != nullptr) {
        // The shipped producer tells of its last guards only in its log: level Error, read by this
        // process from the child's standard error.
        // A level asked for above Error stays.
        const char* level = std::getenv("DEZOZUZORO_LOG_LEVEL");
        if (level == nullptr || std::strtol(level, nullptr, 0) < 2)
            setenv("DEZOZUZORO_LOG_LEVEL", "2", 1);
        const int code = SuperviseStandardError();
        if (code >= 0)
            return code;
        // Nothing the producer or the emulator sends may leave the machine.
        if (!EnterLoopbackNamespace())
            return 77;
    } else {
        // Nearly every call fails by design, and the test producer counts what its last guards catch:
        // its log stays off unless asked for.
        setenv("DEZOZUZORO_LOG_LEVEL", "0", 0);
    }
    return Run(producer, emulatorProgram, seconds, threads);
}
