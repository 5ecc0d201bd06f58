// ctest-labels: tsan
// The stream module and its engines: the stream settings, engine switching with the listener moving
// along, the real connection state, and many connects and disconnects leaving no thread or descriptor.

#include <dirent.h>
#include <gtest/gtest.h>

#include "sdk/stream/GenDCDataDecoder.h"
#include "sdk/stream/GenDCNetworkEngine.h"
#include "sdk/stream/GenDCScanDecoderListener.h"
#include "sdk/stream/OruNetworkEngine.h"
#include "sdk/stream/StreamModule.h"
#include "tests/sdk_stream/StreamRig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitFor.h"

using namespace streamtest;

namespace {

size_t entries(const char* dir)
{
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

int32_t readInt(SettingsInterface& s, const std::string& name)
{
    SettingValue v;
    EXPECT_EQ(s.GetValue(name, v).code, SUCCESS) << name;
    return std::holds_alternative<int32_t>(v) ? std::get<int32_t>(v) : -12345;
}

float readFloat(SettingsInterface& s, const std::string& name)
{
    SettingValue v;
    EXPECT_EQ(s.GetValue(name, v).code, SUCCESS) << name;
    return std::holds_alternative<float>(v) ? std::get<float>(v) : -1.0f;
}

TEST(StreamModule, QueueSettingsOfAGenDCEngine)
{
    LogCapture log;
    auto settings = std::make_shared<SettingsInterface>();
    StreamModule module(settings, true);
    EXPECT_EQ(readInt(*settings, "InputQueueSize"), 2);
    EXPECT_EQ(readInt(*settings, "InputQueueCounter"), 0);
    EXPECT_EQ(settings->SetValue("InputQueueSize", int32_t{5}).code, SUCCESS);
    EXPECT_TRUE(log.Contains("[INFO]: GenDC frame queue capacity set to 5\r\n"));
    EXPECT_EQ(readInt(*settings, "inputqueuesize"), 5);
    EXPECT_NE(settings->SetValue("InputQueueSize", int32_t{0}).code, SUCCESS);
    EXPECT_NE(settings->SetValue("InputQueueSize", int32_t{21}).code, SUCCESS);
    EXPECT_EQ(settings->SetValue("InputQueueSize", std::string("7")).code, ARGUMENT_INVALID);
    const SDKError floatValue = settings->SetValue("InputQueueSize", 5.0f);
    EXPECT_EQ(floatValue.code, ARGUMENT_INVALID);
    EXPECT_EQ(floatValue.message, "Wrong argument type. Int expected.");
    EXPECT_EQ(readInt(*settings, "InputQueueSize"), 5);

    // Access modes: the statistics are read-only, the actions write-only.
    SettingValue v;
    EXPECT_NE(settings->SetValue("LostFramesTotal", int32_t{1}).code, SUCCESS);
    EXPECT_NE(settings->GetValue("ResetStreamStatistics", v).code, SUCCESS);
    EXPECT_NE(settings->GetValue("toggle_stream_engine", v).code, SUCCESS);
    for (const char* name : {"StreamReceiveFrequency", "StreamReceiveBitrate", "StreamProcessFrequency"})
        EXPECT_EQ(readFloat(*settings, name), 0.0f) << name;
    for (const char* name : {"LostFramesSDK", "LostFramesDevice", "LostFramesTotal"})
        EXPECT_EQ(readInt(*settings, name), 0) << name;
}

TEST(StreamModule, LossCountsClampAt31Bits)
{
    EXPECT_EQ(StreamModule::ClampCount(7), 7);
    EXPECT_EQ(StreamModule::ClampCount((1ull << 31) - 1), INT32_MAX);
    EXPECT_EQ(StreamModule::ClampCount(1ull << 31), INT32_MAX);
    EXPECT_EQ(StreamModule::ClampCount(UINT64_MAX), INT32_MAX);
}

TEST(StreamModule, StatisticsSettingsReadTheFrameQueue)
{
    auto settings = std::make_shared<SettingsInterface>();
    StreamModule module(settings, true);
    auto queue = std::dynamic_pointer_cast<GenDCNetworkEngine>(module.GetEngine())->GetFrameQueue();
    auto container = [](uint64_t id) {
        auto c = std::make_shared<ContainerBytes>(64, 0);
        std::memcpy(c->data() + 16, &id, 8);
        return c;
    };
    queue->PushContainer(container(1));
    queue->PushContainer(container(5)); // 3 lost before the SDK
    queue->PushContainer(container(6)); // the queue of 2 drops id 1
    queue->PushContainer(container(7)); // and id 5
    EXPECT_EQ(readInt(*settings, "LostFramesDevice"), 3);
    EXPECT_EQ(readInt(*settings, "LostFramesSDK"), 2);
    EXPECT_EQ(readInt(*settings, "LostFramesTotal"), 5);
    EXPECT_EQ(readInt(*settings, "InputQueueCounter"), 2);
    EXPECT_EQ(settings->SetValue("ResetStreamStatistics", int32_t{1}).code, SUCCESS);
    EXPECT_EQ(readInt(*settings, "LostFramesTotal"), 0);
    module.FlushInputQueue();
    EXPECT_EQ(readInt(*settings, "InputQueueCounter"), 0);
}

TEST(StreamModule, ToggleSwitchesEngineAndTheListenerFollows)
{
    Sensor sensor(64, 64, 500, 1);
    auto settings = std::make_shared<SettingsInterface>();
    StreamModule module(settings, true);
    auto listener = std::make_shared<GenDCScanDecoderListener>();
    auto receiver = std::make_shared<RecordingReceiver>();
    listener->SetNextReceiver(receiver);
    module.SetListener(listener);
    module.Connect(sensor.config.address, sensor.config.streamPort);
    ASSERT_TRUE(waitUntil([&] { return module.IsConnected(); }, 5000ms));
    ASSERT_TRUE(sensor.StartAcquisition(0));
    ASSERT_TRUE(waitUntil([&] { return receiver->Count() >= 3; }, 5000ms));

    EXPECT_EQ(settings->SetValue("toggle_stream_engine", int32_t{0}).code, SUCCESS);
    EXPECT_NE(std::dynamic_pointer_cast<OruNetworkEngine>(module.GetEngine()), nullptr);
    EXPECT_TRUE(module.IsSwitched());
    EXPECT_EQ(readInt(*settings, "InputQueueSize"), 0);
    EXPECT_EQ(readFloat(*settings, "StreamReceiveFrequency"), 0.0f);
    StreamStatistics s;
    EXPECT_FALSE(module.GetStatistics(s));
    // The new engine reconnects to the remembered address; its state is the receiver's real one.
    EXPECT_TRUE(waitUntil([&] { return module.IsConnected(); }, 5000ms));

    // Back to GenDC: a fresh engine with the listener attached, and scans flow again.
    EXPECT_EQ(settings->SetValue("toggle_stream_engine", int32_t{0}).code, SUCCESS);
    auto genDC = std::dynamic_pointer_cast<GenDCNetworkEngine>(module.GetEngine());
    ASSERT_NE(genDC, nullptr);
    EXPECT_EQ(readInt(*settings, "InputQueueSize"), 2);
    ASSERT_TRUE(waitUntil([&] { return module.IsConnected(); }, 5000ms));
    const size_t before = receiver->Count();
    EXPECT_TRUE(waitUntil([&] { return receiver->Count() >= before + 3; }, 5000ms))
        << "the listener did not follow the switch";

    // A lost stream connection is never reported as up, switched or not.
    sensor.emulator->stop();
    EXPECT_TRUE(waitUntil([&] { return !module.IsConnected(); }, 5000ms));
    module.Disconnect();
}

TEST(NetworkEngine, DisconnectOfANeverConnectedEngineReturnsAtOnce)
{
    for (bool genDC : {true, false}) {
        std::shared_ptr<NetworkEngine> engine;
        if (genDC)
            engine = std::make_shared<GenDCNetworkEngine>();
        else
            engine = std::make_shared<OruNetworkEngine>();
        engine->Init();
        const auto t = std::chrono::steady_clock::now();
        engine->Disconnect();
        EXPECT_LT(std::chrono::steady_clock::now() - t, testwait::TimeBound(50ms));
        EXPECT_FALSE(engine->IsConnected());
        EXPECT_FALSE(engine->IsRunning());
        StreamStatistics s;
        EXPECT_EQ(engine->GetStatistics(s), genDC);
    }
}

TEST(NetworkEngine, ConnectTwiceKeepsOneSetOfThreadsOnTheSecondAddress)
{
    const ReserveHold none(0ms);
    Sensor first, second;
    const size_t threadsBefore = entries("/proc/self/task");
    GenDCNetworkEngine engine;
    engine.Init();
    engine.Connect(first.config.address, first.config.streamPort);
    ASSERT_TRUE(first.emulator->waitForStreamClient(testwait::kDeadline));
    engine.Connect(second.config.address, second.config.streamPort);
    ASSERT_TRUE(second.emulator->waitForStreamClient(testwait::kDeadline));
    EXPECT_TRUE(waitUntil([&] { return !first.emulator->streamClientConnected(); }, 5000ms));
    // The emulators' own threads come and go with their clients: wait for the count to settle.  One
    // set: the receive thread, the decoder with its container maker, and the consumer.
    EXPECT_TRUE(waitUntil([&] { return entries("/proc/self/task") == threadsBefore + 4; }, 5000ms))
        << entries("/proc/self/task") << " threads, " << threadsBefore << " before";
    engine.Disconnect();
    EXPECT_TRUE(waitUntil([&] { return entries("/proc/self/task") == threadsBefore; }, 5000ms))
        << entries("/proc/self/task") << " threads, " << threadsBefore << " before";
}

TEST(StreamModule, ManyConnectsAndDisconnectsLeaveNothingBehind)
{
    const ReserveHold none(0ms);
    Sensor sensor(64, 64, 1000, 1);
    auto settings = std::make_shared<SettingsInterface>();
    auto listener = std::make_shared<GenDCScanDecoderListener>();
    auto receiver = std::make_shared<RecordingReceiver>();
    listener->SetNextReceiver(receiver);
    ASSERT_TRUE(sensor.OpenControl());
    const size_t threads = entries("/proc/self/task");
    const size_t fds = entries("/proc/self/fd");
    {
        StreamModule module(settings, true);
        module.SetListener(listener);
        for (int round = 0; round < 15; ++round) {
            module.Connect(sensor.config.address, sensor.config.streamPort);
            ASSERT_TRUE(waitUntil([&] { return module.IsConnected(); }, 5000ms)) << round;
            if (round == 0) {
                ASSERT_TRUE(sensor.StartAcquisition(0));
            }
            const size_t seen = receiver->Count();
            ASSERT_TRUE(waitUntil([&] { return receiver->Count() > seen; }, 5000ms)) << round;
            module.Disconnect();
            EXPECT_FALSE(module.IsConnected());
            EXPECT_WAIT_FOR(entries("/proc/self/task") == threads,
                            "the stream threads to end, round " << round);
        }
    }
    // The emulator in this process closes its end when it notices the disconnect.
    EXPECT_WAIT_FOR(entries("/proc/self/fd") == fds, "every descriptor of the module to be closed");
    SettingValue v;
    EXPECT_EQ(settings->GetValue("InputQueueSize", v).code,
              FEATURE_NOT_FOUND); // settings left with the module
}

// A reconnect begins with the containers the connection before it left: it takes every one the
// reserve kept before it makes any.  A container of tens of megabytes made anew is faulted in anew, which
// the first scans of the connection would wait for.
TEST(StreamModule, AReconnectBeginsWithTheContainersOfTheConnectionBefore)
{
    const ReserveHold hold(std::chrono::hours(1)); // however long the machine takes to reconnect
    const std::shared_ptr<ContainerReserve> reserve = ContainerReserve::Shared();
    Sensor sensor(64, 64, 1000, 1);
    auto settings = std::make_shared<SettingsInterface>();
    auto listener = std::make_shared<GenDCScanDecoderListener>();
    StreamModule module(settings, true);
    module.SetListener(listener);
    ASSERT_TRUE(sensor.OpenControl());
    size_t kept = 0;
    uint64_t taken = 0, made = 0;
    size_t keptAtEnd = 0;
    for (int connection = 0; connection < 2; ++connection) {
        // The scan delivered last is held as by an application until the connection ends.
        auto receiver = std::make_shared<RecordingReceiver>();
        listener->SetNextReceiver(receiver);
        const uint64_t takenBefore = reserve->Taken();
        const uint64_t madeBefore = sdkContainersMade();
        module.Connect(sensor.config.address, sensor.config.streamPort);
        ASSERT_TRUE(waitUntil([&] { return module.IsConnected(); }, 5000ms)) << connection;
        if (connection == 0) {
            ASSERT_TRUE(sensor.StartAcquisition(0));
        }
        ASSERT_TRUE(waitUntil([&] { return receiver->Count() >= 20; }, 5000ms)) << connection;
        made = sdkContainersMade() - madeBefore;
        keptAtEnd = reserve->Kept();
        module.Disconnect();
        taken = reserve->Taken() - takenBefore;
        listener->SetNextReceiver(nullptr);
        receiver.reset();
        if (connection == 0)
            kept = reserve->Kept();
    }
    // Up to the most the reserve keeps: a scan still in the module's input queue stays there until the
    // next connection's acquisition flushes it.
    EXPECT_GE(kept, 1u) << "no container of the ended connection was kept";
    EXPECT_GE(taken, 1u) << "the reconnect took none of the " << kept << " containers kept";
    // It need not take every one kept (by its twentieth scan the new stream may have needed fewer), but it
    // makes none while the reserve holds one.
    EXPECT_TRUE(made == 0 || keptAtEnd == 0)
        << "the reconnect made " << made << " containers while the reserve still kept " << keptAtEnd;
}

} // namespace
