// ctest-labels: tsan
// The SDK's own user-set settings written through the C functions against an emulated sensor: whatever
// their action answers (a payload with a key that names no setting leaves that item behind and answers
// -105), the caller gets that answer and the sensor sees only the commands of the action itself, never
// the caller's text.  A device reset runs once and the default user set it loads stays in place.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sdk/control/KvorControlModule.h"
#include "sdk/control/OrtivaneSDK.h"
#include "tests/sdk_control/SdkTestEnvironment.h"
#include "tests/support/ScratchFolder.h"

namespace {

using namespace std::chrono_literals;

constexpr int32_t kOwnConnectTimeoutMs = 3000;
constexpr int32_t kFeatureNotFound = -105;

constexpr int32_t kTimeout = -3;
constexpr int32_t kSensorOutOfRange = -34; // the emulated sensor's code for a value beyond the limits
constexpr int32_t kOutOfRange = -102;      // the SDK's code for it

// One known key and one that names no setting at all.
const std::string kPayload = R"({"exposuretime":1234,"nosuchsetting":1})";

class SdkOwnSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        sdktest::privateAppData();
        address = emu::uniqueLoopbackAddress();
        emulator = sdktest::startEmulator(address, 10.0);
        sensor = Ortivane_Connect(address.c_str(), kOwnConnectTimeoutMs);
        ASSERT_NE(sensor, nullptr);
        // The default user set loaded at connection has gone through; from here on every line counts.
        ASSERT_TRUE(emulator->waitForCommand("UserSetFileLoad", testwait::kDeadline));
        emulator->clearCommands();
    }
    void TearDown() override
    {
        if (sensor != nullptr)
            Ortivane_Disconnect(sensor);
        emulator->stop();
    }

    std::string address;
    std::unique_ptr<emu::SensorEmulator> emulator;
    SensorHandle_t* sensor = nullptr;
};

TEST_F(SdkOwnSettings, AFailedLoadAnswersItsCodeAndSendsOnlyItsOwnCommands)
{
    const std::filesystem::path file = testtmp::ProcessFile("own_settings.json");
    {
        std::ofstream out(file, std::ios::binary);
        out << kPayload;
    }
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string text;
        std::vector<std::string> commands; // what the sensor receives, in order
    };
    const Case cases[] = {
        {"from_string", [] {}, "LoadUserSetFromString=" + kPayload, {"SetExposureTime=1234"}},
        {"from_disk", [] {}, "LoadUserSetFromDisk=" + file.string(), {"SetExposureTime=1234"}},
        {"from_slot",
         [&] { emulator->setUserSetPayload(1, kPayload); },
         "UserSetLoad=1",
         {"UserSetFileLoad=1", "SetExposureTime=1234"}},
        // The sensor's own reset first, its GenDC stream switched on again as the connect does, then
        // the default user set (slot 0) it names.
        {"device_reset",
         [&] { emulator->setUserSetPayload(0, kPayload); },
         "SetDeviceReset",
         {"SetDeviceReset", "SetGenDCDataStream=1", "GetUserSetDefault", "UserSetFileLoad=0",
          "SetExposureTime=1234"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Ortivane_WriteData(sensor, "SetExposureTime=2000"), 0);
        c.prepare();
        emulator->clearCommands();

        EXPECT_EQ(Ortivane_WriteData(sensor, c.text.c_str()), kFeatureNotFound);
        EXPECT_EQ(emulator->commands(), c.commands);
        // The item that could be written stays written: a reset after the load would have undone it.
        EXPECT_EQ(emulator->featureValue("ExposureTime").value_or(""), "1234");
    }
    std::filesystem::remove(file);
}

// The reset returns every setting of the sensor to its default, its GenDC stream switch among them:
// the SDK switches the stream on again, so an acquisition started after a reset sends scans.  A sensor
// that refuses the switch still gets its default user set, and the reset answers the refusal, as the
// device does not stream.
TEST_F(SdkOwnSettings, AfterAResetTheSensorStreamsAgain)
{
    ASSERT_EQ(Ortivane_WriteData(sensor, "SetDeviceReset"), 0);
    ASSERT_EQ(emulator->featureValue("GenDCDataStream").value_or(""), "1");
    ASSERT_EQ(Ortivane_WriteData(sensor, "SetAcquisitionStart"), 0);
    FrameHandle_t* frame = nullptr;
    ASSERT_EQ(Ortivane_GetFrame(sensor, &frame, static_cast<int32_t>(testwait::kDeadline.count())), 0)
        << "a scan after the reset";
    EXPECT_EQ(Ortivane_ReleaseFrame(frame), 0);
    ASSERT_EQ(Ortivane_WriteData(sensor, "SetAcquisitionStop"), 0);

    emu::ReplyOverride refused;
    refused.returnCode = kSensorOutOfRange;
    refused.times = 1;
    emulator->setReplyOverride("SetGenDCDataStream", refused);
    emulator->clearCommands();
    emulator->setUserSetPayload(0, R"({"exposuretime":1234})");
    EXPECT_EQ(Ortivane_WriteData(sensor, "SetDeviceReset"), kOutOfRange);
    EXPECT_EQ(emulator->commands(),
              (std::vector<std::string>{"SetDeviceReset", "SetGenDCDataStream=1", "GetUserSetDefault",
                                        "UserSetFileLoad=0", "SetExposureTime=1234"}));
}

// A sensor that stops answering part-way through a load: the load ends at the first write that is not
// answered and answers its time-out, instead of making every item left wait as long, pass after pass.
// The same for the reset's stream switch: nothing follows it.  Short command time-outs keep it quick;
// what the sensor received tells that nothing more was sent.
class SdkOwnSettingsFreezing : public SdkOwnSettings {
protected:
    void SetUp() override
    {
        KvorControlModule::Timeouts waits;
        waits.commandMs = kShortCommandMs;
        fixedWaits_ = KvorControlModule::SetSensorTimeouts(waits);
        SdkOwnSettings::SetUp();
    }
    void TearDown() override
    {
        SdkOwnSettings::TearDown();
        KvorControlModule::SetSensorTimeouts(fixedWaits_);
    }

    static constexpr uint32_t kShortCommandMs = 2000;
    KvorControlModule::Timeouts fixedWaits_;
};

TEST_F(SdkOwnSettingsFreezing, ALoadEndsAtTheFirstWriteTheSensorDoesNotAnswer)
{
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string text;
        size_t answered;                   // commands the sensor answers before it freezes
        std::vector<std::string> commands; // all it receives, in order
    };
    // Each case its own keys: a reply a timed-out command still owes holds back the next with its key.
    const std::string slotPayload = R"({"gain":3,"lightbrightness":50,"stacksize":20})";
    const Case cases[] = {
        {"from_string",
         [] {},
         R"(LoadUserSetFromString={"decimation":2,"exposuretime":1234,"medianfilter":1})",
         1,
         {"SetDecimation=2", "SetExposureTime=1234"}},
        {"from_slot",
         [&] { emulator->setUserSetPayload(1, slotPayload); },
         "UserSetLoad=1",
         2,
         {"UserSetFileLoad=1", "SetGain=3", "SetLightBrightness=50"}},
        {"reset", [] {}, "SetDeviceReset", 1, {"SetDeviceReset", "SetGenDCDataStream=1"}},
    };
    emu::ReplyOverride frozen;
    frozen.noReply = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        emulator->clearCommands();
        emulator->setReplyOverrideForEveryWord(frozen, c.answered);
        EXPECT_EQ(Ortivane_WriteData(sensor, c.text.c_str()), kTimeout);
        EXPECT_EQ(emulator->commands(), c.commands);
        emulator->setReplyOverrideForEveryWord(std::nullopt);
    }
}

} // namespace
