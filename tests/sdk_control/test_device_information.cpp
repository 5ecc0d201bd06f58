// Device information read over the settings a descriptor made: every getter by its setting's name and
// type, factory values and sensor settings alike.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "sdk/control/DeviceDescriptorParser.h"
#include "sdk/control/KvorDeviceInformationInterface.h"
#include "sdk/stream/SettingsInterface.h"
#include "tests/support/LogCapture.h"

namespace {

// Checks that a getter returns a setting's value when its type fits and an empty optional when it
// does not. The helper below wraps the pieces a test supplies in a small XML descriptor, has
// DeviceDescriptorParser fill a SettingsInterface from it, and the tests read that back through
// KvorDeviceInformationInterface. Two tables of member pointers drive the text and integer getters
// in loops. An optional read function plays the sensor: a setting listed in the settings section
// is fetched through it on each call.
std::shared_ptr<SettingsInterface> parsed(const std::string& general, const std::string& extra = {},
                                          const std::string& settingsList = {},
                                          DeviceDescriptorParser::ReadFunction read = nullptr)
{
    auto settings = std::make_shared<SettingsInterface>();
    DeviceDescriptorParser parser(settings, std::move(read), nullptr);
    EXPECT_TRUE(parser.ParseDescriptor("<device><factory><general>" + general + "</general>" + extra +
                                       "</factory><settings>" + settingsList + "</settings></device>"));
    return settings;
}

std::string element(const std::string& name, const std::string& text)
{
    return "<" + name + ">" + text + "</" + name + ">";
}

using Info = KvorDeviceInformationInterface;

struct TextGetter {
    const char* name;
    std::optional<std::string> (Info::*get)();
};
// The name is both the XML element a test writes and the label of a failure, so it must be the
// setting that the getter beside it reads.
const TextGetter kTextGetters[] = {
    {"DeviceModelName", &Info::DeviceModelName},
    {"DeviceHardwareVersion", &Info::DeviceHardwareVersion},
    {"DeviceType", &Info::DeviceType},
    {"DeviceFirmwareVersion", &Info::DeviceFirmwareVersion},
    {"DeviceSerialNumber", &Info::DeviceSerialNumber},
};

struct IntegerGetter {
    const char* name;
    std::optional<int32_t> (Info::*get)();
};
// The order of the rows decides the test values: counting up from -300 in steps of 100,
// Scan3dAxisMinA gets -200, Scan3dAxisMinB gets 0 and SensorHeight gets 500.
const IntegerGetter kIntegerGetters[] = {
    {"Scan3dAxisMinA", &Info::Scan3dAxisMinA}, {"Scan3dAxisMaxA", &Info::Scan3dAxisMaxA},
    {"Scan3dAxisMinB", &Info::Scan3dAxisMinB}, {"Scan3dAxisMaxB", &Info::Scan3dAxisMaxB},
    {"Scan3dAxisMinC", &Info::Scan3dAxisMinC}, {"Scan3dAxisMaxC", &Info::Scan3dAxisMaxC},
    {"SensorWidth", &Info::SensorWidth},       {"SensorHeight", &Info::SensorHeight},
};

} // namespace

TEST(DeviceInformation, EveryGetterReadsTheSettingOfItsName)
{
    std::string general;
    // Each text contains its own setting's name, so a getter that reads a neighbour's setting
    // fails; the prefix keeps the value from looking like a number.
    for (const TextGetter& g : kTextGetters)
        general += element(g.name, std::string("v-") + g.name);
    int32_t number = -300;
    for (const IntegerGetter& g : kIntegerGetters)
        general += element(g.name, std::to_string(number += 100));
    std::string matrix = "<ExtrinsicCameraParameters>";
    // Element names carry row and column: i = 11 gives T23 with value 22, and i = 12 gives T30
    // with value 24.
    for (int i = 0; i < 16; ++i)
        matrix += element("T" + std::to_string(i / 4) + std::to_string(i % 4), std::to_string(i * 2));
    matrix += "</ExtrinsicCameraParameters>";

    Info info(parsed(general, matrix));
    for (const TextGetter& g : kTextGetters) {
        SCOPED_TRACE(g.name);
        EXPECT_EQ((info.*g.get)(), std::optional<std::string>(std::string("v-") + g.name));
    }
    // Restarted so that the second pass over the table counts through the same numbers as the
    // first. EXPECT_EQ evaluates its arguments once, so the increment inside it is sound.
    number = -300;
    for (const IntegerGetter& g : kIntegerGetters) {
        SCOPED_TRACE(g.name);
        EXPECT_EQ((info.*g.get)(), std::optional<int32_t>(number += 100));
    }
    const std::optional<cv::Matx44d> extrinsics = info.ExtrinsicCameraParameters();
    ASSERT_TRUE(extrinsics.has_value());
    // These two elements are neighbours across a row boundary. A transposed matrix would give 28
    // and 6 here instead.
    EXPECT_DOUBLE_EQ((*extrinsics)(2, 3), 22.0);
    EXPECT_DOUBLE_EQ((*extrinsics)(3, 0), 24.0);
}

TEST(DeviceInformation, NothingWithoutSettingsOrWithoutTheSetting)
{
    LogCapture log("devinfo_none");
    Info detached(nullptr);
    // Has a settings object with nothing in it, whereas the one above has no settings object at
    // all; both must answer with empty optionals.
    Info empty(std::make_shared<SettingsInterface>());
    for (Info* info : {&detached, &empty}) {
        for (const TextGetter& g : kTextGetters)
            EXPECT_FALSE((info->*g.get)().has_value()) << g.name;
        for (const IntegerGetter& g : kIntegerGetters)
            EXPECT_FALSE((info->*g.get)().has_value()) << g.name;
    }
    // Has to come before the same question to the empty object, whose debug line would break the
    // log check that follows. The loop has already asked both objects for texts and integers, so
    // that check also shows that a missing one of those logs nothing.
    EXPECT_FALSE(detached.ExtrinsicCameraParameters().has_value());
    EXPECT_FALSE(log.Contains("[")); // without a settings interface nothing is logged
    EXPECT_FALSE(empty.ExtrinsicCameraParameters().has_value());
    EXPECT_TRUE(log.Contains("[DEBUG]: Couldn't read extrinsic camera parameters"));
}

TEST(DeviceInformation, ValuesOfTheWrongTypeGiveNothing)
{
    struct Case {
        const char* name;
        std::string general;
        std::function<bool(Info&)> check;
    };
    // The type follows from the look of the text: 1.0 becomes a float, 1.0.2 stays text, 1200
    // becomes an integer. Most getters here accept one type, but the serial number also takes
    // numbers: 1.50 comes back as 1.5, while 0012345 keeps its zeros. An axis limit of 150.0 is
    // refused rather than rounded.
    const Case cases[] = {
        {"hardware version typed as a float", element("DeviceHardwareVersion", "1.0"),
         [](Info& i) { return !i.DeviceHardwareVersion().has_value(); }},
        {"hardware version kept as text", element("DeviceHardwareVersion", "1.0.2"),
         [](Info& i) { return i.DeviceHardwareVersion() == std::optional<std::string>("1.0.2"); }},
        {"model name typed as an integer", element("DeviceModelName", "1200"),
         [](Info& i) { return !i.DeviceModelName().has_value(); }},
        {"serial number typed as an integer", element("DeviceSerialNumber", "12345678"),
         [](Info& i) { return i.DeviceSerialNumber() == std::optional<std::string>("12345678"); }},
        {"serial number with leading zeros", element("DeviceSerialNumber", "0012345"),
         [](Info& i) { return i.DeviceSerialNumber() == std::optional<std::string>("0012345"); }},
        {"serial number typed as a float", element("DeviceSerialNumber", "1.50"),
         [](Info& i) { return i.DeviceSerialNumber() == std::optional<std::string>("1.5"); }},
        {"axis limit as integer", element("Scan3dAxisMinC", "150"),
         [](Info& i) { return i.Scan3dAxisMinC() == std::optional<int32_t>(150); }},
        {"axis limit as float", element("Scan3dAxisMinC", "150.0"),
         [](Info& i) { return !i.Scan3dAxisMinC().has_value(); }},
        {"sensor width as text", element("SensorWidth", "wide"),
         [](Info& i) { return !i.SensorWidth().has_value(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Info info(parsed(c.general));
        EXPECT_TRUE(c.check(info));
    }
}

TEST(DeviceInformation, IncompleteExtrinsicsGiveNothingWithADebugLine)
{
    LogCapture log("devinfo_extrinsics");
    // One of the sixteen elements is present; a partly filled matrix must not be returned.
    Info info(parsed("", "<ExtrinsicCameraParameters><T00>1</T00></ExtrinsicCameraParameters>"));
    EXPECT_FALSE(info.ExtrinsicCameraParameters().has_value());
    EXPECT_TRUE(log.Contains("[DEBUG]: Couldn't read extrinsic camera parameters"));
}

TEST(DeviceInformation, SensorSettingsAreAskedEveryTime)
{
    int reads = 0;
    SDKError answer = SUCCESS;
    // Captures the counter and the answer by reference, so the test can change the outcome between
    // calls.
    auto read = [&](const std::string& name, SettingValue& value, ValueType which) -> SDKError {
        ++reads;
        EXPECT_EQ(name, "Scan3dAxisMaxC");
        EXPECT_EQ(which, VALUE_CURRENT);
        // The value depends on the call count, so a cached result would show as 801 twice. It is
        // also written when an error is returned, which proves that the getter goes by the return
        // code.
        value = int32_t{800 + reads};
        return answer;
    };
    Info info(parsed("", "", "<Scan3dAxisMaxC><accessmode>RO</accessmode></Scan3dAxisMaxC>", read));
    EXPECT_EQ(info.Scan3dAxisMaxC(), std::optional<int32_t>(801));
    EXPECT_EQ(info.Scan3dAxisMaxC(), std::optional<int32_t>(802));
    // A sensor that fails or does not answer in time leaves the caller with its own default.
    for (const int32_t failure : {TIMEOUT, SOCKET_COMMUNICATION, FEATURE_NOT_FOUND}) {
        answer = failure;
        EXPECT_FALSE(info.Scan3dAxisMaxC().has_value()) << failure;
    }
    // Two successful calls and three failing ones: parsing the descriptor reads nothing, and a
    // failure is neither retried nor answered from an earlier value.
    EXPECT_EQ(reads, 5);
}
