// ctest-labels: tsan
// The command channel and the descriptor over a real control connection to the sensor emulator on a
// loopback address of its own: the transport threads, the container decoder and the reply handlers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "sdk/control/DeviceDescriptorParser.h"
#include "sdk/control/KvorDeviceInformationInterface.h"
#include "tests/sdk_control/ControlLink.h"
#include "tests/sdk_control/SensorControlFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitFor.h"
#include "tools/emulator/LoopbackAddress.h"
#include "tools/emulator/SensorEmulator.h"

using namespace std::chrono_literals;

namespace {

// The control connection of ControlLink, not the control module's.
class CommandEndToEnd : public sdktest::SensorControlFixture {
protected:
    // The emulator has to run before the link starts, because the link connects to the address in
    // the emulator's config. A fatal failure here makes gtest skip the test body but still run
    // TearDown, so the link's Stop also follows a Start that failed.
    void SetUp() override
    {
        StartSensor();
        ASSERT_TRUE(link_.Start(emulator_->config().address));
        // The sensor takes the connection a moment after the client sees it up.
        ASSERT_TRUE(emulator_->waitForControlClient(testwait::kDeadline));
    }
    void TearDown() override
    {
        // The link goes down before the base fixture's teardown, while the emulator it is
        // connected to still exists.
        link_.Stop();
        SensorControlFixture::TearDown();
    }

    // Fetches the descriptor and registers its settings, reads and writes going through the channel.
    void LoadDescriptor()
    {
        std::string text;
        ASSERT_EQ(link_.Descriptor().FetchXmlDescriptor(5000, text).code, SUCCESS);
        // Comparing the text first separates a transport error from a parsing error: the parser
        // only gets what the emulator really serves.
        ASSERT_EQ(text, emulator_->descriptorText());
        // The two callbacks capture the handler object itself, not this local name. The tests go
        // on using the settings after this function and the parser are gone, so the handler must
        // live as long as the settings are used; link_ provides it.
        KvorCommandHandler& commands = link_.Commands();
        DeviceDescriptorParser parser(
            link_.Settings(),
            [&commands](const std::string& name, SettingValue& value, ValueType which) {
                return commands.GetCommand(name, value, which);
            },
            [&commands](const std::string& name, const SettingValue& value) {
                return commands.SetCommand(name, value);
            });
        ASSERT_TRUE(parser.ParseDescriptor(text));
    }

    // As a member of the derived class it is destroyed before the base fixture's members.
    ControlLink link_;
};

} // namespace

TEST_F(CommandEndToEnd, DescriptorIsFetchedAndParsedIntoDeviceInformation)
{
    LoadDescriptor();
    KvorDeviceInformationInterface info(link_.Settings());
    const emu::EmulatorConfig& config = emulator_->config();
    EXPECT_EQ(info.DeviceModelName(), std::optional<std::string>(config.modelName));
    EXPECT_EQ(info.DeviceSerialNumber(), std::optional<std::string>(config.serialNumber));
    EXPECT_EQ(info.DeviceFirmwareVersion(), std::optional<std::string>(config.firmwareVersion));
    EXPECT_EQ(info.SensorWidth(), std::optional<int32_t>(static_cast<int32_t>(config.width)));
    EXPECT_EQ(info.Scan3dAxisMinC(), std::optional<int32_t>(400));
    EXPECT_EQ(info.Scan3dAxisMaxC(), std::optional<int32_t>(900));
    const auto extrinsics = info.ExtrinsicCameraParameters();
    // This must stop the test on an empty optional, since the next check dereferences it.
    ASSERT_TRUE(extrinsics.has_value());
    EXPECT_DOUBLE_EQ((*extrinsics)(2, 3), 300.0);
    SettingValue value;
    ASSERT_EQ(link_.Settings()->GetValue("ipaddress", value).code, SUCCESS);
    EXPECT_EQ(value, SettingValue{config.address});

    // The descriptor setting fetches the current text again.
    ASSERT_EQ(link_.Settings()->GetValue("xmldescriptor", value).code, SUCCESS);
    EXPECT_EQ(value, SettingValue{emulator_->descriptorText()});
    // The count is 2 because LoadDescriptor sent the first fetch and reading the setting sent the
    // second.
    EXPECT_TRUE(emulator_->waitForCommand("GetXmlDescriptor", testwait::kDeadline, 2));
}

TEST_F(CommandEndToEnd, DeviceSettingsReadAndWriteThroughCommands)
{
    LoadDescriptor();
    auto settings = link_.Settings();
    // Drops the descriptor fetch, so that the exact list compared at the end starts with the first
    // write.
    emulator_->clearCommands();
    ASSERT_EQ(settings->SetValue("ExposureTime", int32_t{500}).code, SUCCESS);
    EXPECT_EQ(emulator_->featureValue("ExposureTime"), std::optional<std::string>("500"));
    SettingValue value;
    // Written as ExposureTime and read as exposuretime: the lookup of settings ignores case.
    ASSERT_EQ(settings->GetValue("exposuretime", value).code, SUCCESS);
    EXPECT_EQ(value, SettingValue{int32_t{500}});
    // The maximum is asked from the sensor too; it is the second GetExposureTime in the expected
    // list.
    ASSERT_EQ(settings->GetMax("exposuretime", value).code, SUCCESS);
    EXPECT_EQ(value, SettingValue{int32_t{100000}});
    ASSERT_EQ(settings->SetValue("AcquisitionFrameRate", 2.5f).code, SUCCESS);
    EXPECT_EQ(emulator_->featureValue("AcquisitionFrameRate"), std::optional<std::string>("2.5"));

    // The sensor's refusals arrive as mapped codes.
    EXPECT_EQ(settings->SetValue("exposuretime", int32_t{1000000}).code, ARGUMENT_OUT_OF_RANGE);
    EXPECT_EQ(link_.Commands().SendTextCommand("SetNoSuchFeature=1").code, FEATURE_NOT_FOUND);
    // This refusal happens before anything is sent: the expected list has no line for payloadsize,
    // while the two refused commands above are in it.
    EXPECT_EQ(settings->SetValue("payloadsize", int32_t{1}).code, FEATURE_NOT_WRITEABLE);

    // A smuggled second line never reaches the sensor.
    EXPECT_EQ(link_.Commands().SetCommand("Gain", std::string("1\rSetExposureTime=10")).code,
              ARGUMENT_INVALID);
    EXPECT_EQ(link_.Commands().SendTextCommand("SetGain=1\nSetExposureTime=10").code, ARGUMENT_INVALID);
    // Still 500: neither the refused 1000000 nor the 10 from the two embedded lines was applied.
    EXPECT_EQ(emulator_->featureValue("ExposureTime"), std::optional<std::string>("500"));

    // The whole sequence is compared, so a command that should have been stopped on the client
    // side would show up as an extra entry.
    const std::vector<std::string> expected = {
        "SetExposureTime=500",         "GetExposureTime",         "GetExposureTime",
        "SetAcquisitionFrameRate=2.5", "SetExposureTime=1000000", "SetNoSuchFeature=1",
    };
    EXPECT_EQ(emulator_->commands(), expected);
}

TEST_F(CommandEndToEnd, MissingMalformedAndMisnamedRepliesEndInTimeout)
{
    LogCapture log("cmd_e2e_timeout");
    struct Case {
        const char* name;
        emu::ReplyOverride reply;
        const char* line;
    };
    emu::ReplyOverride silent;
    silent.noReply = true;
    emu::ReplyOverride malformed;
    malformed.returnCode = 0;
    malformed.malformedXml = true;
    emu::ReplyOverride misnamed;
    // The wait is keyed by SetGain, so a reply that names SetOther matches no pending command.
    misnamed.commandName = "SetOther";
    const Case cases[] = {
        {"no reply", silent, "[ERROR]: WriteCommand SetGain=3\r Response Timeout"},
        {"malformed reply", malformed, "[INFO]: COULD NOT HANDLE SENSOR COMMAND RESPONSE"},
        {"reply to another command", misnamed,
         "[INFO]: No associated pending command found, response discarded"},
    };
    // No case's reply ever reaches its command: the next case need not wait for it.
    link_.Commands().SetOwedReplyBound(0ms);
    // The caller sees the same time-out in each case; only the log line tells them apart. The
    // three lines differ, so one capture can serve the whole loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator_->setReplyOverride("SetGain", c.reply);
        const auto started = std::chrono::steady_clock::now();
        const SDKError result = link_.Commands().WriteCommand("SetGain=3\r", "SetGain", 300);
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(result.code, TIMEOUT);
        // The lower bound shows that an unusable reply does not end the wait early; the upper one
        // leaves slow builds plenty of room.
        EXPECT_GE(waited, 300ms);
        EXPECT_LT(waited, 3s);
        EXPECT_TRUE(log.Contains(c.line));
        emulator_->clearReplyOverrides();
    }
    // The channel still works afterwards.
    EXPECT_EQ(link_.Commands().SendTextCommand("SetGain=4").code, SUCCESS);
    // A command that timed out must take itself off the pending list, or three entries would be
    // left here.
    EXPECT_EQ(link_.Commands().PendingCount(), 0u);
}

TEST_F(CommandEndToEnd, DelayedRepliesWithOneKeyReachTheirCallersInOrder)
{
    emu::ReplyOverride slow;
    // The delay keeps the first command unanswered while the second is issued under the same key.
    slow.delay = 100ms;
    emulator_->setReplyOverride("SetGain", slow);
    // Each result is written by one thread and read only after the join, so no lock is needed.
    SDKError first, second;
    std::thread a([&] { first = link_.Commands().SendTextCommand("SetGain=1"); });
    // The second thread starts only once the sensor has the first command, which fixes the order.
    // The values 1 and 99 give different codes, so swapped replies would be noticed.
    ASSERT_TRUE(emulator_->waitForCommand("SetGain", testwait::kDeadline, 1));
    std::thread b([&] { second = link_.Commands().SendTextCommand("SetGain=99"); });
    a.join();
    b.join();
    EXPECT_EQ(first.code, SUCCESS);
    EXPECT_EQ(second.code, ARGUMENT_OUT_OF_RANGE);
}

TEST_F(CommandEndToEnd, ConnectionDownFailsAtOnceWithSocketError)
{
    emulator_->dropControlConnection();
    // The client notices the loss a little later. The result of the wait is not used, because the
    // assertion after it checks the state again.
    testwait::WaitFor([&] { return !(link_.Connected()); });
    ASSERT_FALSE(link_.Connected());

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(link_.Commands().SendTextCommand("SetGain=1").code, SOCKET_COMMUNICATION);
    SettingValue value;
    EXPECT_EQ(link_.Commands().GetCommand("Gain", value, VALUE_CURRENT).code, SOCKET_COMMUNICATION);
    std::string text;
    EXPECT_EQ(link_.Descriptor().FetchXmlDescriptor(5000, text).code, SOCKET_COMMUNICATION);
    // One second covers all three calls together, although the descriptor fetch alone may wait for
    // 5000 ms: none of them waits out its time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}
