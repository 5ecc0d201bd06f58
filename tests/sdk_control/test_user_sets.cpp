// User sets: the payload of the read-write settings, applying a payload in up to three passes, the keys a
// payload may not set, files, the eight settings and the calls towards the sensor's slots.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/control/UserSetHandler.h"
#include "sdk/stream/SettingsInterface.h"
#include "tests/support/LogCapture.h"

namespace fs = std::filesystem;

namespace {

// Searches on from one character after each hit, so overlapping hits count: "aa" is found twice in
// "aaa". The tests use it to count log lines, which shows how many passes a load made.
size_t occurrences(const std::string& text, const std::string& piece)
{
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

// Reads in binary mode so that the text compares byte for byte with a payload. A file that cannot
// be opened gives an empty string, not an error.
std::string readUserSetFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the user-set handler against settings held in memory, with no sensor. The settings cover
// read-write, read-only and write-only access, the write-only ones record that they ran, and two
// callbacks can stand in for the sensor's slots.
class UserSets : public testing::Test {
protected:
    using S = SettingsInterface;

    // The handler is created after the settings it is to save, and adds its own settings to the
    // same interface. That is how tests reach it both directly and through names such as
    // UserSetLoad.
    void SetUp() override
    {
        settings->AddSetting("OutlierFilter",
                             std::make_shared<S::LocalSetting>(READ_WRITE, 0, SettingLimits(0, 1)));
        settings->AddSetting("OutlierFilterSigma", std::make_shared<S::LocalSetting>(READ_WRITE, 1.5f));
        settings->AddSetting("TransformationName",
                             std::make_shared<S::LocalSetting>(READ_WRITE, std::string("none")));
        settings->AddSetting("LostFramesTotal", std::make_shared<S::LocalSetting>(READ_ONLY, 7));
        // Builds a setter that notes its name instead of acting, so a test can prove that loading
        // or saving triggered nothing. The name is kept as a pointer, which holds because the
        // names are string literals.
        auto action = [this](const char* name) {
            return [this, name](const SettingValue&) {
                actions.push_back(name);
                return SDKError();
            };
        };
        for (const char* name :
             {"ResetStreamStatistics", "SaveLastGenDCContainer", "LoadTransformation", "sdbdownload"})
            settings->AddSetting(name, std::make_shared<S::RemoteSetting>(WRITE_ONLY, nullptr, action(name)));
        handler = std::make_unique<UserSetHandler>(settings);

        // Process id and test name together keep test processes that run at the same time out of
        // each other's folder.
        dir = fs::temp_directory_path() / ("ort_usersets_" + std::to_string(getpid()) + "_" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that broke off may have left a folder behind under the same process id.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Drops the result code, so a read that fails shows up only through the value. Tests that care
    // about the code call GetValue themselves.
    SettingValue Value(const std::string& name)
    {
        SettingValue value;
        settings->GetValue(name, value);
        return value;
    }
    // Checks the code as well, so a failed save is reported even where a test compares nothing but
    // the text.
    std::string Payload()
    {
        std::string payload;
        EXPECT_EQ(handler->SaveToString(payload).code, SUCCESS);
        return payload;
    }
    // A device-side stand-in for the two transfer callbacks.
    void InstallSensorSlots()
    {
        // All slot numbers share one payload. It is handed over even when readResult is a failure,
        // so a handler that applied the payload of a failed read would be noticed.
        handler->SetFileReadCallback([this](int32_t n, std::string& payload, uint32_t timeoutMs) {
            reads.push_back({n, timeoutMs});
            payload = slotPayload;
            return SDKError(readResult);
        });
        handler->SetFileWriteCallback([this](int32_t n, const std::string& payload, uint32_t timeoutMs) {
            writes.push_back({n, timeoutMs});
            slotPayload = payload;
            return SDKError();
        });
    }

    std::shared_ptr<SettingsInterface> settings = std::make_shared<SettingsInterface>();
    std::unique_ptr<UserSetHandler> handler;
    std::vector<std::string> actions;
    fs::path dir;
    // The defaulted comparison lets a test compare whole call lists at once: number of calls,
    // their order, user set and time-out.
    struct Call {
        int32_t userSet;
        uint32_t timeoutMs;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> reads, writes;
    // An empty object is a valid payload that changes no setting, so a load succeeds without side
    // effects unless a test puts something else here.
    std::string slotPayload = "{}";
    int32_t readResult = SUCCESS;
};

TEST_F(UserSets, APayloadIsTheSortedCompactJsonOfTheReadWriteSettings)
{
    // Keys are lower case and sorted. LostFramesTotal is missing because it is read-only, the four
    // actions because they are write-only. 1.5 has an exact binary form, so it prints without
    // rounding digits.
    const std::string expected =
        R"({"outlierfilter":0,"outlierfiltersigma":1.5,"transformationname":"none"})";
    EXPECT_EQ(Payload(), expected);
    // The same payload can be read as a setting, which the handler registered itself.
    SettingValue read;
    ASSERT_EQ(settings->GetValue("SaveUserSetToString", read).code, SUCCESS);
    EXPECT_EQ(read, SettingValue(expected));
    EXPECT_TRUE(actions.empty()); // no action ran to make it

    SettingsInterface::FeatureMap none;
    // Without a setting to write, the JSON value never becomes an object and stays null, so the
    // text is "null" and not "{}".
    EXPECT_EQ(UserSetHandler::settingsToJson(none).dump(), "null");
    // Here the handler's own settings are the only ones present, and the result is still null:
    // none of them goes into a payload.
    auto alone = std::make_shared<SettingsInterface>();
    UserSetHandler onlyItsOwn(alone);
    std::string payload;
    EXPECT_EQ(onlyItsOwn.SaveToString(payload).code, SUCCESS);
    EXPECT_EQ(payload, "null");
}

TEST_F(UserSets, UnreadableSettingsAreLeftOutAndInvalidTextFailsTheSave)
{
    LogCapture log("usersets_unreadable");
    // The getter fails while the setting is marked read-write. The save must skip this one
    // setting, log it and still succeed with the others.
    settings->AddSetting("Broken",
                         std::make_shared<S::RemoteSetting>(
                             READ_WRITE, [](SettingValue&) { return SDKError(SOCKET_COMMUNICATION, "down"); },
                             [](const SettingValue&) { return SDKError(); }));
    EXPECT_EQ(Payload().find("broken"), std::string::npos);
    EXPECT_TRUE(log.Contains("Couldn't serialize Setting broken"));

    // These two bytes are not valid UTF-8. The JSON library refuses to write such text, and the
    // handler turns that into an error code for the whole save, unlike the single unreadable
    // setting above.
    settings->SetValue("TransformationName", std::string("\xff\xfe"));
    std::string payload;
    const SDKError result = handler->SaveToString(payload);
    EXPECT_EQ(result.code, FILE_FORMAT_INVALID);
    EXPECT_EQ(result.message, "Failed to serialize user set.");
    const fs::path file = dir / "bad.json";
    // The payload has to be built before the file is created, or a failed save would leave an
    // empty file behind.
    EXPECT_EQ(handler->SaveToDisk(file.string()).code, FILE_FORMAT_INVALID);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(UserSets, LoadingTakesUpToThreePassesForSettingsThatDependOnEachOther)
{
    // a is bounded by b, b by c, c by d: written in key order, each bound must be raised first.
    int32_t b = 10, c = 10, d = 1000;
    // The limits hold pointers, so a bound is looked up when a value is written: raising b also
    // raises what a accepts. The variables must stay alive while the settings are written.
    settings->AddSetting("a", std::make_shared<S::LocalSetting>(READ_WRITE, 0, SettingLimits(0, &b)));
    settings->AddSetting("b", std::make_shared<S::ReferenceSetting>(READ_WRITE, &b, SettingLimits(0, &c)));
    settings->AddSetting("c", std::make_shared<S::ReferenceSetting>(READ_WRITE, &c, SettingLimits(0, &d)));
    settings->AddSetting("d", std::make_shared<S::ReferenceSetting>(READ_WRITE, &d));

    {
        LogCapture log("usersets_passes_ok");
        // Pass one refuses a (50 over 10) and b (60 over 10) but writes c, as 70 is below 1000.
        // Pass two writes b, now bounded by 70, and pass three writes a, now bounded by 60.
        EXPECT_EQ(handler->LoadFromString(R"({"a":50,"b":60,"c":70})").code, SUCCESS);
        EXPECT_EQ(Value("a"), SettingValue(50));
        EXPECT_EQ(b, 60);
        // Refusals that a later pass resolves must not end in the closing error.
        EXPECT_FALSE(log.Contains("invalid elements"));
    }
    {
        // One level more than three passes can resolve: what could be written stays written.
        d = 10;
        LogCapture log("usersets_passes_short");
        // Before this load b is 60 and c is 70. Pass one writes only d, pass two c (300 under
        // 400), pass three b (200 under 300). In that pass a was tried before b, against the old
        // bound of 60, so it would need a fourth.
        const SDKError result = handler->LoadFromString(R"({"a":100,"b":200,"c":300,"d":400})");
        EXPECT_EQ(result.code, ARGUMENT_OUT_OF_RANGE);
        EXPECT_NE(result.message.find("feature a"), std::string::npos);
        EXPECT_EQ(Value("a"), SettingValue(50));
        EXPECT_EQ(b, 200);
        EXPECT_EQ(c, 300);
        EXPECT_EQ(d, 400);
        // The refusal of a is logged in each pass, the closing error once after the last.
        EXPECT_EQ(occurrences(log.Text(), "Loading user set failed for feature a: "), 3u);
        EXPECT_EQ(
            occurrences(log.Text(), "The UserSetFile contains invalid elements and could not be loaded"), 1u);
    }
}

TEST_F(UserSets, KeysOfSettingsThatAreNotReadWriteAreRefusedAndKept)
{
    struct Case {
        const char* key;
        const char* value;
    };
    // The keys cover a read-only setting, the write-only actions, the handler's own settings, a
    // null value and a name that does not exist. Accepting one of them would let a payload start
    // actions, write files or begin another load.
    const Case cases[] = {
        {"lostframestotal", "3"},
        {"resetstreamstatistics", "1"},
        {"savelastgendccontainer", "\"/tmp/ort_never_written.bin\""},
        {"loadtransformation", "\"/tmp/ort_never_read.txt\""},
        {"sdbdownload", "\"/tmp/ort_never_written.sdb\""},
        {"saveusersettodisk", "\"SAVED\""},
        {"loadusersetfromdisk", "\"SAVED\""},
        {"loadusersetfromstring", "\"{}\""},
        {"usersetload", "1"},
        {"usersetsave", "1"},
        {"devicereset", "null"}, // null is ignored before anything else
        {"usercurrent", "1"},    // unknown
    };
    // With the slots installed, a payload that did get through to UserSetLoad or UserSetSave would
    // leave an entry in reads or writes.
    InstallSensorSlots();
    for (const Case& c : cases) {
        LogCapture log("usersets_refused");
        actions.clear();
        const std::string payload = std::string("{\"") + c.key + "\":" + c.value + ",\"outlierfilter\":1}";
        // Back to 0 each time, so the 1 found afterwards must come from this case's payload.
        settings->SetValue("OutlierFilter", 0);
        const SDKError result = handler->LoadFromString(payload);
        EXPECT_EQ(Value("OutlierFilter"), SettingValue(1)) << c.key; // the rest of the payload is applied
        EXPECT_TRUE(actions.empty()) << c.key;
        EXPECT_TRUE(reads.empty() && writes.empty()) << c.key;
        EXPECT_TRUE(fs::is_empty(dir)) << c.key;
        if (std::string(c.value) == "null") {
            EXPECT_EQ(result.code, SUCCESS);
            continue;
        }
        // A setting that exists but may not be set by a payload is reported differently from a
        // name that is unknown.
        const bool known = std::string(c.key) != "usercurrent";
        EXPECT_EQ(result.code, known ? FEATURE_NOT_WRITEABLE : FEATURE_NOT_FOUND) << c.key;
        // A refused key counts as unresolved and is tried again, so it is logged in all three
        // passes although a retry cannot help here.
        EXPECT_EQ(occurrences(log.Text(), std::string("Loading user set failed for feature ") + c.key + ": "),
                  3u)
            << c.key;
        EXPECT_TRUE(log.Contains("The UserSetFile contains invalid elements")) << c.key;
    }
    EXPECT_EQ(Value("LostFramesTotal"), SettingValue(7));
    EXPECT_FALSE(fs::exists("/tmp/ort_never_written.bin"));
}

TEST_F(UserSets, ValuesAreTypedAndIntegersBeyondThirtyTwoBitsAreRefused)
{
    // A setting without limits that takes whatever type it is given, so the value read back shows
    // the type the handler chose.
    settings->AddSetting("Any", std::make_shared<S::LocalSetting>(READ_WRITE, 0));
    struct Case {
        const char* json;
        int32_t result;
        SettingValue expected;
    };
    // Integers must fit 32 bits signed, hence the two limits and their neighbours;
    // 18446744073709551615 is the largest unsigned 64-bit number. 1e300 is beyond the range of a
    // float. Booleans, arrays and objects have no matching setting type.
    const Case cases[] = {
        {"2147483647", SUCCESS, SettingValue(INT32_MAX)},
        {"-2147483648", SUCCESS, SettingValue(INT32_MIN)},
        {"4294967301", ARGUMENT_OUT_OF_RANGE, SettingValue(0)}, // not its low 32 bits (5)
        {"-2147483649", ARGUMENT_OUT_OF_RANGE, SettingValue(0)},
        {"18446744073709551615", ARGUMENT_OUT_OF_RANGE, SettingValue(0)},
        {"1e300", ARGUMENT_OUT_OF_RANGE, SettingValue(0)},
        {"0.25", SUCCESS, SettingValue(0.25f)},
        {"\"text\"", SUCCESS, SettingValue(std::string("text"))},
        {"true", ARGUMENT_INVALID, SettingValue(0)},
        {"[1]", ARGUMENT_INVALID, SettingValue(0)},
        {"{\"k1\":0.5}", ARGUMENT_INVALID, SettingValue(0)},
        {"null", SUCCESS, SettingValue(0)},
    };
    for (const Case& c : cases) {
        // The refused cases and null expect 0, which proves that they left the setting untouched.
        settings->SetValue("Any", 0);
        EXPECT_EQ(handler->LoadFromString(std::string("{\"any\":") + c.json + "}").code, c.result) << c.json;
        EXPECT_EQ(Value("Any"), c.expected) << c.json;
    }
}

TEST_F(UserSets, UnsupportedTypesAreLoggedInEachPass)
{
    // The handler writes this type into a payload as an object but does not take an object back,
    // so saving and loading differ for it.
    auto intrinsics = std::make_shared<IntrinsicCameraParameters>();
    intrinsics->k1 = 0.25;
    settings->AddSetting("Intrinsics", std::make_shared<S::LocalSetting>(READ_WRITE, intrinsics));
    const std::string saved = Payload();
    EXPECT_NE(saved.find("\"intrinsics\":{"), std::string::npos);

    LogCapture log("usersets_unsupported");
    EXPECT_EQ(handler->LoadFromString(R"({"intrinsics":{"k1":0.5}})").code, ARGUMENT_INVALID);
    // An unsupported type is treated like a refused value: it stays unresolved and comes up again
    // in each of the three passes.
    EXPECT_EQ(occurrences(log.Text(), "Loading user set unsupported type for feature intrinsics"), 3u);
    // The value stays as it was; the 0.5 of the payload must not be applied even in part.
    EXPECT_EQ(std::get<std::shared_ptr<IntrinsicCameraParameters>>(Value("Intrinsics"))->k1, 0.25);
}

TEST_F(UserSets, PayloadShapesReservedNamesAndOrder)
{
    settings->AddSetting("UserSetDefault", std::make_shared<S::LocalSetting>(READ_WRITE, 0));
    {
        LogCapture log("usersets_shapes");
        // These three shapes hold no items, so there is nothing to apply and nothing to refuse.
        // The log must stay free of errors as well.
        for (const char* empty : {"{}", "null", "[]"})
            EXPECT_EQ(handler->LoadFromString(empty).code, SUCCESS) << empty;
        EXPECT_EQ(log.Text().find("[ERROR]"), std::string::npos);
        // This exact lower-case key is skipped without an error, so the load succeeds and the
        // setting keeps its 0.
        EXPECT_EQ(handler->LoadFromString(R"({"usersetdefault":3})").code, SUCCESS);
        EXPECT_EQ(Value("UserSetDefault"), SettingValue(0)); // reserved, compared exactly
        // Setting names are found whatever their case, but the reserved name is not: this spelling
        // is no match for it, so the value is written.
        EXPECT_EQ(handler->LoadFromString(R"({"UserSetDefault":3})").code, SUCCESS);
        EXPECT_EQ(Value("UserSetDefault"), SettingValue(3));
    }
    {
        LogCapture log("usersets_array");
        // The items of an array get their index as key, so the 5 is offered to a setting named
        // "0", which does not exist.
        EXPECT_EQ(handler->LoadFromString("[5]").code, FEATURE_NOT_FOUND);
        EXPECT_EQ(occurrences(log.Text(), "Loading user set failed for feature 0: "), 3u);
        EXPECT_EQ(handler->LoadFromString("5").code, FEATURE_NOT_FOUND); // one item, empty key
    }
    // The closing brace is missing. The text is parsed completely before anything is applied, so
    // OutlierFilter keeps its 0 although its key and value were readable.
    const SDKError broken = handler->LoadFromString(R"({"outlierfilter":1)");
    EXPECT_EQ(broken.code, FILE_FORMAT_INVALID);
    EXPECT_EQ(broken.message, "Failed to parse user set payload");
    EXPECT_EQ(Value("OutlierFilter"), SettingValue(0));

    // Written in key order, whatever the order of registration.
    std::vector<std::string> order;
    // Both the registration and the payload below name Orderb first. The parsed object keeps its
    // keys sorted, so Ordera is still written first.
    for (const char* name : {"Orderb", "Ordera"})
        settings->AddSetting(name, std::make_shared<S::RemoteSetting>(
                                       READ_WRITE,
                                       [](SettingValue& v) {
                                           v = 1;
                                           return SDKError();
                                       },
                                       [&order, name](const SettingValue&) {
                                           // Notes the registered spelling, not the lower-case key
                                           // of the payload; the expected list below depends on
                                           // that.
                                           order.push_back(name);
                                           return SDKError();
                                       }));
    EXPECT_EQ(handler->LoadFromString(R"({"orderb":1,"ordera":1})").code, SUCCESS);
    EXPECT_EQ(order, (std::vector<std::string>{"Ordera", "Orderb"}));
}

TEST_F(UserSets, FileNamesGetTheJsonExtension)
{
    struct Case {
        const char* path;
        const char* result;
    };
    // Just the last extension is replaced, so a.b.txt becomes a.b.json. A leading dot starts a
    // name and not an extension, a dot in a folder name does not count, and a trailing dot is an
    // empty extension to be replaced. Consequently set.txt and set.JSON both end up in set.json.
    for (const Case& c :
         {Case{"d/set", "d/set.json"}, Case{"d/set.txt", "d/set.json"}, Case{"d/set.JSON", "d/set.json"},
          Case{"d/set.json", "d/set.json"}, Case{"d/.hidden", "d/.hidden.json"},
          Case{"d/a.b.txt", "d/a.b.json"}, Case{"d.x/set", "d.x/set.json"}, Case{"set.", "set.json"}})
        EXPECT_EQ(UserSetHandler::ensureJsonExtension(c.path), c.result) << c.path;
}

TEST_F(UserSets, SavedFilesLoadAgainUnderTheSamePath)
{
    InstallSensorSlots();
    slotPayload = "{}";
    // Makes 2 the current user set, so that the load from disk below has something to reset. The
    // payload "{}" leaves the settings as they are.
    ASSERT_EQ(handler->LoadFromDevice(2, 50).code, SUCCESS);
    // The path has no extension. Saving and loading both add it, so the same string works for
    // both.
    const std::string bare = (dir / "myset").string();
    settings->SetValue("OutlierFilterSigma", 2.5f);
    ASSERT_EQ(settings->SetValue("SaveUserSetToDisk", bare).code, SUCCESS);
    ASSERT_TRUE(fs::exists(bare + ".json"));
    EXPECT_FALSE(fs::exists(bare));
    // The file holds the payload text itself, with nothing added before or after it.
    EXPECT_EQ(readUserSetFile(bare + ".json"), Payload());

    ASSERT_EQ(settings->SetValue("SaveUserSetToDisk", (dir / "other.txt").string()).code, SUCCESS);
    EXPECT_TRUE(fs::exists(dir / "other.json"));
    EXPECT_FALSE(fs::exists(dir / "other.txt"));

    // Differs from the 2.5 in the file, so the later check fails unless the load really applies
    // it.
    settings->SetValue("OutlierFilterSigma", 7.0f);
    SettingValue current;
    ASSERT_EQ(settings->GetValue("UserSetCurrent", current).code, SUCCESS);
    EXPECT_EQ(current, SettingValue(2));
    ASSERT_EQ(settings->SetValue("LoadUserSetFromDisk", bare).code, SUCCESS);
    EXPECT_EQ(Value("OutlierFilterSigma"), SettingValue(2.5f));
    const SDKError none = settings->GetValue("UserSetCurrent", current);
    EXPECT_EQ(none.code, DATA_NOT_AVAILABLE); // a file is no sensor user set
    EXPECT_EQ(none.message, "Current user set is not available, yet.");
}

TEST_F(UserSets, FileFailuresNameThePath)
{
    // The folder does not exist and the save does not create it. Both messages name the path with
    // the extension added, which is the one that was really tried.
    const std::string missingFolder = (dir / "nowhere" / "set").string();
    const SDKError save = handler->SaveToDisk(missingFolder);
    EXPECT_EQ(save.code, FILE_WRITE_ERROR);
    EXPECT_EQ(save.message, "Error on saving User Set. Could not create file " + missingFolder + ".json");
    const SDKError load = handler->LoadFromDisk(missingFolder);
    EXPECT_EQ(load.code, FILE_READ_ERROR);
    EXPECT_EQ(load.message, "Error on loading User Set. Could not open file " + missingFolder + ".json");

    // The unnamed stream is destroyed at the end of this statement, which writes out and closes
    // the file before it is loaded. The file opens well but its JSON is cut off, so the code is
    // the format error and not the read error.
    std::ofstream(dir / "broken.json") << "{\"outlierfilter\":";
    EXPECT_EQ(handler->LoadFromDisk((dir / "broken").string()).code, FILE_FORMAT_INVALID);
}

TEST_F(UserSets, SettingsRefuseWrongValueTypes)
{
    struct Case {
        const char* name;
        SettingValue value;
        const char* message;
    };
    // An empty value is wrong for the settings that need a number, while DeviceReset accepts
    // nothing else. Messages are compared exactly, including the trailing space of the string
    // ones.
    const Case cases[] = {
        {"UserSetLoad", std::string("1"), "Wrong argument type. Integer expected."},
        {"UserSetSave", SettingValue(), "Wrong argument type. Integer expected."},
        {"SaveUserSetToDisk", 5, "Wrong argument type. String expected. "},
        {"LoadUserSetFromDisk", 1.5f, "Wrong argument type. String expected. "},
        {"LoadUserSetFromString", 5, "Wrong argument type. String expected. "},
        {"devicereset", 1, "Wrong argument type. No argument expected."},
    };
    InstallSensorSlots();
    for (const Case& c : cases) {
        const SDKError result = settings->SetValue(c.name, c.value);
        EXPECT_EQ(result.code, ARGUMENT_INVALID) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
    }
    // The type is checked before a callback is called, so a wrong value never starts a transfer.
    EXPECT_TRUE(reads.empty() && writes.empty());
    // UserSetCurrent can only be read and UserSetLoad only written; these codes come from the
    // access mode, not from the type of the value.
    EXPECT_EQ(settings->SetValue("UserSetCurrent", 1).code, FEATURE_NOT_WRITEABLE);
    SettingValue value;
    EXPECT_EQ(settings->GetValue("UserSetLoad", value).code, FEATURE_NOT_READABLE);
}

TEST_F(UserSets, SensorSlotsGoThroughTheInstalledCallbacks)
{
    // Until callbacks are installed, both directions fail with a message that names the one that
    // is missing.
    const SDKError noWrite = handler->SaveToDevice(1);
    EXPECT_EQ(noWrite.code, UNHANDLED);
    EXPECT_EQ(noWrite.message, "User set file write callback is not registered.");
    const SDKError noRead = handler->LoadFromDevice(1, 10);
    EXPECT_EQ(noRead.code, UNHANDLED);
    EXPECT_EQ(noRead.message, "User set file read callback is not registered.");

    InstallSensorSlots();
    ASSERT_EQ(settings->SetValue("UserSetSave", 3).code, SUCCESS);
    // The setting offers no way to pass a time-out, so the handler supplies 10000 ms.
    EXPECT_EQ(writes, (std::vector<Call>{{3, 10000}}));
    EXPECT_EQ(slotPayload, Payload());

    settings->SetValue("OutlierFilter", 1);
    ASSERT_EQ(settings->SetValue("UserSetLoad", 2.9f).code, SUCCESS); // truncated toward zero
    EXPECT_EQ(reads, (std::vector<Call>{{2, 10000}}));
    EXPECT_EQ(Value("OutlierFilter"), SettingValue(0));
    EXPECT_EQ(handler->CurrentUserSet(), 2);

    // A failed transfer or a payload that does not apply leaves the current user set as it was.
    readResult = TIMEOUT;
    EXPECT_EQ(settings->SetValue("UserSetLoad", 1).code, TIMEOUT);
    readResult = SUCCESS;
    // OutlierFilter is limited to 0 to 1, so this payload arrives without trouble but cannot be
    // applied.
    slotPayload = R"({"outlierfilter":5})";
    EXPECT_EQ(settings->SetValue("UserSetLoad", 1).code, ARGUMENT_OUT_OF_RANGE);
    EXPECT_EQ(handler->CurrentUserSet(), 2);
    // 3e10 lies above 2147483647, so there is no 32-bit user set number it could be truncated to.
    EXPECT_EQ(settings->SetValue("UserSetLoad", 3e10f).code, ARGUMENT_OUT_OF_RANGE);
}

TEST_F(UserSets, TheDefaultUserSetComesFromTheSensorSetting)
{
    InstallSensorSlots();
    // Without a sensor descriptor there is no UserSetDefault setting, and the handler must report
    // that instead of assuming a number.
    const SDKError missing = handler->LoadDefaultUserSet();
    EXPECT_EQ(missing.code, DATA_NOT_AVAILABLE);
    EXPECT_EQ(missing.message, "Default user set ID is not available.");

    SettingValue defaultSet = 1;
    // The getter reads the variable by reference, so the test can change the sensor's answer
    // between loads.
    settings->AddSetting("UserSetDefault", std::make_shared<S::RemoteSetting>(
                                               READ_WRITE,
                                               [&defaultSet](SettingValue& v) {
                                                   v = defaultSet;
                                                   return SDKError();
                                               },
                                               nullptr));
    ASSERT_EQ(handler->LoadDefaultUserSet().code, SUCCESS);
    // A float is accepted and truncated like the argument of UserSetLoad: 2.7 selects user set 2.
    defaultSet = 2.7f;
    ASSERT_EQ(handler->LoadDefaultUserSet().code, SUCCESS);
    // Loading the default set allows 20000 ms, twice the time-out used by the UserSetLoad setting.
    EXPECT_EQ(reads, (std::vector<Call>{{1, 20000}, {2, 20000}}));
    EXPECT_EQ(handler->CurrentUserSet(), 2);
    // A string is not converted, even if it holds a number; the result is the same code as for a
    // missing setting.
    defaultSet = std::string("1");
    EXPECT_EQ(handler->LoadDefaultUserSet().code, DATA_NOT_AVAILABLE);
}

TEST_F(UserSets, DeviceResetRunsTheSensorsOwnSettingFirst)
{
    InstallSensorSlots();
    settings->AddSetting("UserSetDefault", std::make_shared<S::LocalSetting>(READ_WRITE, 0));
    // No DeviceReset of the sensor is registered yet, so the reset consists of loading the default
    // user set, seen as one read.
    ASSERT_EQ(settings->SetValue("DeviceReset", SettingValue()).code, SUCCESS);
    EXPECT_EQ(reads.size(), 1u);

    // The descriptor registers the sensor's own "DeviceReset" later: the wrapper keeps its place.
    std::vector<std::string> order;
    // Adding a setting under the same name must not replace the handler's one. If it did, the
    // reset would no longer load the default user set afterwards.
    settings->AddSetting("DeviceReset",
                         std::make_shared<S::RemoteSetting>(WRITE_ONLY, nullptr, [&](const SettingValue&) {
                             order.push_back("sensor");
                             return SDKError();
                         }));
    // Replaces the fixture's read callback so that both steps are noted in one list. The user set
    // has to come second, since it is meant to apply to the sensor after its reset.
    handler->SetFileReadCallback([&](int32_t, std::string& payload, uint32_t) {
        order.push_back("user set");
        payload = "{}";
        return SDKError();
    });
    ASSERT_EQ(settings->SetValue("devicereset", SettingValue()).code, SUCCESS);
    EXPECT_EQ(order, (std::vector<std::string>{"sensor", "user set"}));
    order.clear();
    // The sensor's own setting still runs first with a wrong argument, but the error ends the
    // reset before the user set is loaded.
    EXPECT_EQ(settings->SetValue("devicereset", 1).code, ARGUMENT_INVALID);
    EXPECT_EQ(order, (std::vector<std::string>{"sensor"}));
}

TEST_F(UserSets, SettingsOutlivingTheHandlerFailCleanly)
{
    InstallSensorSlots();
    // The handler's settings stay in the interface after it is gone. They must notice that and
    // answer UNHANDLED instead of calling into the destroyed object.
    handler.reset();
    SettingValue value;
    EXPECT_EQ(settings->GetValue("SaveUserSetToString", value).code, UNHANDLED);
    EXPECT_EQ(settings->SetValue("UserSetLoad", 1).code, UNHANDLED);
    // The read callback belonged to the handler, so a load requested now must not reach it any
    // more.
    EXPECT_TRUE(reads.empty());
}

} // namespace
