// ctest-labels: tsan
// The acquisition-priority preset: over plain settings (the read-back table), and against the sensor
// emulator through the real control module, where the exact commands and their order are visible.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sdk/control/AcquisitionPriorityHandler.h"
#include "sdk/control/KvorControlModule.h"
#include "sdk/stream/SettingsInterface.h"
#include "tests/sdk_control/SensorControlFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitFor.h"
#include "tools/emulator/LoopbackAddress.h"
#include "tools/emulator/SensorEmulator.h"

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

// Checks how a priority number turns into a Decimation and StackSize pair chosen by the current
// Engine3D, and how that pair turns back into a number, 0 being the answer when no preset matches.
// The first tests fill a bare SettingsInterface and use the setting that the handler registers
// there. The fixture's tests run against an emulated sensor: Prepare sets the engine and an
// unmatched pair and empties the command record, Write or Read goes through settings_, and Take
// returns what arrived and empties the record again. The handler has to be built on the interface
// before the setting can be used.
std::shared_ptr<SettingsInterface::LocalSetting> integer(int32_t v)
{
    return std::make_shared<SettingsInterface::LocalSetting>(READ_WRITE, SettingValue{v});
}

// ---- over local settings: which preset a pair reads back as

struct ReadCase {
    // The first three are the stored settings, the last the priority they must read as: {1, 2, 14,
    // 2} is engine 1 with decimation 2 and stack size 14, read as priority 2.
    int32_t engine, decimation, stackSize, expected;
};

class PriorityOverLocalSettings : public testing::TestWithParam<ReadCase> {};

TEST_P(PriorityOverLocalSettings, ReadMatchesPresetOfCurrentEngine)
{
    const ReadCase c = GetParam();
    auto settings = std::make_shared<SettingsInterface>();
    settings->AddSetting("Engine3D", integer(c.engine));
    settings->AddSetting("Decimation", integer(c.decimation));
    settings->AddSetting("StackSize", integer(c.stackSize));
    // The constructor registers AcquisitionPriority in the interface; without it the read below
    // would find no such setting.
    AcquisitionPriorityHandler handler(settings);
    SettingValue value;
    // The lower-case name must find the setting registered as AcquisitionPriority, so the lookup
    // ignores case.
    ASSERT_EQ(settings->GetValue("acquisitionpriority", value).code, SUCCESS);
    EXPECT_EQ(value, SettingValue{c.expected});
}

// A pair counts only for its own engine and only as a whole: 1 and 26 is priority 1 on engine 1
// but reads as 0 on engine 0, and 1 with 14 mixes two presets of engine 1 and also reads as 0.
INSTANTIATE_TEST_SUITE_P(Pairs, PriorityOverLocalSettings,
                         testing::Values(ReadCase{0, 1, 23, 1}, ReadCase{0, 1, 26, 0}, ReadCase{0, 2, 14, 0},
                                         ReadCase{0, 2, 23, 0}, ReadCase{1, 1, 26, 1}, ReadCase{1, 2, 14, 2},
                                         ReadCase{1, 1, 23, 0}, ReadCase{1, 1, 14, 0}, ReadCase{1, 3, 5, 0}));

TEST(PriorityRegistration, RegistersRemovesAndLogsWithoutInterface)
{
    auto settings = std::make_shared<SettingsInterface>();
    {
        AcquisitionPriorityHandler handler(settings);
        std::shared_ptr<SettingsInterface::BaseSetting> setting;
        ASSERT_EQ(settings->FindSetting("AcquisitionPriority", setting).code, SUCCESS);
        EXPECT_EQ(setting->GetAccessMode(), READ_WRITE);
        handler.UnregisterSettings();
        EXPECT_EQ(settings->FindSetting("AcquisitionPriority", setting).code, FEATURE_NOT_FOUND);

        // A new interface gets the setting; the handler then works on that one.
        auto other = std::make_shared<SettingsInterface>();
        handler.SetSettingsInterface(other);
        EXPECT_EQ(other->FindSetting("acquisitionpriority", setting).code, SUCCESS);
    }

    // The capture has to start before the orphan is built, because the constructor itself logs the
    // first of the two errors.
    LogCapture log("priority_registration");
    AcquisitionPriorityHandler orphan(nullptr);
    orphan.UnregisterSettings();
    EXPECT_TRUE(
        log.Contains("[ERROR]: Internal Settings not found. Can't register AcquisitionPriority setting."));
    EXPECT_TRUE(
        log.Contains("[ERROR]: Internal Settings not found. Can't unregister AcquisitionPriority setting."));
    SettingValue value;
    // With no interface both calls answer UNHANDLED, even for a priority of 1, which is valid
    // elsewhere.
    EXPECT_EQ(orphan.GetAcquisitionPriority(value).code, UNHANDLED);
    EXPECT_EQ(orphan.SetAcquisitionPriority(SettingValue{1}).code, UNHANDLED);
}

TEST(PriorityRegistration, SettingOutlivingItsHandlerStillWorks)
{
    auto settings = std::make_shared<SettingsInterface>();
    settings->AddSetting("Engine3D", integer(1));
    settings->AddSetting("Decimation", integer(1));
    settings->AddSetting("StackSize", integer(1));
    // Destroys the handler at once. Unlike UnregisterSettings, destruction leaves the setting in
    // the interface, so the setting must not depend on the handler object still being there.
    std::make_unique<AcquisitionPriorityHandler>(settings).reset();
    ASSERT_EQ(settings->SetValue("AcquisitionPriority", SettingValue{2}).code, SUCCESS);
    SettingValue value;
    ASSERT_EQ(settings->GetValue("StackSize", value).code, SUCCESS);
    // Engine 1 with priority 2 is the pair 2 and 14, so the stack size has moved from 1 to 14.
    EXPECT_EQ(value, SettingValue{14});
}

// ---- against the sensor emulator

class PriorityOnSensor : public sdktest::SensorControlFixture {
protected:
    // The order matters: the sensor must run before the module connects, and the handler is put on
    // settings_ after the module has been initialised.
    void SetUp() override
    {
        StartSensor();
        MakeModule(KvorControlModule::Timeouts{5000, 5000});
        // A failed assertion inside ConnectModule returns only from that method; this macro makes
        // SetUp stop as well.
        ASSERT_NO_FATAL_FAILURE(ConnectModule());
        ASSERT_TRUE(module_->InitAfterConnect());
        handler_ = std::make_unique<AcquisitionPriorityHandler>(settings_);
    }

    // Changes the value in the emulator itself, past the SDK. The rest of the feature, such as its
    // limits, is copied from the present one.
    void SetSensor(const std::string& name, const std::string& value)
    {
        // Kept in a named local because feature points into this table and is read further down.
        const emu::FeatureTable table = emulator_->features();
        const emu::Feature* feature = table.find(name);
        ASSERT_NE(feature, nullptr) << name;
        emu::Feature changed = *feature;
        changed.value = value;
        emulator_->setFeature(changed);
    }
    // Engine, and a pair that matches no preset, so every write shows.
    void Prepare(int32_t engine)
    {
        SetSensor("Engine3D", std::to_string(engine));
        SetSensor("Decimation", "3");
        SetSensor("StackSize", "5");
        // Empties the record so that the next Take shows only what the test itself causes.
        emulator_->clearCommands();
    }
    // The commands the sensor received since the last call.
    Lines Take()
    {
        Lines lines = emulator_->commands();
        emulator_->clearCommands();
        return lines;
    }
    SDKError Write(const SettingValue& value) { return settings_->SetValue("AcquisitionPriority", value); }
    SDKError Read(SettingValue& value) { return settings_->GetValue("acquisitionpriority", value); }

    // A full read asks the sensor for all three values again, in this order; the priority is
    // worked out from the answers and not from the last value written.
    const Lines kRead = {"GetEngine3D", "GetDecimation", "GetStackSize"};

    // As a member of the derived fixture it is destroyed before the members of the base.
    std::unique_ptr<AcquisitionPriorityHandler> handler_;
};

TEST_F(PriorityOnSensor, EveryPresetOfEachEngineSendsItsPairInOrderAndReadsBack)
{
    // The strings are what the sensor must hold after the write, and readBack is the priority that
    // this pair then gives.
    struct Case {
        int32_t engine, priority, code;
        Lines sent;
        std::string decimation, stackSize;
        int32_t readBack;
    };
    // Priority 0 asks for the engine and changes nothing, so 3 and 5 stay. Priority 2 on engine 0
    // is refused once the engine is known and before any Set command, which also leaves 3 and 5,
    // read back as 0.
    const Case cases[] = {
        {0, 0, SUCCESS, {"GetEngine3D"}, "3", "5", 0},
        {0, 1, SUCCESS, {"GetEngine3D", "SetDecimation=1", "SetStackSize=23"}, "1", "23", 1},
        {0, 2, ARGUMENT_INVALID, {"GetEngine3D"}, "3", "5", 0},
        {1, 0, SUCCESS, {"GetEngine3D"}, "3", "5", 0},
        {1, 1, SUCCESS, {"GetEngine3D", "SetDecimation=1", "SetStackSize=26"}, "1", "26", 1},
        {1, 2, SUCCESS, {"GetEngine3D", "SetDecimation=2", "SetStackSize=14"}, "2", "14", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("engine " + std::to_string(c.engine) + " priority " + std::to_string(c.priority));
        // Without this the pair set by one case would still be there in the next, and a write that
        // sends nothing could not be told from one that does.
        Prepare(c.engine);
        SDKError result = Write(SettingValue{c.priority});
        EXPECT_EQ(result.code, c.code) << result.message;
        // Take also empties the record, so the comparison with kRead below sees the read alone.
        EXPECT_EQ(Take(), c.sent);
        EXPECT_EQ(emulator_->featureValue("Decimation"), std::optional<std::string>(c.decimation));
        EXPECT_EQ(emulator_->featureValue("StackSize"), std::optional<std::string>(c.stackSize));

        SettingValue value;
        ASSERT_EQ(Read(value).code, SUCCESS);
        EXPECT_EQ(value, SettingValue{c.readBack});
        EXPECT_EQ(Take(), kRead);
    }
}

TEST_F(PriorityOnSensor, FastOnStripeEngineIsRefusedWithLogLine)
{
    LogCapture log("priority_stripe_fast");
    Prepare(0);
    SDKError result = Write(SettingValue{2});
    EXPECT_EQ(result.code, ARGUMENT_INVALID);
    EXPECT_EQ(result.message, "Specfied AcquisitionPriority not available.");
    EXPECT_TRUE(
        log.Contains("[ERROR]: Fast acquisition preset not available for Stripe acquisition engine."));
}

TEST_F(PriorityOnSensor, InvalidValuesAreRefusedBeforeAnythingIsSent)
{
    Prepare(1);
    struct Case {
        // A null message means that the wording is left open and the text just may not be empty.
        SettingValue value;
        const char* message;
    };
    // 3 and -1 are integers outside the range 0 to 2. The float 1.0 and the text "1" are refused
    // for their type and not converted to the valid integer 1.
    const Case cases[] = {
        {SettingValue{3}, nullptr},
        {SettingValue{-1}, nullptr},
        {SettingValue{1.0f}, "Set Acquisition Priority value has to be integer."},
        {SettingValue{std::string("1")}, "Set Acquisition Priority value has to be integer."},
        {SettingValue{}, "Set Acquisition Priority value has to be integer."},
    };
    for (const Case& c : cases) {
        SDKError result = Write(c.value);
        EXPECT_EQ(result.code, ARGUMENT_INVALID) << settingValueToText(c.value);
        if (c.message)
            EXPECT_EQ(result.message, c.message);
        else
            EXPECT_FALSE(result.message.empty());
    }
    // Not even GetEngine3D went out: the value is checked before the engine is asked for, whereas
    // a preset the engine lacks is refused after that question.
    EXPECT_TRUE(Take().empty());
}

TEST_F(PriorityOnSensor, PairChangedByUserReadsAsIndividual)
{
    Prepare(1);
    ASSERT_EQ(Write(SettingValue{1}).code, SUCCESS);
    // Priority 1 on engine 1 had set 1 and 26; with 1 and 20 no preset matches, so the read gives
    // 0.
    ASSERT_EQ(settings_->SetValue("StackSize", SettingValue{20}).code, SUCCESS);
    SettingValue value;
    ASSERT_EQ(Read(value).code, SUCCESS);
    EXPECT_EQ(value, SettingValue{0});
}

TEST_F(PriorityOnSensor, UnusableEngineFailsReadsAndWritesWithoutWriting)
{
    LogCapture log("priority_engine");
    // An engine the presets do not know.
    emu::Feature engine = *emulator_->features().find("Engine3D");
    engine.value = "2";
    // The limit is raised together with the value so that 2 lies inside the feature's own range.
    engine.max = 2;
    emulator_->setFeature(engine);
    emulator_->clearCommands();
    SettingValue value;
    SDKError read = Read(value);
    EXPECT_EQ(read.code, UNHANDLED);
    EXPECT_EQ(read.message, "Couldn't read acquisition engine 3D");
    SDKError write = Write(SettingValue{1});
    EXPECT_EQ(write.code, UNHANDLED);
    EXPECT_EQ(write.message, "Couldn't read acquisition engine 3D");
    // One question from the read and one from the write: both stop there, so neither the pair is
    // read nor a preset sent.
    EXPECT_EQ(Take(), (Lines{"GetEngine3D", "GetEngine3D"}));
    EXPECT_TRUE(log.Contains("[ERROR]: Couldn't read acquisition engine 3D"));

    // An engine the sensor refuses to tell.
    emu::ReplyOverride refused;
    refused.returnCode = -2;
    emulator_->setReplyOverride("GetEngine3D", refused);
    // The result is UNHANDLED here too, and not a code taken from the sensor's refusal.
    EXPECT_EQ(Read(value).code, UNHANDLED);
    EXPECT_EQ(Write(SettingValue{2}).code, UNHANDLED);
    EXPECT_EQ(Take(), (Lines{"GetEngine3D", "GetEngine3D"}));
}

TEST_F(PriorityOnSensor, RefusedDecimationStopsAndRefusedStackSizeKeepsDecimation)
{
    emu::ReplyOverride refused;
    refused.returnCode = -34;
    // The refusal serves one command and is then used up, so it has to be set again before each
    // command that should fail.
    refused.times = 1;

    // The answer of a refused write is the channel's own answer, unchanged.
    Prepare(1);
    emulator_->setReplyOverride("SetDecimation", refused);
    // Writing the feature directly gives the answer to compare with. It uses up the refusal, which
    // is why the same one is set again before the preset is written.
    const SDKError direct = settings_->SetValue("Decimation", SettingValue{1});
    ASSERT_NE(direct.code, SUCCESS);
    emulator_->setReplyOverride("SetDecimation", refused);
    // Drops the command of the direct write, so that the list below holds the preset's commands
    // only.
    Take();
    SDKError result = Write(SettingValue{1});
    EXPECT_EQ(result.code, direct.code);
    EXPECT_EQ(result.message, direct.message);
    EXPECT_EQ(Take(), (Lines{"GetEngine3D", "SetDecimation=1"}));
    // The refused decimation stays at 3 and the stack size is not sent at all, so the pair is
    // untouched.
    EXPECT_EQ(emulator_->featureValue("Decimation"), std::optional<std::string>("3"));

    Prepare(1);
    emulator_->setReplyOverride("SetStackSize", refused);
    result = Write(SettingValue{2});
    EXPECT_NE(result.code, SUCCESS);
    EXPECT_EQ(Take(), (Lines{"GetEngine3D", "SetDecimation=2", "SetStackSize=14"}));
    // There is no way back to the old decimation: the sensor is left with 2 and 5, half of the
    // preset.
    EXPECT_EQ(emulator_->featureValue("Decimation"), std::optional<std::string>("2"));
    EXPECT_EQ(emulator_->featureValue("StackSize"), std::optional<std::string>("5"));
}

TEST_F(PriorityOnSensor, UnreadablePairFailsTheRead)
{
    emu::ReplyOverride refused;
    refused.returnCode = -2;
    refused.times = 1;
    SettingValue value;
    emulator_->setReplyOverride("GetDecimation", refused);
    SDKError result = Read(value);
    EXPECT_EQ(result.code, FEATURE_NOT_READABLE);
    EXPECT_EQ(result.message, "Couldn't read decimation");
    // The refusal of GetDecimation was used up by the first read, so this read gets past the
    // decimation and fails at the stack size.
    emulator_->setReplyOverride("GetStackSize", refused);
    result = Read(value);
    EXPECT_EQ(result.code, FEATURE_NOT_READABLE);
    EXPECT_EQ(result.message, "Couldn't read stacksize");
}

} // namespace
