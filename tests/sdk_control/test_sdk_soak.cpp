// ctest-labels: tsan
// A long run of the whole SDK against the emulator: scans with the point-cloud steps on and off,
// connect and disconnect cycles in between.  The sensor sends a scan only while fewer than a handful
// are on their way to the caller, so no frame is lost however slowly the machine lets the caller run,
// and after each cycle the process holds as many file descriptors and threads as before (leaks are the
// address sanitizer's part).  ORT_SOAK_SCANS sets the number of scans (20000 for the full run; a short run by
// default).
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/control/OrtivaneSDK.h"
#include "sdk/stream/ContainerReserve.h"
#include "sdk/stream/FrameRegistry.h"
#include "tests/sdk_control/SdkTestEnvironment.h"

namespace {

using namespace std::chrono_literals;

// Under the thread sanitizer the steps' parallel loops cost seconds per scan: cycles with the steps on
// then take only a few scans.
// It also slows the whole pipeline several times, so the sensor streams slower there.
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kFilteredScansCap = 3;
constexpr double kScanRate = 100.0;
constexpr uint64_t kDefaultScans = 300;
#elif defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kFilteredScansCap = UINT64_MAX;
constexpr double kScanRate = 500.0;
constexpr uint64_t kDefaultScans = 1200;
#else
constexpr uint64_t kFilteredScansCap = UINT64_MAX;
constexpr double kScanRate = 1000.0;
constexpr uint64_t kDefaultScans = 1200;
#endif

size_t entriesIn(const char* folder)
{
    size_t count = 0;
    if (DIR* dir = opendir(folder)) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
    }
    return count;
}

// Scans the sensor may send ahead of the caller: far fewer than the input queue holds.
constexpr uint64_t kScansAhead = 6;

struct Delivery {
    emu::SensorEmulator* sensor = nullptr;
    std::mutex mutex;
    std::vector<uint64_t> ids;
    std::atomic<uint64_t> count{0};
    std::atomic<int> failures{0};

    static void OnFrame(FrameHandle_t* frame, void* user)
    {
        auto* self = static_cast<Delivery*>(user);
        uint64_t id = 0, size = 0;
        if (Ortivane_FrameGetID(frame, &id) != 0 || Ortivane_FrameGetDataSizeBytes(frame, &size) != 0 ||
            size == 0)
            self->failures.fetch_add(1);
        if (Ortivane_ReleaseFrame(frame) != 0)
            self->failures.fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->ids.push_back(id);
        }
        // One more scan may go once this one has reached the caller.
        self->sensor->setScanLimit(self->count.fetch_add(1) + 1 + kScansAhead);
    }
};

uint64_t soakScans()
{
    const char* text = std::getenv("ORT_SOAK_SCANS");
    const long value = text != nullptr ? std::atol(text) : 0;
    return value > 0 ? static_cast<uint64_t>(value) : kDefaultScans;
}

// One connection: `scans` scans by callback, filters as asked; returns the ids in delivery order.
std::vector<uint64_t> acquire(emu::SensorEmulator& emulator, const std::string& address, uint64_t scans,
                              bool filters)
{
    if (filters)
        scans = std::min(scans, kFilteredScansCap);
    SensorHandle_t* sensor = Ortivane_Connect(address.c_str(), 3000);
    EXPECT_NE(sensor, nullptr);
    if (sensor == nullptr)
        return {};
    EXPECT_EQ(Ortivane_WriteData(sensor, "InputQueueSize=20"), 0);
    const char* onOff = filters ? "=1" : "=0";
    for (const char* step : {"SmoothingFilter", "OutlierFilter"})
        EXPECT_EQ(Ortivane_WriteData(sensor, (std::string(step) + onOff).c_str()), 0) << step;
    Delivery delivery;
    delivery.sensor = &emulator;
    emulator.setScanLimit(kScansAhead);
    EXPECT_EQ(Ortivane_RegisterFrameCallback(sensor, &Delivery::OnFrame, &delivery), 0);
    EXPECT_EQ(Ortivane_WriteData(sensor, "SetAcquisitionStart"), 0);
    const bool done = sdktest::eventually([&] { return delivery.count >= scans; }, 60s);
    EXPECT_TRUE(done) << delivery.count << " of " << scans;
    EXPECT_EQ(Ortivane_WriteData(sensor, "SetAcquisitionStop"), 0);
    EXPECT_EQ(Ortivane_UnregisterFrameCallback(sensor), 0);
    char lost[64] = {};
    EXPECT_EQ(Ortivane_ReadData(sensor, "LostFramesTotal", lost, sizeof(lost)), 0);
    EXPECT_STREQ(lost, "0") << "frames lost with no more than " << kScansAhead << " on their way";
    EXPECT_EQ(Ortivane_Disconnect(sensor), 0);
    EXPECT_EQ(delivery.failures, 0);
    std::lock_guard<std::mutex> lock(delivery.mutex);
    return delivery.ids;
}

TEST(SdkSoak, ScansWithFiltersOnAndOffAcrossConnectCycles)
{
    // The containers of an ended connection are not kept for the next, and no thread frees them later:
    // the threads counted after each cycle are the connections' alone.
    struct NoReserve {
        NoReserve() { ContainerReserve::Shared()->SetHold(0ms); }
        ~NoReserve() { ContainerReserve::Shared()->SetHold(ContainerReserve::kHold); }
    } const noReserve;
    sdktest::privateAppData();
    const std::string address = emu::uniqueLoopbackAddress();
    auto emulator = sdktest::startEmulator(address, kScanRate);

    // A first cycle starts whatever stays for the process (thread pools of the steps).
    acquire(*emulator, address, 50, true);
    acquire(*emulator, address, 50, false);
    // The in-process emulator closes its ends of a connection once it sees the client leave: until then
    // they would count as descriptors of the start.
    const auto emulatorLetGo = [&] {
        return !emulator->controlClientConnected() && !emulator->streamClientConnected();
    };
    ASSERT_TRUE(sdktest::eventually(emulatorLetGo, 30s)) << "the emulator kept a connection of the client";
    const size_t fds = entriesIn("/proc/self/fd");
    const size_t threads = entriesIn("/proc/self/task");

    const uint64_t total = soakScans();
    const uint64_t perCycle = std::max<uint64_t>(total / 10, 100);
    uint64_t delivered = 0;
    for (int cycle = 0; delivered < total; ++cycle) {
        const bool filters = cycle % 2 == 1;
        const std::vector<uint64_t> ids = acquire(*emulator, address, perCycle, filters);
        ASSERT_GE(ids.size(), filters ? std::min(perCycle, kFilteredScansCap) : perCycle)
            << "cycle " << cycle;
        delivered += ids.size();
        // The sensor paced by the caller: every scan arrives, in order, the steps on or off.
        for (size_t i = 1; i < ids.size(); ++i)
            ASSERT_EQ(ids[i], ids[i - 1] + 1) << "cycle " << cycle << " position " << i;
        EXPECT_EQ(FrameRegistry::Instance().Count(), 0u);
        EXPECT_TRUE(
            sdktest::eventually([&] { return emulatorLetGo() && entriesIn("/proc/self/fd") == fds; }, 30s))
            << "cycle " << cycle << ": " << entriesIn("/proc/self/fd") << " descriptors, " << fds
            << " at the start";
        EXPECT_TRUE(sdktest::eventually([&] { return entriesIn("/proc/self/task") == threads; }, 30s))
            << "cycle " << cycle << ": " << entriesIn("/proc/self/task") << " threads, " << threads
            << " at the start";
    }
    emulator->stop();
}

} // namespace
