// ctest-labels: tsan
// The SDK's C interface end to end against an emulated sensor on loopback: connecting (and failing to),
// shared handles, disconnect from any holder, text access, the status bit, acquisition starts that open
// a new epoch, polling with its time-out and the limit of held frames, frame callbacks (registration,
// replacement, removal, release from inside) and frames that outlive their sensor.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/control/KvorControlModule.h"
#include "sdk/control/OrtivaneInternal.h"
#include "sdk/control/OrtivaneSDK.h"
#include "sdk/stream/FrameRegistry.h"
#include "tests/sdk_control/SdkTestEnvironment.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int32_t kApiConnectTimeoutMs = 3000;

std::string readText(SensorHandle_t* sensor, const char* name)
{
    char buffer[256] = {};
    const int32_t rc = Ortivane_ReadData(sensor, name, buffer, sizeof(buffer));
    return rc == 0 ? std::string(buffer) : "error " + std::to_string(rc);
}

// The highest scan id the log shows entering the pipeline (0 when none).
uint64_t lastPushed(const LogCapture& log)
{
    uint64_t last = 0;
    for (const std::string& line : log.Lines("] - pushed to pipeline")) {
        const size_t open = line.find("Frame[");
        if (open != std::string::npos)
            last = std::max<uint64_t>(last, std::strtoull(line.c_str() + open + 6, nullptr, 10));
    }
    return last;
}

class SdkApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        sdktest::privateAppData();
        address = emu::uniqueLoopbackAddress();
        emulator = sdktest::startEmulator(address, 400.0);
    }
    void TearDown() override
    {
        if (sensor != nullptr)
            Ortivane_Disconnect(sensor);
        for (FrameHandle_t* frame : held)
            Ortivane_ReleaseFrame(frame);
        emulator->stop();
    }

    SensorHandle_t* Connect()
    {
        sensor = Ortivane_Connect(address.c_str(), kApiConnectTimeoutMs);
        return sensor;
    }

    // Starts the emulator's acquisition through the SDK.
    void StartAcquisition() { ASSERT_EQ(Ortivane_WriteData(sensor, "SetAcquisitionStart"), 0); }

    FrameHandle_t* Poll(int32_t timeoutMs = static_cast<int32_t>(testwait::kDeadline.count()))
    {
        FrameHandle_t* frame = nullptr;
        if (Ortivane_GetFrame(sensor, &frame, timeoutMs) != 0)
            return nullptr;
        held.push_back(frame);
        return frame;
    }

    void Release(FrameHandle_t* frame)
    {
        ASSERT_EQ(Ortivane_ReleaseFrame(frame), 0);
        std::erase(held, frame);
    }

    static uint64_t IdOf(FrameHandle_t* frame)
    {
        uint64_t id = 0;
        EXPECT_EQ(Ortivane_FrameGetID(frame, &id), 0);
        return id;
    }

    std::string address;
    std::unique_ptr<emu::SensorEmulator> emulator;
    SensorHandle_t* sensor = nullptr;
    std::vector<FrameHandle_t*> held;
};

// ---- connecting

TEST_F(SdkApi, ConnectFailsWithNullAfterTheTimeOut)
{
    LogCapture log("sdkapi_connect");
    EXPECT_EQ(Ortivane_Connect(nullptr, 100), nullptr);

    // Nothing listens there.
    const std::string nobody = emu::uniqueLoopbackAddress();
    auto started = Clock::now();
    EXPECT_EQ(Ortivane_Connect(nobody.c_str(), 300), nullptr);
    auto waited = Clock::now() - started;
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 2500ms);
    EXPECT_TRUE(log.Contains("[INFO]: Could not connect"));

    // Offline mode opens nothing and waits its time out.
    started = Clock::now();
    EXPECT_EQ(Ortivane_Connect("OfflineMode", 100), nullptr);
    EXPECT_GE(Clock::now() - started, 100ms);

    // A time-out of 0 fails even with a sensor there, and a negative one too.
    EXPECT_EQ(Ortivane_Connect(address.c_str(), 0), nullptr);
    EXPECT_EQ(Ortivane_Connect(address.c_str(), -5), nullptr);

    // The sensor is still usable afterwards.
    ASSERT_NE(Connect(), nullptr);
}

TEST_F(SdkApi, ConnectLeavesTheHostsStandardOutputToItAndTellsOnStandardError)
{
    // The host may be writing its data to standard output (a dump redirected into a file): the
    // connect's logging set-up must tell whoever watches on standard error instead.  Both are captured
    // at their file descriptors, so any writer in the process counts.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Connect();
    const std::string told = testing::internal::GetCapturedStderr();
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_NE(sensor, nullptr);
    EXPECT_EQ(printed, "");
    const std::string folder = sdktest::privateAppData();
    EXPECT_NE(told.find("Read path for logging: " + folder + "\n"), std::string::npos) << told;
    EXPECT_NE(told.find(folder + "/zentrov/ortivanesdk\n"), std::string::npos) << told;
}

TEST_F(SdkApi, HandlesAreSharedAndDisconnectInvalidatesThemForEveryHolder)
{
    ASSERT_NE(Connect(), nullptr);
    uint32_t status = 0;
    ASSERT_EQ(Ortivane_GetSensorStatus(sensor, &status), 0);
    EXPECT_EQ(status, 1u);
    ASSERT_TRUE(emulator->waitForCommand("GetXmlDescriptor", testwait::kDeadline));
    ASSERT_TRUE(emulator->waitForCommand("SetGenDCDataStream", testwait::kDeadline));

    // The same address text while connected: the same handle, and nothing sent to the sensor.
    emulator->clearCommands();
    SensorHandle_t* second = Ortivane_Connect(address.c_str(), kApiConnectTimeoutMs);
    EXPECT_EQ(second, sensor);
    // Commands go out in order: a command of the connect would come before this one.
    ASSERT_EQ(Ortivane_WriteData(sensor, "SetAcquisitionStop"), 0);
    ASSERT_TRUE(emulator->waitForCommand("SetAcquisitionStop", testwait::kDeadline));
    EXPECT_EQ(emulator->commands(), std::vector<std::string>{"SetAcquisitionStop"});

    // Disconnect through the second holder closes it for both.
    EXPECT_EQ(Ortivane_Disconnect(second), 0);
    EXPECT_EQ(Ortivane_Disconnect(sensor), -1);
    EXPECT_TRUE(sdktest::eventually([&] { return !emulator->controlClientConnected(); }, 2s));

    char buffer[64];
    FrameHandle_t* frame = nullptr;
    status = 7;
    EXPECT_EQ(Ortivane_GetSensorStatus(sensor, &status), -1);
    EXPECT_EQ(status, 7u);
    EXPECT_EQ(Ortivane_WriteData(sensor, "OutputQueueSize=3"), -1);
    EXPECT_EQ(Ortivane_ReadData(sensor, "OutputQueueSize", buffer, sizeof(buffer)), -1);
    EXPECT_EQ(Ortivane_GetFrame(sensor, &frame, 0), -1);
    EXPECT_EQ(Ortivane_RegisterFrameCallback(
                  sensor, [](FrameHandle_t*, void*) {}, nullptr),
              -1);
    EXPECT_EQ(Ortivane_UnregisterFrameCallback(sensor), -1);
    // A list word does not look the handle up.
    EXPECT_EQ(Ortivane_ReadData(sensor, "GetIPList", buffer, sizeof(buffer)), 0);
    sensor = nullptr;
}

TEST_F(SdkApi, StatusBitFollowsTheConnectionAndAReconnectKeepsTheHandle)
{
    ASSERT_NE(Connect(), nullptr);
    emulator->dropControlConnection();
    uint32_t status = 1;
    EXPECT_TRUE(sdktest::eventually(
        [&] { return Ortivane_GetSensorStatus(sensor, &status) == 0 && status == 0; }, 3s));
    EXPECT_EQ(status, 0u);

    // The handle still answers; connecting again with the same text brings the same sensor back, with
    // the descriptor fetched again.
    emulator->clearCommands();
    SensorHandle_t* again = Ortivane_Connect(address.c_str(), kApiConnectTimeoutMs);
    EXPECT_EQ(again, sensor);
    EXPECT_TRUE(emulator->waitForCommand("GetXmlDescriptor", testwait::kDeadline));
    ASSERT_EQ(Ortivane_GetSensorStatus(sensor, &status), 0);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(readText(sensor, "GetWidth"), "64");
}

// ---- text

TEST_F(SdkApi, TextAccessThroughTheCFunctions)
{
    ASSERT_NE(Connect(), nullptr);
    // SDK settings answer inside the SDK, with or without their prefix.
    EXPECT_EQ(Ortivane_WriteData(sensor, "SetOutputQueueSize=3"), 0);
    EXPECT_EQ(readText(sensor, "OutputQueueSize"), "3");
    EXPECT_EQ(readText(sensor, "GetOutputQueueSize"), "3");
    // Device settings and commands go to the sensor.
    EXPECT_EQ(readText(sensor, "GetWidth"), "64");
    EXPECT_EQ(Ortivane_WriteData(sensor, "SetAcquisitionFrameRate=250.000000"), 0);
    EXPECT_TRUE(emulator->waitForCommand("SetAcquisitionFrameRate", testwait::kDeadline));
    EXPECT_EQ(emulator->featureValue("AcquisitionFrameRate").value_or("").substr(0, 3), "250");

    // Arguments.
    char small[2];
    EXPECT_EQ(Ortivane_WriteData(sensor, nullptr), -101);
    EXPECT_EQ(Ortivane_ReadData(sensor, nullptr, small, 2), -101);
    EXPECT_EQ(Ortivane_ReadData(sensor, "GetWidth", nullptr, 2), -101);
    EXPECT_EQ(Ortivane_ReadData(sensor, "GetWidth", small, 2), -104);
    // No sensor: no setting has the name.
    EXPECT_EQ(Ortivane_WriteData(nullptr, "OutputQueueSize=3"), -105);
    EXPECT_EQ(Ortivane_ReadData(nullptr, "OutputQueueSize", small, 2), -105);
    EXPECT_EQ(Ortivane_ReadData(nullptr, "getiplist", small, 2), -105);

    char version[6];
    EXPECT_EQ(Ortivane_GetVersion(version, 5), -104);
    EXPECT_EQ(Ortivane_GetVersion(nullptr, 0), -101);
    ASSERT_EQ(Ortivane_GetVersion(version, 6), 0);
    EXPECT_STREQ(version, "1.0.0");

    // The write-only action settings refuse a read.
    EXPECT_EQ(readText(sensor, "AcquisitionStart"), "error -107");
    EXPECT_EQ(readText(sensor, "SaveLastGenDCContainer"), "error -107");
}

TEST_F(SdkApi, ReadsAfterALateReplyGetTheSensorsCurrentAnswers)
{
    // A command waits 3 s for its reply here, in place of 10: the test needs only the time-out.
    KvorControlModule::Timeouts shortWaits;
    shortWaits.commandMs = 3000;
    const KvorControlModule::Timeouts fixedWaits = KvorControlModule::SetSensorTimeouts(shortWaits);
    SensorHandle_t* const connected = Connect();
    KvorControlModule::SetSensorTimeouts(fixedWaits);
    ASSERT_NE(connected, nullptr);
    LogCapture log("sdkapi_late");
    ASSERT_EQ(Ortivane_WriteData(sensor, "SetGain=7"), 0);
    // The sensor answers one read only after the SDK has given up on it (and while its reply is still
    // owed, as long again), and the commands behind it after that, in order, as a sensor that answers
    // one command at a time.
    emu::ReplyOverride slow;
    slow.delay = 4s;
    slow.holdLaterReplies = true;
    slow.times = 1;
    emulator->setReplyOverride("GetGain", slow);
    EXPECT_EQ(readText(sensor, "GetGain"), "error -3");

    // Meanwhile the sensor's value changes; its late reply still says 7.
    emu::Feature gain = *emulator->features().find("Gain");
    gain.value = "8";
    emulator->setFeature(gain);
    EXPECT_EQ(readText(sensor, "GetGain"), "8");
    EXPECT_TRUE(log.Contains("[INFO]: Late response to timed out command GetGain discarded"));
    ASSERT_EQ(Ortivane_WriteData(sensor, "SetGain=9"), 0);
    EXPECT_EQ(readText(sensor, "GetGain"), "9");
}

TEST_F(SdkApi, SaveLastContainerWritesTheLastDeliveredScan)
{
    ASSERT_NE(Connect(), nullptr);
    const std::string path = sdktest::privateAppData() + "/last_" + address + ".gendc";
    std::remove(path.c_str());
    EXPECT_EQ(Ortivane_WriteData(sensor, "SaveLastGenDCContainer=7"), -103);
    // Nothing delivered yet: no file is made.
    EXPECT_EQ(Ortivane_WriteData(sensor, ("SaveLastGenDCContainer=" + path).c_str()), -202);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(Ortivane_WriteData(sensor, "SaveLastGenDCContainer=/nonexistent_folder_ort/x.gendc"), -202);

    StartAcquisition();
    FrameHandle_t* frame = Poll();
    ASSERT_NE(frame, nullptr);
    uint64_t size = 0;
    ASSERT_EQ(Ortivane_FrameGetDataSizeBytes(frame, &size), 0);
    std::vector<uint8_t> raw(size);
    ASSERT_EQ(Ortivane_FrameGetRawData(frame, raw.data(), static_cast<uint32_t>(size)), 0);
    ASSERT_EQ(Ortivane_WriteData(sensor, ("SaveLastGenDCContainer=" + path).c_str()), 0);
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(saved, raw);
    EXPECT_EQ(Ortivane_WriteData(sensor, "SaveLastGenDCContainer=/nonexistent_folder_ort/x.gendc"), -403);
}

// ---- frames by polling

TEST_F(SdkApi, GetFrameWaitsUpToItsTimeOutAndStopsAtTheUserFrameLimit)
{
    LogCapture log("sdkapi_poll");
    ASSERT_NE(Connect(), nullptr);
    FrameHandle_t* frame = nullptr;
    EXPECT_EQ(Ortivane_GetFrame(sensor, nullptr, 0), -101);
    EXPECT_TRUE(log.Contains("Could not get Frame. Frame pointer is nullptr."));

    // Nothing streams before the acquisition starts.
    auto started = Clock::now();
    EXPECT_EQ(Ortivane_GetFrame(sensor, &frame, 0), -202);
    EXPECT_LT(Clock::now() - started, 50ms);
    started = Clock::now();
    EXPECT_EQ(Ortivane_GetFrame(sensor, &frame, 300), -202);
    EXPECT_GE(Clock::now() - started, 290ms);
    EXPECT_TRUE(log.Contains("Could not get Frame. Error: -202"));

    StartAcquisition();
    uint64_t previous = 0;
    for (size_t i = 0; i < FrameRegistry::kUserFrameLimit; ++i) {
        FrameHandle_t* f = Poll();
        ASSERT_NE(f, nullptr) << i;
        const uint64_t id = IdOf(f);
        EXPECT_GT(id, previous);
        previous = id;
    }
    EXPECT_TRUE(log.Contains("Frame [" + std::to_string(previous) + "] returned"));
    started = Clock::now();
    EXPECT_EQ(Ortivane_GetFrame(sensor, &frame, 2000), -304);
    EXPECT_LT(Clock::now() - started, 100ms) << "the limit answers at once";
    EXPECT_TRUE(log.Contains("Maximum number of user frames exceeded"));

    Release(held.front());
    FrameHandle_t* next = Poll();
    ASSERT_NE(next, nullptr);
    EXPECT_GT(IdOf(next), previous);
}

// ---- frames by callback

struct CallbackRecord {
    std::atomic<int> calls{0};
    std::atomic<bool> releaseInside{true};
    std::mutex mutex;
    std::vector<FrameHandle_t*> kept;

    static void OnFrame(FrameHandle_t* frame, void* user)
    {
        auto* self = static_cast<CallbackRecord*>(user);
        uint64_t id = 0;
        if (Ortivane_FrameGetID(frame, &id) != 0)
            return;
        if (self->releaseInside) {
            Ortivane_ReleaseFrame(frame);
        } else {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->kept.push_back(frame);
        }
        self->calls.fetch_add(1);
    }
};

TEST_F(SdkApi, DisconnectWakesAPollWaitingOnTheSensorWhichAnswersAsAfterIt)
{
    LogCapture log("sdkapi_poll_disconnect");
    SensorHandle_t* const gone = Connect();
    ASSERT_NE(gone, nullptr);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    int32_t result = 0;
    std::thread poller([&] {
        tid = testwait::ThreadId();
        FrameHandle_t* frame = nullptr;
        // Longer than any wait of the test: only the disconnect ends it in time.
        result = Ortivane_GetFrame(gone, &frame, static_cast<int32_t>(2 * testwait::kDeadline.count()));
        done = true;
    });
    EXPECT_WAIT_FOR(done.load() || testwait::ThreadSleeps(tid.load()), "the poll to wait");
    EXPECT_FALSE(done.load());
    sensor = nullptr;
    EXPECT_EQ(Ortivane_Disconnect(gone), 0);
    EXPECT_WAIT_FOR(done.load(), "the disconnect to wake the poll");
    poller.join();
    FrameHandle_t* frame = nullptr;
    EXPECT_EQ(result, Ortivane_GetFrame(gone, &frame, 0));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(log.Lines("Could not get Frame. Invalid Sensor Handle.").size(), 2u);
}

TEST_F(SdkApi, FailingPendingCommandsEndsAReadWaitingForAFrozenSensor)
{
    // Far longer than any wait of the test: only the call ends the read in time.
    KvorControlModule::Timeouts longWaits;
    longWaits.commandMs = static_cast<uint32_t>(4 * testwait::kDeadline.count());
    const KvorControlModule::Timeouts fixedWaits = KvorControlModule::SetSensorTimeouts(longWaits);
    SensorHandle_t* const connected = Connect();
    KvorControlModule::SetSensorTimeouts(fixedWaits);
    ASSERT_NE(connected, nullptr);
    emu::ReplyOverride silent;
    silent.noReply = true;
    emulator->setReplyOverride("GetGain", silent);
    std::atomic<bool> done{false};
    std::string answer;
    std::thread reader([&] {
        answer = readText(sensor, "GetGain");
        done = true;
    });
    EXPECT_TRUE(emulator->waitForCommand("GetGain", testwait::kDeadline, 1));
    // The read holds the sensor's lock all along; this call does not wait for it.
    EXPECT_EQ(ortivane_internal::FailPendingCommands(sensor), 0);
    EXPECT_WAIT_FOR(done.load(), "the read to end");
    reader.join();
    EXPECT_EQ(answer, "error -201");
    // The cancel holds: a command that comes after it fails at once, unsent, until the cancel is lifted.
    emulator->clearReplyOverrides();
    emulator->clearCommands();
    EXPECT_EQ(Ortivane_WriteData(sensor, "SetGain=3"), -201);
    EXPECT_TRUE(emulator->commands().empty());
    EXPECT_EQ(ortivane_internal::ResumeCommands(sensor), 0);
    EXPECT_EQ(Ortivane_WriteData(sensor, "SetGain=3"), 0);
    // An unknown handle is refused.
    EXPECT_EQ(ortivane_internal::FailPendingCommands(nullptr), -1);
    EXPECT_EQ(ortivane_internal::ResumeCommands(nullptr), -1);
}

TEST_F(SdkApi, CallbacksAreRegisteredReplacedAndRemoved)
{
    LogCapture log("sdkapi_callback");
    ASSERT_NE(Connect(), nullptr);
    EXPECT_EQ(Ortivane_RegisterFrameCallback(sensor, nullptr, nullptr), -101);
    EXPECT_TRUE(log.Contains("Could not register Callback. Callback function pointer is nullptr."));
    EXPECT_EQ(Ortivane_UnregisterFrameCallback(sensor), 0) << "without a callback";

    // Waits until a scan sent after this call has been through the whole pipeline: a later scan
    // entered it (the pipeline takes one scan at a time; a scan may be dropped on the way).
    auto scansPassed = [&] {
        const uint64_t after = emulator->nextContainerId() + 1;
        return sdktest::eventually([&] { return lastPushed(log) > after; }, 5s);
    };
    CallbackRecord first, second;
    ASSERT_EQ(Ortivane_RegisterFrameCallback(sensor, &CallbackRecord::OnFrame, &first), 0);
    EXPECT_TRUE(log.Contains("Frame Callback registered."));
    StartAcquisition();
    ASSERT_TRUE(sdktest::eventually([&] { return first.calls >= 20; }, 5s));
    // A delivery may be running (its frame counts until the callback releases it); none is kept.
    EXPECT_WAIT_FOR(FrameRegistry::Instance().Count() == 0u, "every frame released inside the callback");

    // Replacement: once the call returns, the first callback is never called again.
    ASSERT_EQ(Ortivane_RegisterFrameCallback(sensor, &CallbackRecord::OnFrame, &second), 0);
    const int firstCalls = first.calls;
    ASSERT_TRUE(sdktest::eventually([&] { return second.calls >= 10; }, 5s));
    EXPECT_EQ(first.calls, firstCalls);

    // While frames are held up to the limit, scans pass without calls; a release lets them through.
    second.releaseInside = false;
    ASSERT_TRUE(sdktest::eventually(
        [&] { return FrameRegistry::Instance().Count() >= FrameRegistry::kUserFrameLimit; }, 5s));
    ASSERT_TRUE(scansPassed());
    const int atLimit = second.calls;
    ASSERT_TRUE(scansPassed());
    EXPECT_EQ(second.calls, atLimit);
    EXPECT_EQ(FrameRegistry::Instance().Count(), FrameRegistry::kUserFrameLimit);
    {
        std::lock_guard<std::mutex> lock(second.mutex);
        ASSERT_EQ(Ortivane_ReleaseFrame(second.kept.front()), 0);
        second.kept.erase(second.kept.begin());
    }
    ASSERT_TRUE(sdktest::eventually([&] { return second.calls > atLimit; }, 2s));

    // Removal: no call after it returns, and polling works again.
    ASSERT_EQ(Ortivane_UnregisterFrameCallback(sensor), 0);
    EXPECT_TRUE(log.Contains("Frame Callback unregistered."));
    const int secondCalls = second.calls;
    {
        std::lock_guard<std::mutex> lock(second.mutex);
        for (FrameHandle_t* f : second.kept)
            ASSERT_EQ(Ortivane_ReleaseFrame(f), 0);
        second.kept.clear();
    }
    ASSERT_NE(Poll(), nullptr);
    ASSERT_TRUE(scansPassed());
    EXPECT_EQ(second.calls, secondCalls);
}

// What a frame callback was handed is what "SaveLastGenDCContainer" saves, as for a polled frame.
TEST_F(SdkApi, SaveLastContainerWritesTheLastScanCalledBack)
{
    ASSERT_NE(Connect(), nullptr);
    CallbackRecord record;
    record.releaseInside = false;
    ASSERT_EQ(Ortivane_RegisterFrameCallback(sensor, &CallbackRecord::OnFrame, &record), 0);
    StartAcquisition();
    ASSERT_TRUE(sdktest::eventually([&] { return record.calls >= 2; }, 5s));
    // Once the callback is unregistered no delivery runs: the last frame kept is the last called back.
    ASSERT_EQ(Ortivane_UnregisterFrameCallback(sensor), 0);
    std::vector<FrameHandle_t*> kept;
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        kept = record.kept;
    }
    held.insert(held.end(), kept.begin(), kept.end());
    ASSERT_GE(kept.size(), 2u);
    uint64_t size = 0;
    ASSERT_EQ(Ortivane_FrameGetDataSizeBytes(kept.back(), &size), 0);
    std::vector<uint8_t> raw(size);
    ASSERT_EQ(Ortivane_FrameGetRawData(kept.back(), raw.data(), static_cast<uint32_t>(size)), 0);

    const std::string path = sdktest::privateAppData() + "/last_called_back_" + address + ".gendc";
    std::remove(path.c_str());
    ASSERT_EQ(Ortivane_WriteData(sensor, ("SaveLastGenDCContainer=" + path).c_str()), 0);
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(saved, raw);
}

// ---- acquisition start

TEST_F(SdkApi, AcquisitionStartEmptiesTheQueuesAndOpensANewEpoch)
{
    ASSERT_NE(Connect(), nullptr);
    StartAcquisition();
    ASSERT_NE(Poll(), nullptr);
    ASSERT_TRUE(emulator->waitForScansSent(emulator->scansSent() + 5, testwait::kDeadline));
    // Stop, and let the last scans of this acquisition settle in the output queue.
    ASSERT_EQ(Ortivane_WriteData(sensor, "SetAcquisitionStop"), 0);
    ASSERT_TRUE(emulator->waitForStreamIdle(testwait::kDeadline));
    ASSERT_WAIT_FOR(readText(sensor, "OutputQueueCounter") == "2", "the last scans in the output queue");
    const uint64_t firstNew = emulator->nextContainerId();

    StartAcquisition();
    // Every scan now comes from the new acquisition.
    for (int i = 0; i < 5; ++i) {
        FrameHandle_t* f = Poll();
        ASSERT_NE(f, nullptr);
        EXPECT_GE(IdOf(f), firstNew) << "a scan of the previous acquisition arrived";
        Release(f);
    }
}

// Ids of every scan delivered to a callback, in order.
struct DeliveredIds {
    std::mutex mutex;
    std::vector<uint64_t> ids;

    static void OnFrame(FrameHandle_t* frame, void* user)
    {
        auto* self = static_cast<DeliveredIds*>(user);
        uint64_t id = 0;
        Ortivane_FrameGetID(frame, &id);
        Ortivane_ReleaseFrame(frame);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->ids.push_back(id);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ids.size();
    }
    std::vector<uint64_t> From(size_t first)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return {ids.begin() + static_cast<std::ptrdiff_t>(std::min(first, ids.size())), ids.end()};
    }
};

TEST_F(SdkApi, RestartsBehindAFastStreamNeverDeliverAnEarlierScan)
{
    // As fast as the socket takes scans: the SDK falls behind, and at each start the socket, the ring
    // and the queues hold scans of the acquisition that just stopped.
    emulator->setFrameRate(0);
    ASSERT_NE(Connect(), nullptr);
    DeliveredIds delivered;
    ASSERT_EQ(Ortivane_RegisterFrameCallback(sensor, &DeliveredIds::OnFrame, &delivered), 0);
    uint64_t firstNew = 0;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        StartAcquisition();
        const size_t afterStart = delivered.Count();
        ASSERT_TRUE(emulator->waitForScansSent(emulator->scansSent() + 300, testwait::kDeadline));
        ASSERT_WAIT_FOR(delivered.Count() > afterStart, "a scan of this acquisition");
        ASSERT_EQ(Ortivane_WriteData(sensor, "SetAcquisitionStop"), 0);
        // Everything the sensor sent is on this host before the next start, so none of it may pass.
        ASSERT_TRUE(emulator->waitForStreamIdle(testwait::kDeadline));
        for (uint64_t id : delivered.From(afterStart))
            ASSERT_GE(id, firstNew) << "a scan of an earlier acquisition was delivered";
        firstNew = emulator->nextContainerId();
    }
    ASSERT_EQ(Ortivane_UnregisterFrameCallback(sensor), 0);
}

// ---- frames outlive their sensor

TEST_F(SdkApi, FrameStaysReadableAfterDisconnectAndHoldsTheEmulatorsBytes)
{
    ASSERT_NE(Connect(), nullptr);
    StartAcquisition();
    FrameHandle_t* frame = Poll();
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(Ortivane_Disconnect(sensor), 0);
    sensor = nullptr;

    const uint64_t id = IdOf(frame);
    ComponentInfo_t info{};
    info.size = sizeof(info);
    ASSERT_EQ(Ortivane_FrameGetComponentInfo(frame, ORTIVANE_PIXEL_FORMAT_MONO12, &info), 0);
    EXPECT_EQ(info.sizeX, 64u);
    EXPECT_EQ(info.sizeY, 64u);
    uint64_t size = 0;
    ASSERT_EQ(Ortivane_FrameGetDataSizeBytes(frame, &size), 0);
    std::vector<uint8_t> raw(size);
    ASSERT_EQ(Ortivane_FrameGetRawData(frame, raw.data(), static_cast<uint32_t>(size)), 0);
    // The emulator's own container for that id and time stamp, byte for byte.
    EXPECT_EQ(raw, emulator->scanTemplate().buildContainer(id, info.timestamp));

    int32_t chunks = 0;
    ASSERT_EQ(Ortivane_FrameGetNrChunks(frame, &chunks), 0);
    EXPECT_GE(chunks, 2);
    int32_t index = -1;
    uint32_t length = 0;
    EXPECT_EQ(Ortivane_FrameGetChunkInfo(frame, 0x43523332, &index, &length), 0); // "CR32"
    EXPECT_EQ(length, 8u);
    Release(frame);
}

} // namespace
