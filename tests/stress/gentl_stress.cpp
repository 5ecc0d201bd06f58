// Several threads of one consumer drive random sequences of the exported GenTL functions on shared
// handles, the way an application with a UI thread, acquisition threads and a user who closes things
// may: opens, closes, list updates, register reads and writes, announcements, queue, flush, revoke,
// start, stop, event waits and kills, GCCloseLib and GCInitLib.  Any call may answer any GenTL code; the
// process must never abort, hang or leak (threads and descriptors back to their start counts, the
// library as fresh as before), nor draw a sanitizer report.
//
// usage: gentl_stress PRODUCER [--emulator PROGRAM] [--seed N] [--seconds S] [--threads T] [--skip I,J]
//   PRODUCER    the .cti to load, as a consumer loads it (dlopen)
//   --emulator  the sensor-emulator program: the producer is the shipped one, and the program runs in a
//               network namespace of its own with only loopback up, the emulated sensor on 127.0.0.2
//   --seed      the seed of the call sequences (default: from the clock; always printed)
//   --seconds   how long to run (default 10)
//   --threads   calling threads (default 4)
//   --skip      calls left out (their numbers in the call table, comma-separated), to narrow a fault down
// Each thread's sequence of calls and arguments follows from the seed and the thread's number; how the
// threads interleave is the machine's.  A watchdog fails the run loudly, with the seed, when a call does
// not return within a generous deadline.  Exit 0: passed; 1: a check failed; 2: bad usage; 3: a hang;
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

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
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
// No single call of a passing run comes near this; a call that takes it is a hang.
constexpr auto kHangAfter = std::chrono::seconds(60 * kSlowdown);
// A round ends with the library closed, so that the memory of its announcements can be used again.
constexpr auto kRound = std::chrono::milliseconds(400);

int failures = 0;
uint64_t seed = 0;
bool skipped[gentlcalls::CallDriver::kCalls] = {};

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
size_t Threads()
{
    return CountEntries("/proc/self/task");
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

    bool Start(const char* program)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        const char* argv[] = {program,  "--address", "127.0.0.2", "--stdin-commands", "--probe-port", "0",
                              "--rate", "200",       "--serial",  "STRESS01",         nullptr};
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
        // Its first line says it listens.
        std::string line;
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
                break;
            line += c;
        }
        return line.rfind("sensor-emulator: serial", 0) == 0;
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
    std::thread thread;
};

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
                payload > memory.BlockSize()) {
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
        uint8_t* block = memory.Take();
        if (block != nullptr &&
            expect(f.DSAnnounceBuffer(ds, block, memory.BlockSize(), nullptr, &buffer), "announce")) {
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

    gentlcalls::Targets targets;
    Emulator emulator;
    size_t blockSize = 4096;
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
        blockSize = 128 << 10; // a 64 x 64 scan's container and room to spare
    } else {
        // The ids under which the test producer lists its one interface and device.
        targets.interfaceId = "DEZOZUZORO_ITF_IF0";
        targets.deviceId = "DEZOZUZORO_DEV_DEV0";
    }
    gentlcalls::Memory memory(256, blockSize);
    gentlcalls::Slots slots;

    const int64_t loaded = NowMs();
    if (!PlainSequence(f, targets, memory)) {
        emulator.Stop();
        return 1;
    }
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
    std::thread watchdog([&] {
        while (watching.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const int64_t now = NowMs();
            const int64_t limit = std::chrono::duration_cast<std::chrono::milliseconds>(kHangAfter).count();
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

    if (f.GCInitLib() != GC_ERR_SUCCESS)
        Fail("GCInitLib before the first round failed");
    const int64_t start = NowMs();
    for (int i = 0; i < threads; ++i) {
        Worker& w = *workers[static_cast<size_t>(i)];
        w.thread = std::thread([&, i] {
            gentlcalls::SeededSource source(seed * 1000003u + static_cast<uint64_t>(i));
            gentlcalls::CallDriver driver(f, slots, memory, targets);
            while (!finished.load()) {
                if (pause.load()) {
                    std::unique_lock<std::mutex> lock(roundMutex);
                    ++paused;
                    roundChange.notify_all();
                    roundChange.wait(lock, [&] { return !pause.load() || finished.load(); });
                    --paused;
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
        });
    }

    const int64_t end = start + static_cast<int64_t>(seconds) * 1000;
    while (NowMs() < end && failures == 0) {
        mainSince = NowMs();
        mainDoing = "waiting for the round to end";
        std::this_thread::sleep_for(kRound);
        // The round ends: every thread between two calls, the library closed, the memory free again.
        {
            std::unique_lock<std::mutex> lock(roundMutex);
            pause = true;
            mainSince = NowMs();
            mainDoing = "waiting for the threads to pause";
            roundChange.wait(lock, [&] { return paused.load() == threads; });
        }
        mainSince = NowMs();
        mainDoing = "in GCCloseLib at the end of a round";
        const GC_ERROR closed = f.GCCloseLib();
        if (closed != GC_ERR_SUCCESS && closed != GC_ERR_NOT_INITIALIZED)
            Fail("GCCloseLib at the end of round %" PRIu64 " answered %d", round, static_cast<int>(closed));
        slots.Clear();
        memory.Reset();
        // The next round starts with the library open; the threads close and open it as they go.
        mainSince = NowMs();
        mainDoing = "in GCInitLib at the start of a round";
        const GC_ERROR opened = f.GCInitLib();
        if (opened != GC_ERR_SUCCESS)
            Fail("GCInitLib after the end of round %" PRIu64 " answered %d", round, static_cast<int>(opened));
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
    for (auto& w : workers)
        w->thread.join();
    mainSince = NowMs();
    mainDoing = "in the final GCCloseLib";
    const GC_ERROR closed = f.GCCloseLib();
    if (closed != GC_ERR_SUCCESS && closed != GC_ERR_NOT_INITIALIZED)
        Fail("the final GCCloseLib answered %d", static_cast<int>(closed));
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
    std::printf("final sequence: %" PRId64 " ms\n", NowMs() - finalStart);
    watching = false;
    watchdog.join();
    emulator.Stop();

    uint64_t calls = 0;
    std::map<GC_ERROR, uint64_t> answers;
    for (auto& w : workers) {
        calls += w->calls;
        for (const auto& [code, n] : w->answers)
            answers[code] += n;
    }
    std::printf("gentl_stress: seed %" PRIu64 ", %d threads, %" PRIu64 " calls in %" PRId64 " ms, %" PRIu64
                " rounds, %s\n",
                seed, threads, calls, elapsed, round,
                emulatorProgram != nullptr ? "shipped producer" : producer);
    std::printf("answers:");
    for (const auto& [code, n] : answers)
        std::printf(" %d:%" PRIu64, static_cast<int>(code), n);
    std::printf("\n");
    if (calls < static_cast<uint64_t>(threads))
        Fail("only %" PRIu64 " calls were made", calls);
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s PRODUCER [--emulator PROGRAM] [--seed N] [--seconds S] [--threads T]\n",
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
    if (threads < 1 || seconds < 1)
        return 2;
    std::printf("gentl_stress: seed %" PRIu64 " (--seed %" PRIu64 " repeats the call sequences)\n", seed,
                seed);
    // Nothing the producer or the emulator sends may leave the machine.
    if (emulatorProgram != nullptr && !EnterLoopbackNamespace())
        return 77;
    // Nearly every call fails by design: the producer's log stays off unless asked for.
    setenv("DEZOZUZORO_LOG_LEVEL", "0", 0);
    unsetenv("DEZOZUZORO_LOGGING");
    return Run(producer, emulatorProgram, seconds, threads);
}
