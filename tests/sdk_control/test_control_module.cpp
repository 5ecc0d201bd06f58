// ctest-labels: tsan
// The control module against the sensor emulator: its connection, the send path with its log line,
// the routing of the sensor's containers to the parts, the steps after a connect and their failures,
// and a large upload to a sensor that reads slowly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/control/KvorCommandHandler.h"
#include "sdk/control/KvorControlModule.h"
#include "sdk/control/KvorDeviceDescriptor.h"
#include "sdk/control/KvorUserSetTransferHandler.h"
#include "sdk/control/LinearisationTable.h"
#include "sdk/control/UserSetHandler.h"
#include "sdk/stream/OruNetworkEngine.h"
#include "sdk/stream/SettingsInterface.h"
#include "tests/sdk_control/SensorControlFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitFor.h"
#include "tools/emulator/LoopbackAddress.h"
#include "tools/emulator/SensorEmulator.h"

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

// Waits through the shared helper; the timeout is scaled for slow builds and never below its default.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s)
{
    return testwait::WaitFor(condition, std::max(testwait::Scaled(timeout), testwait::kDeadline));
}

// The module is built late, so that a test can first set up the emulator, or call Make and adjust
// the module before it connects. Connect uses a module that already exists, which makes Connect
// after Stop a reconnect of the same object and its parts.
class ControlModuleTest : public sdktest::SensorControlFixture {
protected:
    void SetUp() override { StartSensor(); }

    void Make(KvorControlModule::Timeouts timeouts = {2000, 2000}) { MakeModule(timeouts); }
    void Connect()
    {
        if (!module_)
            Make();
        ConnectModule();
    }
    Lines Take()
    {
        // Returns what arrived since the last clearing. Copying and clearing are two separate
        // steps, so call it when no command is still on its way, or one arriving in between is
        // lost from both lists.
        Lines lines = emulator_->commands();
        emulator_->clearCommands();
        return lines;
    }
    bool Registered(const std::string& name)
    {
        // Only tells whether the name is known; the setting found is dropped without reading its
        // value.
        std::shared_ptr<SettingsInterface::BaseSetting> setting;
        return settings_->FindSetting(name, setting).ok();
    }
};

TEST_F(ControlModuleTest, BuiltModuleRegistersItsPartsSettingsAndSendsNothingBeforeStart)
{
    LogCapture log("ctl_before_start");
    // Built directly rather than through Make, so the constructor's own time-outs apply and
    // nothing is connected.
    module_ = std::make_unique<KvorControlModule>(settings_);
    // These settings come from the module's parts and not from the descriptor, so they must exist
    // before there is a connection.
    for (const char* name : {"usersetcurrent", "usersetload", "usersetsave", "devicereset",
                             "saveusersettodisk", "loadusersetfromdisk", "saveusersettostring",
                             "loadusersetfromstring", "sdbdownload", "xmldescriptor"})
        EXPECT_TRUE(Registered(name)) << name;
    EXPECT_EQ(module_->GetLinearisationTable()->GetTimeout(), 10000u);

    EXPECT_FALSE(module_->IsConnected());
    const uint8_t bytes[] = {'G', 'e', 't', '\r'};
    // The raw send path reports NOT_CONNECTED, whereas the command handler reports the same state
    // to its callers as SOCKET_COMMUNICATION.
    EXPECT_EQ(module_->SendToSensor(bytes, sizeof bytes), NOT_CONNECTED);
    EXPECT_EQ(module_->GetCommandHandler()->SendTextCommand("GetWidth").code, SOCKET_COMMUNICATION);
    EXPECT_FALSE(module_->InitAfterConnect());
    EXPECT_FALSE(module_->IsDescriptorParsed());
    EXPECT_FALSE(log.Contains("Writing to socket"));
    EXPECT_TRUE(Take().empty());
}

TEST_F(ControlModuleTest, StartsStopsAndStartsAgain)
{
    Connect();
    EXPECT_EQ(module_->GetCommandHandler()->SendTextCommand("GetWidth").code, SUCCESS);

    module_->Stop();
    EXPECT_FALSE(module_->IsConnected());
    EXPECT_FALSE(module_->GetNetworkEngine()->IsRunning());
    // The emulator sees the closed connection a moment later than the client, so this is waited
    // for.
    EXPECT_TRUE(eventually([&] { return !emulator_->controlClientConnected(); }));
    const uint8_t bytes[] = {'G', 'e', 't', 'W', 'i', 'd', 't', 'h', '\r'};
    EXPECT_EQ(module_->SendToSensor(bytes, sizeof bytes), NOT_CONNECTED);

    // A reconnect of the same module: same parts, nothing registered twice.
    Connect();
    EXPECT_EQ(module_->GetCommandHandler()->SendTextCommand("GetWidth").code, SUCCESS);
    // One GetWidth for each connection: the send after Stop left no trace, and connecting alone
    // sends no commands, since the descriptor fetch belongs to InitAfterConnect.
    EXPECT_EQ(Take(), (Lines{"GetWidth", "GetWidth"}));
}

TEST_F(ControlModuleTest, StartForgetsRepliesOwedOnTheEarlierConnection)
{
    LogCapture log("ctl_owed");
    Connect();
    const auto commands = module_->GetCommandHandler();
    emu::ReplyOverride silent;
    silent.noReply = true;
    // Only the first SetGain goes unanswered; the one on the new connection gets its normal reply.
    silent.times = 1;
    emulator_->setReplyOverride("SetGain", silent);
    EXPECT_EQ(commands->WriteCommand("SetGain=1\r", "SetGain", 50).code, TIMEOUT);
    // A command that timed out is no longer pending, but its reply is still counted as owed, and a
    // later command with the same key would wait for it.
    ASSERT_EQ(commands->OwedCount(), 1u);

    module_->Stop();
    Connect();
    EXPECT_EQ(commands->OwedCount(), 0u);
    EXPECT_EQ(commands->SendTextCommand("SetGain=2").code, SUCCESS);
    EXPECT_FALSE(log.Contains("waits for the late response"));
}

// No reply comes over a lost connection: a command waiting for the reply owed to an earlier one, or for
// its own, fails at once as a command on a down connection does, instead of waiting out its time-out.
TEST_F(ControlModuleTest, ConnectionLostEndsTheWaitForAReplyAtOnce)
{
    for (const bool owed : {true, false}) {
        SCOPED_TRACE(owed ? "waiting for an owed reply" : "waiting for its own reply");
        LogCapture log("ctl_lost_wait");
        Connect();
        // Without this the SetGain=1 of the first case would satisfy waitForCommand in the second
        // case before the new command was sent.
        Take(); // the commands of an earlier case
        const auto commands = module_->GetCommandHandler();
        commands->SetOwedReplyBound(10min); // a reply the sensor owes for that long, unless the loss ends it
        emu::ReplyOverride silent;
        silent.noReply = true;
        emulator_->setReplyOverride("SetGain", silent);
        if (owed) {
            // The short time-out leaves one reply owed, which holds back the next SetGain.
            EXPECT_EQ(commands->WriteCommand("SetGain=1\r", "SetGain", 50).code, TIMEOUT);
            ASSERT_EQ(commands->OwedCount(), 1u);
        }

        // Atomic because the test thread polls it while the caller runs; result needs no such
        // care, as it is read only after the join.
        std::atomic<bool> done{false};
        SDKError result;
        std::thread caller([&] {
            // 600000 ms equals the ten-minute bound above, so neither limit can end the wait
            // within the test's deadline; only the lost connection can.
            result = commands->WriteCommand("SetGain=2\r", "SetGain", 600000);
            done = true;
        });
        // The connection may be dropped only once the caller is really waiting. With a reply owed,
        // SetGain=2 is held back and never reaches the sensor, so the log line is the sign;
        // otherwise its arrival at the emulator is.
        if (owed)
            EXPECT_WAIT_FOR(
                log.Contains("WriteCommand SetGain=2\r waits for the late response to an earlier SetGain"),
                "the second command to wait");
        else
            EXPECT_TRUE(emulator_->waitForCommand("SetGain", testwait::kDeadline));
        emulator_->dropControlConnection();
        EXPECT_WAIT_FOR(done.load(), "the lost connection to end the wait");
        if (!done.load())
            commands->FailPendingCommands(); // lets the caller go, so the test ends
        caller.join();
        EXPECT_EQ(result.code, SOCKET_COMMUNICATION);
        EXPECT_EQ(commands->PendingCount(), 0u);
        // The loss must clear both counts, or the next command would wait for a reply that can no
        // longer come.
        EXPECT_EQ(commands->OwedCount(), 0u);
        emulator_->clearReplyOverrides();
    }
}

TEST_F(ControlModuleTest, SendWritesAllBytesAndLogsThemUpToTheFirstZero)
{
    Connect();
    LogCapture log("ctl_send");
    // The command with its carriage return is 9 bytes; the zero and the x make it 11. Both sends
    // log the same text, since it stops at the zero, but the result counts every byte written.
    const uint8_t bytes[] = {'G', 'e', 't', 'W', 'i', 'd', 't', 'h', '\r', 0, 'x'};
    EXPECT_EQ(module_->SendToSensor(bytes, 9), SUCCESS);
    EXPECT_TRUE(emulator_->waitForCommand("GetWidth", testwait::kDeadline));
    EXPECT_EQ(module_->SendToSensor(bytes, sizeof bytes), SUCCESS);
    EXPECT_TRUE(log.Contains("[INFO]: Writing to socket GetWidth\r, result = 9\r\n"));
    EXPECT_TRUE(log.Contains("[INFO]: Writing to socket GetWidth\r, result = 11\r\n"));
}

TEST_F(ControlModuleTest, InitAfterConnectFetchesDescriptorThenSwitchesToGenDC)
{
    Connect();
    LogCapture log("ctl_init");
    ASSERT_TRUE(module_->InitAfterConnect());
    // The order matters: the descriptor is fetched and only then is the stream format switched.
    EXPECT_EQ(Take(), (Lines{"GetXmlDescriptor", "SetGenDCDataStream=1"}));
    EXPECT_EQ(emulator_->featureValue("GenDCDataStream"), std::optional<std::string>("1"));
    EXPECT_TRUE(module_->IsDescriptorParsed());
    // The results count the carriage return: 16 characters plus 1 give 17, and 20 plus 1 give 21
    // for the next line.
    EXPECT_TRUE(log.Contains("[INFO]: Writing to socket GetXmlDescriptor\r, result = 17"));
    EXPECT_TRUE(log.Contains("[INFO]: Writing to socket SetGenDCDataStream=1\r, result = 21"));

    // The descriptor's settings now reach the sensor by commands.
    SettingValue value;
    ASSERT_EQ(settings_->GetValue("ExposureTime", value).code, SUCCESS);
    EXPECT_EQ(value, SettingValue{2000});

    // Again: the descriptor is fetched and GenDC switched on again, but nothing is parsed twice (a
    // second registration would throw).
    ASSERT_NO_THROW(EXPECT_TRUE(module_->InitAfterConnect()));
    // GetExposureTime comes from the read above, which shows that the value was asked from the
    // sensor.
    EXPECT_EQ(Take(), (Lines{"GetExposureTime", "GetXmlDescriptor", "SetGenDCDataStream=1"}));
}

TEST_F(ControlModuleTest, InitAfterConnectFailsWithoutDescriptorOrWhenGenDCIsRefused)
{
    // Each case gives the fault to install, the commands that still go out and whether the
    // descriptor was parsed by then. Both fail, but the first stops before the GenDC command and
    // the second only after the settings are registered.
    struct Case {
        const char* name;
        std::function<void(emu::SensorEmulator&)> fault;
        Lines sent;
        bool parsed;
    };
    const Case cases[] = {
        {"no descriptor",
         [](emu::SensorEmulator& e) {
             emu::ReplyOverride silent;
             silent.noReply = true;
             e.setReplyOverride("GetXmlDescriptor", silent);
         },
         {"GetXmlDescriptor"},
         false},
        {"GenDC refused",
         [](emu::SensorEmulator& e) {
             emu::ReplyOverride refused;
             refused.returnCode = -2;
             e.setReplyOverride("SetGenDCDataStream", refused);
         },
         {"GetXmlDescriptor", "SetGenDCDataStream=1"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (module_)
            module_->Stop();
        // A fresh store for each case, so that the lookup of exposuretime below answers for this
        // case alone.
        settings_ = std::make_shared<SettingsInterface>();
        Make({300, 2000});
        // Removes the previous case's fault first, or the silent descriptor would also end the
        // second case early.
        emulator_->clearReplyOverrides();
        c.fault(*emulator_);
        Connect();
        emulator_->clearCommands();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(module_->InitAfterConnect());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(Take(), c.sent);
        EXPECT_EQ(module_->IsDescriptorParsed(), c.parsed);
        EXPECT_EQ(Registered("exposuretime"), c.parsed);
        // Off in both cases: the command was never sent in the first and was refused in the
        // second.
        EXPECT_EQ(emulator_->featureValue("GenDCDataStream"), std::optional<std::string>("0"));
    }
}

TEST_F(ControlModuleTest, BrokenDescriptorDoesNotFailTheConnect)
{
    // The text breaks off inside a tag, so it is not well-formed XML.
    emulator_->setDescriptorOverride(std::string("<settings><feature name=\"Broken\""));
    Connect();
    EXPECT_TRUE(module_->InitAfterConnect());
    // The flag says that the parsing step is done, not that it gave any settings: it is true here
    // although exposuretime is unknown.
    EXPECT_TRUE(module_->IsDescriptorParsed());
    EXPECT_FALSE(Registered("exposuretime"));
    EXPECT_EQ(emulator_->featureValue("GenDCDataStream"), std::optional<std::string>("1"));
}

TEST_F(ControlModuleTest, ContainersAreRoutedToTheirPartsById)
{
    Connect();
    // Descriptor container.
    std::string text;
    ASSERT_EQ(module_->GetDeviceDescriptor()->FetchXmlDescriptor(2000, text).code, SUCCESS);
    EXPECT_EQ(text, emulator_->descriptorText());
    // Command reply container.
    EXPECT_EQ(module_->GetCommandHandler()->SendTextCommand("SetExposureTime=3000").code, SUCCESS);
    EXPECT_EQ(emulator_->featureValue("ExposureTime"), std::optional<std::string>("3000"));
    // User-set file container (0x043A1101 in the wrapper).
    std::string payload;
    ASSERT_EQ(module_->GetUserSetTransferHandler()->ReadUserSetFile(2, payload, 2000).code, SUCCESS);
    EXPECT_EQ(std::optional<std::string>(payload), emulator_->userSetPayload(2));
    // Linearisation wrapper (first nested container 0x04FA0101), whole.
    ASSERT_EQ(module_->GetLinearisationTable()->Download("").code, SUCCESS);
    const auto database = module_->GetLinearisationTable()->GetDatabase();
    // Fatal, because the comparison below dereferences the pointer.
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(database->Data(), database->Data() + database->Size()),
              emulator_->linearisationContainer());
    // Nothing is left waiting: each reply completed the request it belonged to.
    EXPECT_EQ(module_->GetCommandHandler()->PendingCount(), 0u);
    EXPECT_EQ(module_->GetUserSetTransferHandler()->PendingCount(), 0u);
}

TEST_F(ControlModuleTest, UnusableRepliesAndStrayUserSetFilesAreLogged)
{
    Connect();
    LogCapture log("ctl_unusable");
    emu::ReplyOverride malformed;
    malformed.malformedXml = true;
    malformed.times = 1;
    emulator_->setReplyOverride("GetWidth", malformed);
    EXPECT_NE(module_->GetCommandHandler()->WriteCommand("GetWidth\r", "GetWidth", 300).code, SUCCESS);
    // The log is polled, since the line may be written after the command has returned.
    EXPECT_TRUE(eventually([&] { return log.Contains("[INFO]: COULD NOT HANDLE SENSOR COMMAND RESPONSE"); }));

    // The file comes after its download gave up: nobody takes it.
    emulator_->setUserSetDelivery(emu::UserSetDelivery::Late, 400ms);
    std::string payload;
    // The reader gives up after 100 ms while the file is sent only after 400 ms, so it arrives
    // with no request left to take it.
    EXPECT_EQ(module_->GetUserSetTransferHandler()->ReadUserSetFile(0, payload, 100).code, TIMEOUT);
    EXPECT_TRUE(eventually([&] { return log.Contains("[INFO]: COULD NOT HANDLE USER SET RESPONSE"); }));
}

TEST_F(ControlModuleTest, InitUserSetsLoadsTheDefaultUserSetOrLogsItsFailure)
{
    Connect();
    LogCapture log("ctl_user_sets");
    // Without the descriptor the default user set is unknown.
    EXPECT_NE(module_->InitUserSets().code, SUCCESS);
    EXPECT_TRUE(log.Contains("[ERROR]: Initialization of user sets failed"));

    ASSERT_TRUE(module_->InitAfterConnect());
    // Works on a copy and changes the emulator directly, without a command. The value 777 differs
    // from the stored 2000, so a load that did nothing would be noticed.
    emu::Feature exposure = *emulator_->features().find("ExposureTime");
    exposure.value = "777";
    emulator_->setFeature(exposure); // the default user set holds 2000
    Take();
    SDKError loaded = module_->InitUserSets();
    ASSERT_EQ(loaded.code, SUCCESS) << loaded.message;
    const Lines sent = Take();
    // Only the first two commands are fixed and more may follow; the check also guards the two
    // index accesses.
    ASSERT_GE(sent.size(), 2u);
    // The module first asks which user set is the default and then loads the one named in the
    // answer, here 0.
    EXPECT_EQ(sent[0], "GetUserSetDefault");
    EXPECT_EQ(sent[1], "UserSetFileLoad=0");
    EXPECT_EQ(emulator_->featureValue("ExposureTime"), std::optional<std::string>("2000"));

    emu::ReplyOverride refused;
    refused.returnCode = -34;
    emulator_->setReplyOverride("UserSetFileLoad", refused);
    // A new capture is needed because the first one already holds the same failure line from the
    // start of the test.
    LogCapture again("ctl_user_sets_again");
    EXPECT_NE(module_->InitUserSets().code, SUCCESS);
    EXPECT_TRUE(again.Contains("[ERROR]: Initialization of user sets failed"));
    // A failed load of the user set is reported but leaves the connection up.
    EXPECT_TRUE(module_->IsConnected());
}

TEST_F(ControlModuleTest, LargeUploadArrivesIntactWhileTheSensorReadsSlowly)
{
    emulator_->setControlReadPace(4096, 5ms);
    Connect();
    LogCapture log("ctl_upload");
    std::string payload(KvorUserSetTransferHandler::kMaxPayload, '\0');
    // The i / 256 term makes neighbouring blocks of 256 bytes differ: byte 0 is 0 and byte 256 is
    // 1. With i * 131 alone the pattern would repeat every 256 bytes, and a lost or swapped block
    // could go unnoticed.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
    const auto start = std::chrono::steady_clock::now();
    SDKError result = module_->GetUserSetTransferHandler()->WriteUserSetFile(1, payload, 5000);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(result.code, SUCCESS) << result.message;
    EXPECT_EQ(emulator_->userSetPayload(1), std::optional<std::string>(payload));
    // 65,555 bytes of container in 4 KiB reads 5 ms apart: the sensor really took its time.
    EXPECT_GE(elapsed, 60ms);
    // The line is 25 bytes long and is written together with the container, so the logged result
    // is 25 + 65555 = 65580. The logged text may run on into the container up to its first zero,
    // which is why the line and the result are looked up separately.
    const std::string line = "UserSetFileSave_1=65555\r\n";
    EXPECT_TRUE(log.Contains("[INFO]: Writing to socket " + line));
    EXPECT_TRUE(log.Contains(", result = " + std::to_string(line.size() + 65555)));
}

TEST_F(ControlModuleTest, SendThatCannotCompleteFailsAndClosesTheConnection)
{
    // The module is built before connecting, so that the send time-out is already set when the
    // connection comes up.
    Make();
    module_->GetNetworkEngine()->GetReceiver()->SetSendTimeout(200);
    // At one byte a second the sensor cannot drain the upload before the send time-out ends it.
    emulator_->setControlReadPace(1, 1000ms);
    Connect();
    LogCapture log("ctl_failed_send");
    // Far more than the socket buffers hold; the zero byte keeps the log line short.
    std::vector<uint8_t> bytes(16 << 20, 'a');
    // Four letters come before the zero, hence the aaaa in the expected log line.
    bytes[4] = 0;
    EXPECT_EQ(module_->SendToSensor(bytes.data(), static_cast<uint32_t>(bytes.size())), SOCKET_COMMUNICATION);
    EXPECT_TRUE(log.Contains("[INFO]: Writing to socket aaaa, result = -1"));
    // The rest of a half-sent command never follows on this connection.
    EXPECT_FALSE(module_->IsConnected());
    // The data holds no carriage return, so what did arrive never forms a command.
    EXPECT_TRUE(emulator_->commands().empty());
}

TEST_F(ControlModuleTest, SettingsOutliveTheModuleAndFailCleanly)
{
    Connect();
    ASSERT_TRUE(module_->InitAfterConnect());
    module_->Stop();
    // The store is shared with the fixture and survives the module. Its entries, from the parts as
    // well as from the descriptor, must then return an error instead of reaching into destroyed
    // objects.
    module_.reset();
    EXPECT_NE(settings_->SetValue("sdbdownload", SettingValue{std::string("")}).code, SUCCESS);
    EXPECT_NE(settings_->SetValue("ExposureTime", SettingValue{100}).code, SUCCESS);
    SettingValue value;
    EXPECT_NE(settings_->GetValue("xmldescriptor", value).code, SUCCESS);
    EXPECT_NE(settings_->SetValue("UserSetLoad", SettingValue{1}).code, SUCCESS);
}

} // namespace
