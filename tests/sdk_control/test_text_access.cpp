// Routing of written and read texts: the SDK's settings by name (with or without "Set"/"Get"), factory
// values, device settings as commands, anything else to the sensor unchanged; "min"/"max" endings,
// value typing and the caller's buffer.  The sensor is a command channel whose replies come back at
// once from a table, so every command sent is seen exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/control/KvorCommandHandler.h"
#include "sdk/control/TextAccess.h"
#include "sdk/stream/SettingsInterface.h"

namespace {

// Checks where a written or read text ends up by driving the text functions against a settings
// table and a sensor that answers out of a map. The fixture registers local settings, settings
// backed by functions, and device settings whose reads and writes go through the same command
// handler as the raw texts. Each table row then states the result code and the exact list of
// commands sent, so a command too many fails as surely as a missing one. Answers arrive inside the
// send itself, so nothing here waits or needs a second thread.
struct Reply {
    int code = 0; // the sensor's own code (-2: no such feature)
    // An empty text still gets its tags in the reply, with nothing between them.
    std::string current, min, max;
};

// The send callback keeps a pointer to this object, so a copied or moved instance would still
// record into the old one.
class FakeSensor {
public:
    FakeSensor()
    {
        // The reply is handed over before the send returns, on the same thread. The handler must
        // therefore have the command pending before it sends, and must not hold a lock that taking
        // the response needs.
        commands.SetSendCallback([this](const uint8_t* data, uint32_t length) -> int32_t {
            const std::string text(reinterpret_cast<const char*>(data), length);
            // Recorded raw, before any parsing, which is why the expected commands in the tables
            // end in a carriage return.
            sent.push_back(text);
            // "SetExposureTime=500\r" gives the line "SetExposureTime=500" and then the key
            // "SetExposureTime". Where either mark is absent, find returns npos and substr keeps
            // the whole text.
            const std::string line = text.substr(0, text.find('\r'));
            const std::string key = line.substr(0, line.find('='));
            const auto found = replies.find(key);
            // The look-up is exact in letter case: "GetWidth" is in the table, "GetWidthMax" is
            // not and gets -2, which the tests see as FEATURE_NOT_FOUND.
            const Reply reply = found != replies.end() ? found->second : Reply{-2, "", "", ""};
            // The texts go in without escaping, so table entries must not contain markup
            // characters.
            const std::string xml = "<return>" + std::to_string(reply.code) + "</return><command>" + key +
                                    "</command><current>" + reply.current + "</current><min>" + reply.min +
                                    "</min><max>" + reply.max + "</max>";
            commands.HandleCommandResponse(reinterpret_cast<const uint8_t*>(xml.data()),
                                           static_cast<uint32_t>(xml.size()));
            // The send counts as done even for an unknown feature; the refusal travels only in the
            // reply's code.
            return 0;
        });
    }

    KvorCommandHandler commands;
    std::vector<std::string> sent;
    // An entry of {} answers code 0 with empty texts. The empty key answers a lone carriage
    // return, the command that an empty text becomes. Adding an entry for a Gamma command or for
    // "GetWidthmax" would remove the refusals that the double sends in the tables depend on.
    std::map<std::string, Reply> replies = {
        {"SetExposureTime", {}},
        {"GetExposureTime", {0, "2000", "10", "100000"}},
        {"SetPayloadSize", {}},
        {"GetPayloadSize", {0, "98304", "", ""}},
        {"GetWidth", {0, "64", "1", "2048"}},
        {"SetGain", {}},
        {"", {}},
    };
};

class TextAccess : public testing::Test {
protected:
    using S = SettingsInterface;

    // Also called by hand in the write test to fill a fresh settings object, so it only adds
    // settings; the recorded commands, the reset counter and the probe stay as they are.
    void SetUp() override
    {
        settings->AddSetting("OutlierFilterSigma",
                             std::make_shared<S::LocalSetting>(READ_WRITE, 1.5f, SettingLimits(0.1f, 10.0f)));
        settings->AddSetting("OutlierFilter",
                             std::make_shared<S::LocalSetting>(READ_WRITE, 0, SettingLimits(0, 1)));
        // "Min" in the middle of the name must survive the look-up: only an ending selects a
        // limit, so "GetOutlierFilterMinClusterMin" reads this setting's minimum, 1.
        settings->AddSetting("OutlierFilterMinCluster",
                             std::make_shared<S::LocalSetting>(READ_WRITE, 5, SettingLimits(1, 100)));
        // Registered without limits, so a read of "LostFramesTotalMax" finds no answer here.
        settings->AddSetting("LostFramesTotal", std::make_shared<S::LocalSetting>(READ_ONLY, 7));
        settings->AddSetting("SerialNumber",
                             std::make_shared<S::LocalSetting>(READ_ONLY, std::string("22110042")));
        settings->AddSetting("Label", std::make_shared<S::LocalSetting>(READ_WRITE, std::string("abcd")));
        // There is no read function to call, so a read has to be refused by the access mode.
        settings->AddSetting("ResetStreamStatistics", std::make_shared<S::RemoteSetting>(
                                                          WRITE_ONLY, nullptr, [this](const SettingValue&) {
                                                              ++resets;
                                                              return SDKError();
                                                          }));
        // Keeps the value exactly as the setting receives it, so a test can look at the type
        // chosen for a text and not just at its printed form.
        settings->AddSetting("Probe", std::make_shared<S::RemoteSetting>(
                                          READ_WRITE,
                                          [this](SettingValue& value) {
                                              value = probe;
                                              return SDKError();
                                          },
                                          [this](const SettingValue& value) {
                                              probe = value;
                                              return SDKError();
                                          }));
        // An SDK action that answers -105 itself, as a user-set load with a key that names no setting.
        const SDKError leftOver(FEATURE_NOT_FOUND, "Loading user set failed for feature nosuchsetting");
        // The error is captured by copy because it is local to SetUp, while the functions live as
        // long as the setting.
        settings->AddSetting("FailingLoad", std::make_shared<S::RemoteSetting>(
                                                READ_WRITE, [leftOver](SettingValue&) { return leftOver; },
                                                [leftOver](const SettingValue&) { return leftOver; }));
        // The value type passes through to the command handler, which is how one "GetExposureTime"
        // command can serve the current value, the minimum or the maximum.
        auto read = [this](const std::string& name, SettingValue& value, ValueType which) {
            return sensor.commands.GetCommand(name, value, which);
        };
        auto write = [this](const std::string& name, const SettingValue& value) {
            return sensor.commands.SetCommand(name, value);
        };
        // Device settings keep the descriptor's letter case in their commands.
        settings->AddSetting("ExposureTime",
                             std::make_shared<S::RemoteSettingKvor>("ExposureTime", READ_WRITE, read, write));
        // The sensor's table has no entry for this one, so its device commands are refused.
        settings->AddSetting("Gamma",
                             std::make_shared<S::RemoteSettingKvor>("Gamma", READ_WRITE, read, write));
    }

    // A failed read comes back as "error" and its code, so a comparison with an expected value
    // fails with the reason visible. The 64 bytes must hold the longest value read back plus its
    // zero.
    std::string Read(const std::string& name)
    {
        char buffer[64] = {};
        const SDKError result = readSettingsData(*settings, name, buffer, sizeof buffer);
        return result.ok() ? std::string(buffer) : "error " + std::to_string(result.code);
    }

    std::shared_ptr<SettingsInterface> settings = std::make_shared<SettingsInterface>();
    FakeSensor sensor;
    int resets = 0;
    SettingValue probe;
};

TEST(TextHelpers, SplitAndStripFollowTheirExactLowerCaseRules)
{
    struct Split {
        const char* text;
        const char* key;
        const char* value;
        bool equals;
    };
    // The split is at the first equals sign, so "a=b=c" keeps "b=c" as its value. "a" and "a="
    // both give an empty value and differ only in hasEquals.
    for (const Split& c :
         {Split{"a=b=c", "a", "b=c", true}, Split{"a", "a", "", false}, Split{"a=", "a", "", true},
          Split{"=5", "", "5", true}, Split{"", "", "", false}}) {
        const KeyValueText split = splitKeyValue(c.text);
        EXPECT_EQ(split.key, c.key) << c.text;
        EXPECT_EQ(split.value, c.value) << c.text;
        EXPECT_EQ(split.hasEquals, c.equals) << c.text;
    }

    struct Prefix {
        const char* name;
        const char* stripped;
    };
    // At most one prefix comes off: "setgetgain" becomes "getgain", not "gain". A name that is
    // only the prefix becomes empty.
    for (const Prefix& c :
         {Prefix{"setgain", "gain"}, Prefix{"getgain", "gain"}, Prefix{"setgetgain", "getgain"},
          Prefix{"SetGain", "SetGain"}, Prefix{"se", "se"}, Prefix{"set", ""}, Prefix{"gainset", "gainset"}})
        EXPECT_EQ(stripSetGetPrefix(c.name), c.stripped) << c.name;

    struct Suffix {
        const char* name;
        const char* stripped;
        ValueType which;
        bool done;
    };
    // One ending comes off per call, so "minmax" leaves "min" with VALUE_MAX.
    for (const Suffix& c :
         {Suffix{"widthmin", "width", VALUE_MIN, true}, Suffix{"widthmax", "width", VALUE_MAX, true},
          Suffix{"widthMax", "widthMax", VALUE_CURRENT, false}, Suffix{"minmax", "min", VALUE_MAX, true},
          Suffix{"mi", "mi", VALUE_CURRENT, false}, Suffix{"width", "width", VALUE_CURRENT, false}}) {
        // The name is changed in place, so each row works on its own copy.
        std::string name = c.name;
        // Starts at a value no unstripped row expects, which shows that the function sets
        // VALUE_CURRENT itself when it finds no ending.
        ValueType which = VALUE_MIN;
        EXPECT_EQ(stripMinMaxSuffix(name, which), c.done) << c.name;
        EXPECT_EQ(name, c.stripped) << c.name;
        EXPECT_EQ(which, c.which) << c.name;
    }
}

TEST_F(TextAccess, WritesAreRoutedToSettingsFactoryValuesDeviceSettingsOrTheSensor)
{
    struct Case {
        const char* text;
        int32_t result;
        std::vector<std::string> sent;
        const char* readName = nullptr; // read back afterwards, when given
        const char* readValue = nullptr;
    };
    // A device setting's value is typed and printed again, so "500.0" goes out as "500", and
    // "exposuretime=700" goes out under the registered spelling. A text for the sensor itself is
    // cut at its first carriage return. The value 99 exceeds the limit of 10 and leaves the 1.5 in
    // place.
    const Case cases[] = {
        {"OutlierFilterSigma=2.5", SUCCESS, {}, "OutlierFilterSigma", "2.5"},
        {"SetOutlierFilterSigma=3.5", SUCCESS, {}, "OutlierFilterSigma", "3.5"},
        {"GetOutlierFilter=1", SUCCESS, {}, "OutlierFilter", "1"}, // either prefix reaches the setting
        {"OUTLIERFILTER=1", SUCCESS, {}, "outlierfilter", "1"},
        {"SetOutlierFilterSigma=99", ARGUMENT_OUT_OF_RANGE, {}, "OutlierFilterSigma", "1.5"},
        {"SerialNumber=5", FEATURE_NOT_WRITEABLE, {}, "SerialNumber", "22110042"},
        {"SetSerialNumber=5", FEATURE_NOT_WRITEABLE, {}},
        {"LostFramesTotal=3", FEATURE_NOT_WRITEABLE, {}, "LostFramesTotal", "7"},
        {"ResetStreamStatistics", SUCCESS, {}},
        {"SetExposureTime=500", SUCCESS, {"SetExposureTime=500\r"}},
        {"SetExposureTime=500.0", SUCCESS, {"SetExposureTime=500\r"}},
        {"exposuretime=700", SUCCESS, {"SetExposureTime=700\r"}},
        {"SetPayloadSize=3", SUCCESS, {"SetPayloadSize=3\r"}},
        {"SetGain=1\rSetGain=2", SUCCESS, {"SetGain=1\r"}},
        {"SetGain=1\r\nSetGain=2", SUCCESS, {"SetGain=1\r"}},
        {"SetGain=1\nSetGain=2", ARGUMENT_INVALID, {}}, // a line feed would smuggle a second command
        {"", SUCCESS, {"\r"}},
        {"SetNoSuchThing=1", FEATURE_NOT_FOUND, {"SetNoSuchThing=1\r"}},
        // An SDK setting has the last word whatever its action answers: nothing goes to the sensor.
        {"FailingLoad=1", FEATURE_NOT_FOUND, {}},
        {"SetFailingLoad=1", FEATURE_NOT_FOUND, {}},
        // The sensor does not know a descriptor setting: the caller's text goes out once more as it is.
        {"SetGamma=1", FEATURE_NOT_FOUND, {"SetGamma=1\r", "SetGamma=1\r"}},
    };
    for (const Case& c : cases) {
        settings = std::make_shared<SettingsInterface>(); // every case starts from the same settings
        // The new settings object is empty until this runs. The functions it registers capture the
        // fixture, not the settings object, so replacing that object leaves none of them dangling.
        SetUp();
        sensor.sent.clear();
        resets = 0;
        EXPECT_EQ(writeSensorData(*settings, &sensor.commands, c.text).code, c.result) << c.text;
        EXPECT_EQ(sensor.sent, c.sent) << c.text;
        // Rows without a name to read back leave the pointer null and check only the code and the
        // commands.
        if (c.readName) {
            EXPECT_EQ(Read(c.readName), c.readValue) << c.text;
        }
    }
    EXPECT_EQ(writeSensorData(*settings, &sensor.commands, "resetstreamstatistics").code, SUCCESS);
    // The loop sets the counter to zero before each row and the last row does not raise it, so
    // exactly one run is left from the lower-case write above.
    EXPECT_EQ(resets, 1);
    // Refused commands must leave the pending list too, not only the answered ones that succeeded.
    EXPECT_EQ(sensor.commands.PendingCount(), 0u);
}

TEST_F(TextAccess, ReadsSelectValueMinimumOrMaximumAndGoToTheSensorLast)
{
    struct Case {
        const char* name;
        int32_t result;
        const char* answer;
        std::vector<std::string> sent;
    };
    // "GetWidthmax" first goes out whole and is refused; then the ending comes off and "GetWidth"
    // supplies its maximum, 2048. "GetExposureTimeMax" needs one command, because the settings
    // look-up ignores case and already knows the limit wanted. "GetGamma" goes out twice: once
    // from the device setting, once as the caller's own text.
    const Case cases[] = {
        {"OutlierFilterSigma", SUCCESS, "1.5", {}},
        {"OUTLIERFILTERSIGMA", SUCCESS, "1.5", {}},
        {"GetOutlierFilterSigma", SUCCESS, "1.5", {}},
        {"GetOutlierFilterSigmaMax", SUCCESS, "10", {}},
        {"OutlierFilterSigmamin", SUCCESS, "0.1", {}},
        {"GetOutlierFilterMinClusterMin", SUCCESS, "1", {}},
        {"OutlierFilterMinCluster", SUCCESS, "5", {}},
        {"LostFramesTotal", SUCCESS, "7", {}},
        {"SerialNumber", SUCCESS, "22110042", {}},
        {"ResetStreamStatistics", FEATURE_NOT_READABLE, "", {}}, // and no device is asked
        {"GetExposureTime", SUCCESS, "2000", {"GetExposureTime\r"}},
        {"GetExposureTimeMax", SUCCESS, "100000", {"GetExposureTime\r"}},
        {"GetPayloadSize", SUCCESS, "98304", {"GetPayloadSize\r"}},
        // Only a lower-case ending is taken off on the device path.
        {"GetWidthmax", SUCCESS, "2048", {"GetWidthmax\r", "GetWidth\r"}},
        {"GetWidthmin", SUCCESS, "1", {"GetWidthmin\r", "GetWidth\r"}},
        {"GetWidthMax", FEATURE_NOT_FOUND, "", {"GetWidthMax\r"}},
        {"ax", FEATURE_NOT_FOUND, "", {"ax\r"}},
        {"GetGamma", FEATURE_NOT_FOUND, "", {"GetGamma\r", "GetGamma\r"}},
        {"FailingLoad", FEATURE_NOT_FOUND, "", {}},
        // A limit the SDK setting does not have is no answer: the name goes on to the sensor.
        {"LostFramesTotalMax", FEATURE_NOT_FOUND, "", {"LostFramesTotalMax\r"}},
        {"GetFailingLoad", FEATURE_NOT_FOUND, "", {}},
        {"", SUCCESS, "", {"\r"}},
    };
    // The settings are not rebuilt between rows as in the write test, since no row writes one.
    for (const Case& c : cases) {
        sensor.sent.clear();
        char buffer[64];
        // With no zero anywhere in the buffer beforehand, the string comparison passes only if the
        // read wrote its own terminator, even for an empty answer.
        std::memset(buffer, 'x', sizeof buffer);
        const SDKError result = readSensorData(*settings, &sensor.commands, c.name, buffer, sizeof buffer);
        EXPECT_EQ(result.code, c.result) << c.name;
        if (result.ok()) {
            EXPECT_STREQ(buffer, c.answer) << c.name;
        }
        EXPECT_EQ(sensor.sent, c.sent) << c.name;
    }
}

TEST_F(TextAccess, WrittenValuesAreTypedByTheOneRule)
{
    struct Case {
        const char* text;
        size_t index;
        const char* shown;
    };
    // "007" stays text, so its leading zeros are kept, and so does "2147483648", one more than a
    // 32-bit signed integer holds. "5." counts as a float and prints as "5", while an exponent as
    // in "1e5" makes it text.
    const Case cases[] = {
        {"Probe=0", SettingValueIndex::Integer, "0"},
        {"Probe=-5", SettingValueIndex::Integer, "-5"},
        {"Probe=007", SettingValueIndex::Text, "007"},
        {"Probe=1.5", SettingValueIndex::Float, "1.5"},
        {"Probe=5.", SettingValueIndex::Float, "5"},
        {"Probe=1e5", SettingValueIndex::Text, "1e5"},
        {"Probe", SettingValueIndex::None, ""},
        {"Probe=", SettingValueIndex::None, ""},
        {"SetProbe=a=b", SettingValueIndex::Text, "a=b"},
        {"Probe=2147483648", SettingValueIndex::Text, "2147483648"},
    };
    for (const Case& c : cases) {
        // Preset to a text so that the rows expecting None prove the write reached the setting and
        // replaced the old value.
        probe = std::string("unchanged");
        EXPECT_EQ(writeSensorData(*settings, &sensor.commands, c.text).code, SUCCESS) << c.text;
        EXPECT_EQ(probe.index(), c.index) << c.text;
        EXPECT_EQ(settingValueToText(probe), c.shown) << c.text;
    }
    // The list is never cleared in this test, so this covers all rows at once.
    EXPECT_TRUE(sensor.sent.empty());
}

TEST_F(TextAccess, AnswersFitTheBufferOnlyWithTheirTerminatingZero)
{
    // Larger than the lengths passed for it below, so the filler shows which bytes a call touched.
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(readSettingsData(*settings, "Label", buffer, 5).code, SUCCESS); // "abcd" and its zero
    EXPECT_STREQ(buffer, "abcd");

    std::memset(buffer, 'x', sizeof buffer);
    // "abcd" needs five bytes. With four, the caller gets an empty string and no cut-off piece:
    // the first byte becomes zero and the second keeps its filler.
    EXPECT_EQ(readSettingsData(*settings, "Label", buffer, 4).code, RETURN_BUFFER_TOO_SMALL);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');

    std::memset(buffer, 'x', sizeof buffer);
    // A length of zero is answered like a missing buffer, and not even a terminator is written.
    EXPECT_EQ(readSettingsData(*settings, "Label", buffer, 0).code, ARGUMENT_NULLPTR);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(readSettingsData(*settings, "Label", buffer, -1).code, RETURN_BUFFER_TOO_SMALL);
    EXPECT_EQ(buffer[0], 'x'); // a negative length leaves the buffer alone
    EXPECT_EQ(readSettingsData(*settings, "Label", nullptr, 8).code, ARGUMENT_NULLPTR);

    // A device answer that does not fit ends the read: no second command.
    EXPECT_EQ(readSensorData(*settings, &sensor.commands, "GetPayloadSize", buffer, 5).code,
              RETURN_BUFFER_TOO_SMALL);
    EXPECT_EQ(buffer[0], '\0');
    // "98304" needs six bytes with its zero, so a length of five fails after one command, and six
    // succeeds below.
    EXPECT_EQ(sensor.sent, std::vector<std::string>{"GetPayloadSize\r"});
    EXPECT_EQ(readSensorData(*settings, &sensor.commands, "GetPayloadSize", buffer, 6).code, SUCCESS);
    EXPECT_STREQ(buffer, "98304");
}

TEST(TextAccessWithoutSensor, AnEmptySettingsInterfaceFindsNothing)
{
    SettingsInterface global;
    char buffer[16];
    // A prefixed write, a bare name, an empty text and a name with a limit ending. The empty text
    // succeeds in the fixture because the sensor answers it; here nothing can.
    for (const char* text : {"SetAnything=1", "Anything", "", "GetAnythingMax"}) {
        EXPECT_EQ(writeSettingsData(global, text).code, FEATURE_NOT_FOUND) << text;
        EXPECT_EQ(readSettingsData(global, text, buffer, sizeof buffer).code, FEATURE_NOT_FOUND) << text;
        // Without a command channel the settings' answer stands.
        EXPECT_EQ(writeSensorData(global, nullptr, text).code, FEATURE_NOT_FOUND) << text;
        EXPECT_EQ(readSensorData(global, nullptr, text, buffer, sizeof buffer).code, FEATURE_NOT_FOUND)
            << text;
    }
}

} // namespace
