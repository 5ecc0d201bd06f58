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

#include "sdk/control/OrtivaneSDK.h"
#include "tests/sdk_control/SdkTestEnvironment.h"
#include "tests/support/ScratchFolder.h"

namespace {

using namespace std::chrono_literals;

constexpr int32_t kOwnConnectTimeoutMs = 3000;
constexpr int32_t kFeatureNotFound = -105;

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
        // The sensor's own reset first, then the default user set (slot 0) it names.
        {"device_reset",
         [&] { emulator->setUserSetPayload(0, kPayload); },
         "SetDeviceReset",
         {"SetDeviceReset", "GetUserSetDefault", "UserSetFileLoad=0", "SetExposureTime=1234"}},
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

} // namespace
