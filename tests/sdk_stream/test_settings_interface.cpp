// ctest-labels: tsan
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sdk/stream/SDKLogger.h"
#include "sdk/stream/SettingsInterface.h"
#include "tests/support/LogCapture.h"

namespace {

using Setting = SettingsInterface::BaseSetting;
using SettingPtr = std::shared_ptr<Setting>;

SDKError ok()
{
    return SDKError(SUCCESS);
}

// ---- names ---------------------------------------------------------------------------------------

TEST(SettingsNames, LookUpIgnoresAsciiCaseOnly)
{
    SettingsInterface settings;
    auto exposure = std::make_shared<SettingsInterface::LocalSetting>(READ_WRITE, SettingValue(int32_t{100}));
    EXPECT_TRUE(settings.AddSetting("ExposureTime", exposure));

    // The look-up hands out the registered object itself through the out parameter, so the
    // pointers can be compared for identity.
    SettingPtr found;
    ASSERT_EQ(settings.FindSetting("EXPOSURETIME", found).code, 0);
    EXPECT_EQ(found, exposure);
    EXPECT_EQ(settings.FindSetting(" exposuretime", found).code, -105); // a blank is part of the name

    const auto map = settings.GetSettings();
    ASSERT_EQ(map.size(), 1u);
    // The map is keyed by the lowered name; the spelling used at registration does not appear in
    // it.
    EXPECT_EQ(map.begin()->first, "exposuretime");

    // The result tells whether an entry was there to remove, so the same call gives true once and
    // then false. Removing an absent name is no error.
    EXPECT_TRUE(settings.RemoveSetting("exposureTIME"));
    EXPECT_FALSE(settings.RemoveSetting("exposureTIME"));
    EXPECT_EQ(settings.FindSetting("ExposureTime", found).code, -105);
}

TEST(SettingsNames, OnlyAsciiLettersAreLowered)
{
    // The two bytes above 0x7F must pass through untouched, like the digits, the underscore and
    // the blank. Altering single bytes there could break a multi-byte character.
    EXPECT_EQ(SettingsInterface::NormalizeName("AbZ_09 \xC3\x84x"), "abz_09 \xC3\x84x");
}

// The message must quote the name as the caller wrote it, "Foo" and not the lowered key "foo". All
// five operations share this one answer for an unknown name.
TEST(SettingsNames, UnknownNameNamedAsPassed)
{
    SettingsInterface settings;
    SettingValue value(int32_t{5});
    SettingPtr found;
    const SDKError results[] = {settings.FindSetting("Foo", found), settings.GetValue("Foo", value),
                                settings.GetMin("Foo", value), settings.GetMax("Foo", value),
                                settings.SetValue("Foo", value)};
    for (const SDKError& result : results) {
        EXPECT_EQ(result.code, -105);
        EXPECT_EQ(result.message, "Foo not found in FeatureMap");
    }
    // A failed call leaves its out parameters alone: the value is still 5 and the pointer still
    // null.
    EXPECT_EQ(std::get<int32_t>(value), 5);
    EXPECT_FALSE(found);
}

// The names go in as Zeta, alpha, Mid and come out sorted by their lowered form. With the original
// spelling as key, the capitals would sort before "alpha".
TEST(SettingsNames, GetSettingsIsAnOrderedCopy)
{
    SettingsInterface settings;
    for (const char* name : {"Zeta", "alpha", "Mid"})
        settings.AddSetting(name,
                            std::make_shared<SettingsInterface::LocalSetting>(READ_ONLY, SettingValue{}));
    auto copy = settings.GetSettings();
    std::vector<std::string> names;
    for (const auto& entry : copy)
        names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "mid", "zeta"}));
    // Removing an entry after the copy was taken separates the two: the copy still has three
    // entries and the interface has two.
    settings.RemoveSetting("mid");
    EXPECT_EQ(copy.size(), 3u); // the copy is not the map
    EXPECT_EQ(settings.GetSettings().size(), 2u);
}

// A null setting is turned down with false, whereas a name clash throws. Callers that register
// settings have to handle both outcomes.
TEST(SettingsNames, NullSettingIsNotRegistered)
{
    SettingsInterface settings;
    EXPECT_FALSE(settings.AddSetting("x", nullptr));
    EXPECT_TRUE(settings.GetSettings().empty());
}

// ---- name clash ----------------------------------------------------------------------------------

TEST(SettingsClash, SecondPlainSettingThrowsAndLogs)
{
    SettingsInterface settings;
    auto first = std::make_shared<SettingsInterface::LocalSetting>(READ_WRITE, SettingValue(int32_t{1}));
    auto second = std::make_shared<SettingsInterface::LocalSetting>(READ_WRITE, SettingValue(int32_t{2}));
    settings.AddSetting("Gain", first);

    // Must exist before the clashing call, so that the line logged on the way to the exception is
    // captured.
    LogCapture log;
    try {
        settings.AddSetting("GAIN", second);
        FAIL() << "a clash must throw";
    } catch (const std::invalid_argument& e) {
        // The exception text holds the reason alone. The log line checked below adds the name, in
        // the spelling of the second call ("GAIN").
        EXPECT_STREQ(e.what(), "Trying to overwrite existing setting. Use unique setting names!!");
    }
    EXPECT_NE(
        log.Text().find(" [ERROR]: Settings Exception on: GAIN - Trying to overwrite existing setting. Use "
                        "unique setting names!!\r\n"),
        std::string::npos)
        << log.Text();

    // The clash must leave the first registration in place, neither replaced nor removed.
    SettingPtr found;
    settings.FindSetting("gain", found);
    EXPECT_EQ(found, first);
    EXPECT_EQ(settings.GetSettings().size(), 1u);
    // The lock was released on the way out: the map still works.
    EXPECT_TRUE(settings.AddSetting("other", second));
}

// ---- access modes --------------------------------------------------------------------------------

// Every kind built over shared counters, so a test sees whether a refused operation reached its
// function or variable.
struct Probe {
    // The counters are moved by the kinds built over functions, the variable by the kinds built
    // over a reference. A LocalSetting keeps its own value and touches none of them.
    int reads = 0;
    int writes = 0;
    // Starts at 1 because the stub read functions and the LocalSetting also deliver 1, which lets
    // one check on the read value serve all kinds.
    int32_t variable = 1;
};

using Factory = std::function<SettingPtr(AccessMode, Probe&)>;

// The name serves the failure trace; the factory builds a fresh setting for each mode, so no state
// passes from one mode to the next.
struct KindCase {
    const char* kind;
    Factory make;
};

// The lambdas keep a reference to the probe they are given, so a setting made here must not be
// used after its probe is gone. The wrapper is built without a wrapped setting, so only its own
// functions can run.
std::vector<KindCase> allKinds()
{
    return {
        {"LocalSetting",
         [](AccessMode mode, Probe&) {
             return std::make_shared<SettingsInterface::LocalSetting>(mode, SettingValue(int32_t{1}));
         }},
        {"RemoteSetting",
         [](AccessMode mode, Probe& probe) {
             return std::make_shared<SettingsInterface::RemoteSetting>(
                 mode,
                 [&probe](SettingValue& v) {
                     ++probe.reads;
                     v = int32_t{1};
                     return ok();
                 },
                 [&probe](const SettingValue&) {
                     ++probe.writes;
                     return ok();
                 });
         }},
        {"RemoteSettingKvor",
         [](AccessMode mode, Probe& probe) {
             return std::make_shared<SettingsInterface::RemoteSettingKvor>(
                 "Dev", mode,
                 [&probe](const std::string&, SettingValue& v, ValueType) {
                     ++probe.reads;
                     v = int32_t{1};
                     return ok();
                 },
                 [&probe](const std::string&, const SettingValue&) {
                     ++probe.writes;
                     return ok();
                 });
         }},
        {"ReferenceSetting",
         [](AccessMode mode, Probe& probe) {
             return std::make_shared<SettingsInterface::ReferenceSetting>(mode, &probe.variable);
         }},
        {"LockableReferenceSetting",
         [](AccessMode mode, Probe& probe) {
             return std::make_shared<SettingsInterface::LockableReferenceSetting>(
                 mode, &probe.variable, std::make_shared<std::mutex>());
         }},
        {"WrapperSetting",
         [](AccessMode mode, Probe& probe) {
             return std::make_shared<SettingsInterface::WrapperSetting>(
                 mode,
                 [&probe](SettingValue& v) {
                     ++probe.reads;
                     v = int32_t{1};
                     return ok();
                 },
                 [&probe](const SettingValue&) {
                     ++probe.writes;
                     return ok();
                 },
                 0);
         }},
    };
}

// Runs each kind through each mode. The modes 3 and -1 are outside the named ones and must allow
// neither direction, so an access check written by exclusion, such as "not WRITE_ONLY means
// readable", would fail here.
TEST(SettingsAccess, ModesOfEveryKind)
{
    struct Mode {
        AccessMode mode;
        bool readable;
        bool writable;
    } modes[] = {{READ_ONLY, true, false},
                 {WRITE_ONLY, false, true},
                 {READ_WRITE, true, true},
                 {static_cast<AccessMode>(3), false, false},
                 {static_cast<AccessMode>(-1), false, false}};
    for (const KindCase& kind : allKinds()) {
        for (const Mode& m : modes) {
            SCOPED_TRACE(std::string(kind.kind) + " mode " + std::to_string(m.mode));
            // Declared before the interface so that it is destroyed after it; the settings inside
            // refer to the probe.
            Probe probe;
            SettingsInterface settings;
            settings.AddSetting("S", kind.make(m.mode, probe));
            SettingValue value;
            // The read comes before the write of 7, otherwise the expected value would depend on
            // the kind of setting and on whether the mode lets the write through.
            const SDKError read = settings.GetValue("s", value);
            const SDKError write = settings.SetValue("s", SettingValue(int32_t{7}));
            if (m.readable) {
                EXPECT_EQ(read.code, 0);
                EXPECT_EQ(std::get<int32_t>(value), 1);
            } else {
                EXPECT_EQ(read.code, -107);
                EXPECT_EQ(read.message, "Feature not readable.");
                // A refused read must not touch the caller's value, which still holds the None it
                // was created with.
                EXPECT_EQ(value.index(), SettingValueIndex::None);
                EXPECT_EQ(probe.reads, 0);
            }
            if (m.writable) {
                EXPECT_EQ(write.code, 0);
                EXPECT_TRUE(write.message.empty());
            } else {
                EXPECT_EQ(write.code, -106);
                EXPECT_EQ(write.message, "Feature not writeable.");
                EXPECT_EQ(probe.writes, 0);
                // Matters for the reference kinds, which have no write function to count: a write
                // that slipped through would leave 7 here.
                EXPECT_EQ(probe.variable, 1);
            }
        }
    }
}

// Calling an empty std::function throws std::bad_function_call. The access check therefore has to
// come before the call, which is what allows a nullptr for the direction that the mode rules out.
TEST(SettingsAccess, EmptyFunctionForAnExcludedDirectionIsNeverCalled)
{
    SettingsInterface::RemoteSetting writeOnly(WRITE_ONLY, nullptr, [](const SettingValue&) { return ok(); });
    SettingValue value;
    EXPECT_EQ(writeOnly.GetValue(value).code, -107);
    EXPECT_EQ(writeOnly.SetValue(SettingValue(int32_t{1})).code, 0);
    SettingsInterface::RemoteSettingKvor readOnly(
        "X", READ_ONLY,
        [](const std::string&, SettingValue& v, ValueType) {
            v = std::string("x");
            return ok();
        },
        nullptr);
    EXPECT_EQ(readOnly.SetValue(SettingValue(int32_t{1})).code, -106);
    EXPECT_EQ(readOnly.GetValue(value).code, 0);
}

// ---- limits --------------------------------------------------------------------------------------

struct WriteCase {
    SettingValue value;
    int32_t code;
    const char* message;
};

// The writes run in order on one setting and their effects add up, so after the list the setting
// holds the last accepted value. The trace includes the index to tell an integer 1 from a float 1,
// whose texts are alike.
void expectWrites(Setting& setting, const std::vector<WriteCase>& cases)
{
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.value.index()) + ":" + settingValueToText(c.value));
        const SDKError result = setting.SetValue(c.value);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.message, c.message);
    }
}

// Both bounds belong to the range: 3 and 9 pass. 9.5 must be refused although it would become 9 as
// an integer, so the comparison is done before any conversion. Every ordered comparison with NaN
// is false, so a check of the form "below min or above max" would let it pass; it must be refused
// too. The message prints floats with six decimals, "2.750000", unlike settingValueToText.
TEST(SettingsLimits, IntegerLimitsOnALocalSetting)
{
    SettingsInterface::LocalSetting setting(READ_WRITE, SettingValue(int32_t{5}),
                                            SettingLimits(int32_t{3}, int32_t{9}));
    expectWrites(
        setting,
        {
            {SettingValue(int32_t{3}), 0, ""},
            {SettingValue(int32_t{9}), 0, ""},
            {SettingValue(int32_t{10}), -102, "Set Value 10 is out of bounds."},
            {SettingValue(int32_t{2}), -102, "Set Value 2 is out of bounds."},
            {SettingValue(int32_t{-2147483647 - 1}), -102, "Set Value -2147483648 is out of bounds."},
            {SettingValue(9.5f), -102, "Set Value 9.500000 is out of bounds."},
            {SettingValue(2.75f), -102, "Set Value 2.750000 is out of bounds."},
            {SettingValue(std::nanf("")), -102, "Set Value nan is out of bounds."},
            {SettingValue(std::string("5")), -103, "Passed argument Type doesn't match expected."},
            {SettingValue{}, -103, "Passed argument Type doesn't match expected."},
        });
    // The accepted writes were 3 and then 9, so 9 must have survived the refusals that followed.
    SettingValue value;
    ASSERT_EQ(setting.GetValue(value).code, 0);
    EXPECT_EQ(std::get<int32_t>(value), 9); // refused writes left the last accepted value

    // A float inside integer limits is compared as a float and stored as written.
    ASSERT_EQ(setting.SetValue(SettingValue(8.5f)).code, 0);
    setting.GetValue(value);
    EXPECT_EQ(std::get<float>(value), 8.5f);
}

// Bounds and value may differ in kind. The integer 1 lies inside 0.5 to 1.5, and under a float
// maximum of 2.5 the integer 2 passes while 3 does not. Rounding the bound up to 3 would let the
// last one through.
TEST(SettingsLimits, FloatLimitsAndMixedLimits)
{
    SettingsInterface::LocalSetting floats(READ_WRITE, SettingValue(1.0f), SettingLimits(0.5f, 1.5f));
    expectWrites(floats, {
                             {SettingValue(int32_t{1}), 0, ""},
                             {SettingValue(0.5f), 0, ""},
                             {SettingValue(1.5f), 0, ""},
                             {SettingValue(int32_t{2}), -102, "Set Value 2 is out of bounds."},
                             {SettingValue(0.25f), -102, "Set Value 0.250000 is out of bounds."},
                         });
    // The starting value may be None, although writing None to a limited setting is refused: the
    // constructor's value is not held to the limits.
    SettingsInterface::LocalSetting mixed(READ_WRITE, SettingValue{}, SettingLimits(int32_t{-1}, 2.5f));
    expectWrites(mixed, {
                            {SettingValue(-1.0f), 0, ""},
                            {SettingValue(int32_t{2}), 0, ""},
                            {SettingValue(-1.5f), -102, "Set Value -1.500000 is out of bounds."},
                            {SettingValue(int32_t{3}), -102, "Set Value 3 is out of bounds."},
                        });
}

// Limits given as pointers are read again at each check and query, so a change of the variable
// takes effect at once. The variables have to outlive the setting, which is why they are declared
// first.
TEST(SettingsLimits, LivePointerLimitsFollowTheirVariables)
{
    int32_t maximum = 10;
    float minimum = -1.0f;
    SettingsInterface::LocalSetting setting(READ_WRITE, SettingValue(int32_t{0}),
                                            SettingLimits(&minimum, &maximum));
    SettingValue bound;

    ASSERT_EQ(setting.GetMax(bound).code, 0);
    // A queried bound has the type of its variable: the maximum comes back as an integer, the
    // minimum further down as a float.
    EXPECT_EQ(std::get<int32_t>(bound), 10);
    EXPECT_EQ(setting.SetValue(SettingValue(int32_t{10})).code, 0);
    maximum = 4;
    // The same 10 that was accepted a moment ago is refused now that the maximum has dropped to 4.
    EXPECT_EQ(setting.SetValue(SettingValue(int32_t{10})).code, -102);
    EXPECT_EQ(setting.SetValue(SettingValue(int32_t{4})).code, 0);
    setting.GetMax(bound);
    EXPECT_EQ(std::get<int32_t>(bound), 4);

    ASSERT_EQ(setting.GetMin(bound).code, 0);
    EXPECT_EQ(std::get<float>(bound), -1.0f);
    minimum = 2.0f;
    // The minimum is now 2.0 and the maximum 4, so 1 falls below the range.
    EXPECT_EQ(setting.SetValue(SettingValue(int32_t{1})).code, -102);
    setting.GetMin(bound);
    EXPECT_EQ(std::get<float>(bound), 2.0f);
}

TEST(SettingsLimits, MinAndMaxQueries)
{
    SettingValue value(int32_t{42});
    // No access check for limits: a write-only setting without limits still says "no limits".
    SettingsInterface::LocalSetting writeOnly(WRITE_ONLY, SettingValue{});
    // Shares its code, -105, with an unknown name; only the message tells a setting without limits
    // from a missing one.
    for (const SDKError& e : {writeOnly.GetMin(value), writeOnly.GetMax(value)}) {
        EXPECT_EQ(e.code, -105);
        EXPECT_EQ(e.message, "Feature has no limits defined.");
    }
    // Neither failed query overwrote the caller's 42.
    EXPECT_EQ(std::get<int32_t>(value), 42);

    SettingsInterface::LocalSetting writeOnlyLimited(WRITE_ONLY, SettingValue{},
                                                     SettingLimits(int32_t{-3}, 7.25f));
    ASSERT_EQ(writeOnlyLimited.GetMin(value).code, 0);
    EXPECT_EQ(std::get<int32_t>(value), -3);
    ASSERT_EQ(writeOnlyLimited.GetMax(value).code, 0);
    EXPECT_EQ(std::get<float>(value), 7.25f);

    // The cast chooses the integer pointer form of a bound. A null pointer counts as a limit that
    // is defined but cannot be read, so the query answers -4 rather than "no limits".
    SettingsInterface::LocalSetting dangling(READ_WRITE, SettingValue{},
                                             SettingLimits(static_cast<int32_t*>(nullptr), int32_t{1}));
    const SDKError unsupported = dangling.GetMin(value);
    EXPECT_EQ(unsupported.code, -4);
    EXPECT_EQ(unsupported.message, "Feature limits defined but not supported.");

    SettingsInterface settings;
    settings.AddSetting("w", std::make_shared<SettingsInterface::LocalSetting>(
                                 READ_WRITE, SettingValue{}, SettingLimits(int32_t{1}, int32_t{2})));
    ASSERT_EQ(settings.GetMax("W", value).code, 0);
    EXPECT_EQ(std::get<int32_t>(value), 2);
}

// 10 is both even and above the maximum and gets -102, which shows that the limits decide first; 4
// is inside them and gets the restriction's -103. 5.0f passes the limits, where floats are
// allowed, and is then refused by the restriction for its type.
TEST(SettingsLimits, RestrictionRunsAfterTheLimits)
{
    SettingsInterface::LocalSetting window(READ_WRITE, SettingValue(int32_t{3}),
                                           SettingLimits(int32_t{1}, int32_t{9}),
                                           std::make_shared<RestrictionTypeOdd>());
    expectWrites(window, {
                             {SettingValue(int32_t{5}), 0, ""},
                             {SettingValue(int32_t{4}), -103, "Passed argument has to be odd."},
                             {SettingValue(int32_t{10}), -102, "Set Value 10 is out of bounds."},
                             {SettingValue(int32_t{11}), -102, "Set Value 11 is out of bounds."},
                             {SettingValue(5.0f), -103, "Passed argument Type doesn't match expected."},
                         });
    SettingValue value;
    window.GetValue(value);
    EXPECT_EQ(std::get<int32_t>(value), 5);
}

// ---- the device kind -----------------------------------------------------------------------------

TEST(SettingsKvor, AsksTheSensorForValueAndLimits)
{
    // Records of what reaches the sensor side. The functions made below hold references to both
    // lists, so the lists must outlive the settings.
    std::vector<std::pair<std::string, ValueType>> reads;
    std::vector<std::pair<std::string, std::string>> writes;
    auto make = [&](AccessMode mode) {
        return std::make_shared<SettingsInterface::RemoteSettingKvor>(
            "ExposureTime", mode,
            [&](const std::string& name, SettingValue& v, ValueType which) {
                reads.emplace_back(name, which);
                // Encodes the kind of request in the answer: 100 for the minimum, 101 for the
                // maximum and 102 for the current value. A mixed-up request therefore shows in the
                // value as well as in the record.
                v = int32_t{100 + which};
                return ok();
            },
            [&](const std::string& name, const SettingValue& v) {
                writes.emplace_back(name, settingValueToText(v));
                return SDKError(-3, "timeout");
            },
            SettingLimits(int32_t{0}, int32_t{50})); // its own limits only check writes
    };
    SettingsInterface settings;
    settings.AddSetting("ExposureTime", make(READ_WRITE));
    SettingValue value;
    // The answer is the sensor's 100 and not the 0 from the setting's own limits; likewise the
    // maximum is 101 and not 50.
    ASSERT_EQ(settings.GetMin("exposuretime", value).code, 0);
    EXPECT_EQ(std::get<int32_t>(value), 100);
    ASSERT_EQ(settings.GetMax("exposuretime", value).code, 0);
    EXPECT_EQ(std::get<int32_t>(value), 101);
    ASSERT_EQ(settings.GetValue("exposuretime", value).code, 0);
    EXPECT_EQ(std::get<int32_t>(value), 102);
    // The functions receive the device name as it was given to the constructor, not the lowered
    // key nor the caller's spelling.
    EXPECT_EQ(reads, (std::vector<std::pair<std::string, ValueType>>{{"ExposureTime", VALUE_MIN},
                                                                     {"ExposureTime", VALUE_MAX},
                                                                     {"ExposureTime", VALUE_CURRENT}}));

    // 60 is above the setting's own limit of 50 and is stopped before the write function. That is
    // why the record of writes below holds just the 20.
    EXPECT_EQ(settings.SetValue("EXPOSURETIME", SettingValue(int32_t{60})).code, -102);
    const SDKError failed = settings.SetValue("EXPOSURETIME", SettingValue(int32_t{20}));
    EXPECT_EQ(failed.code, -3); // the write function's own result comes back
    EXPECT_EQ(failed.message, "timeout");
    EXPECT_EQ(writes, (std::vector<std::pair<std::string, std::string>>{{"ExposureTime", "20"}}));

    reads.clear();
    auto writeOnly = make(WRITE_ONLY);
    // For this kind a limit query is a read from the sensor, so a write-only setting refuses it. A
    // LocalSetting answers such queries whatever its mode.
    for (const SDKError& e : {writeOnly->GetMin(value), writeOnly->GetMax(value)}) {
        EXPECT_EQ(e.code, -107);
        EXPECT_EQ(e.message, "Feature not readable.");
    }
    EXPECT_TRUE(reads.empty());
    EXPECT_EQ(writeOnly->GetDeviceName(), "ExposureTime");
}

// ---- references ----------------------------------------------------------------------------------

TEST(SettingsReference, AssignmentByKindAndValue)
{
    // A float written to an integer variable is cut towards zero: 8.7 gives 8 and -8.7 gives -8.
    // 3.0e9 exceeds 2147483647, and converting it would be undefined behaviour in C++, so it is
    // refused as out of bounds even though the setting has no limits. Text is never converted to a
    // number or a number to text.
    struct Case {
        int kind; // 0 integer, 1 float, 2 text variable
        SettingValue value;
        int32_t code;
        const char* expected; // the variable afterwards, as text
    } cases[] = {
        {0, SettingValue(int32_t{-12}), 0, "-12"},
        {0, SettingValue(8.7f), 0, "8"},
        {0, SettingValue(-8.7f), 0, "-8"},
        {0, SettingValue(std::string("5")), -103, "1"},
        {0, SettingValue{}, -103, "1"},
        {0, SettingValue(3.0e9f), -102, "1"}, // no 32-bit integer holds it
        {1, SettingValue(0.25f), 0, "0.25"},
        {1, SettingValue(int32_t{3}), 0, "3"},
        {1, SettingValue(std::string("x")), -103, "1"},
        {2, SettingValue(std::string("abc")), 0, "abc"},
        {2, SettingValue(int32_t{3}), -103, "1"},
        {2, SettingValue(1.5f), -103, "1"},
        {2, SettingValue(std::make_shared<cv::Matx44d>()), -103, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " value " + settingValueToText(c.value));
        // The three variables start at 1, so a refused write shows as the unchanged text "1" in
        // whichever of them is bound.
        int32_t integer = 1;
        float real = 1.0f;
        std::string text = "1";
        // The type of the pointer assigned below decides the kind of variable, and with it which
        // values the setting accepts.
        SettingsInterface::SettingReference reference;
        if (c.kind == 0)
            reference = &integer;
        else if (c.kind == 1)
            reference = &real;
        else
            reference = &text;
        SettingsInterface::ReferenceSetting setting(READ_WRITE, reference);
        const SDKError result = setting.SetValue(c.value);
        EXPECT_EQ(result.code, c.code);
        if (c.code == -103) {
            EXPECT_EQ(result.message, "Passed argument Type doesn't match expected.");
        }
        SettingValue now;
        // Reading through the setting also shows the variable, since a reference setting keeps no
        // value of its own.
        ASSERT_EQ(setting.GetValue(now).code, 0);
        EXPECT_EQ(settingValueToText(now), c.expected);
        // The type read back follows the variable, not the last value written: an integer 3 stored
        // in the float variable comes back as a float. Index 0 is None, hence the + 1.
        EXPECT_EQ(now.index(), static_cast<size_t>(c.kind + 1)); // integer, float or text, by variable
    }
}

// The limits see the value before conversion. 8.7 lies between 3 and 9 and is stored as 8.
TEST(SettingsReference, LimitsCheckTheValueAsWritten)
{
    int32_t variable = 5;
    SettingsInterface::ReferenceSetting setting(READ_WRITE, &variable, SettingLimits(int32_t{3}, int32_t{9}));
    EXPECT_EQ(setting.SetValue(SettingValue(8.7f)).code, 0);
    EXPECT_EQ(variable, 8);
    EXPECT_EQ(setting.SetValue(SettingValue(9.2f)).code, -102); // 9 after conversion, but refused as 9.2
    EXPECT_EQ(variable, 8);
}

// The test thread plays the owner: it holds the mutex while reading through the setting and while
// a second thread tries to write. The write may go through only after the unlock.
TEST(SettingsReference, LockableWriteHoldsTheOwnersMutexAndReadDoesNot)
{
    auto mutex = std::make_shared<std::mutex>();
    std::atomic<int32_t> guardedCopy{0};
    int32_t variable = 1;
    auto setting = std::make_shared<SettingsInterface::LockableReferenceSetting>(
        READ_WRITE, &variable, mutex, SettingLimits(int32_t{0}, int32_t{100}));
    std::unique_lock<std::mutex> owner(*mutex); // the owning part is working with the value
    SettingValue value;
    ASSERT_EQ(setting->GetValue(value).code, 0); // would deadlock if the read took the mutex
    EXPECT_EQ(std::get<int32_t>(value), 1);

    auto writer =
        std::async(std::launch::async, [&] { return setting->SetValue(SettingValue(int32_t{42})).code; });
    // The timeout shows that the writer has not finished while the mutex is held. EXPECT is needed
    // here: an ASSERT would return with the mutex still locked, and the destructor of the async
    // future, which runs before that of the lock, would wait for the writer for ever.
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Reading the plain variable is no data race here, because this thread owns the mutex that the
    // write has to take.
    guardedCopy = variable; // still the old value: the write waits for the owner
    // Must come before get(), which would otherwise wait for a writer that is itself waiting for
    // this thread.
    owner.unlock();
    EXPECT_EQ(writer.get(), 0);
    EXPECT_EQ(guardedCopy.load(), 1);
    std::lock_guard<std::mutex> again(*mutex);
    EXPECT_EQ(variable, 42);
}

// ---- wrappers ------------------------------------------------------------------------------------

struct Trace {
    // The order of the entries is what the wrapper tests compare, as both the wrapper's own
    // functions and the sensor's append to the same list.
    std::vector<std::string> steps;
    // The functions read these results at call time through a reference, so a test can switch a
    // step to failure between two writes without building the settings anew.
    SDKError ownResult{SUCCESS};
    SDKError sensorResult{SUCCESS};
};

// The order value selects which side runs first once a setting is wrapped: 0 for the wrapper's own
// functions, 1 for the wrapped setting. The getter writes "own" so that a test can see whose
// answer was left standing.
std::shared_ptr<SettingsInterface::WrapperSetting> makeWrapper(Trace& trace, AccessMode mode, int32_t order)
{
    return std::make_shared<SettingsInterface::WrapperSetting>(
        mode,
        [&trace](SettingValue& v) {
            trace.steps.push_back("own get");
            v = std::string("own");
            return trace.ownResult;
        },
        [&trace](const SettingValue&) {
            trace.steps.push_back("own set");
            return trace.ownResult;
        },
        order);
}

// The device name is fixed and independent of the name used for registration. The limits 0 to 1
// let a test provoke a refusal inside the wrapped setting.
std::shared_ptr<SettingsInterface::RemoteSettingKvor> makeSensor(Trace& trace, AccessMode mode)
{
    return std::make_shared<SettingsInterface::RemoteSettingKvor>(
        "AcquisitionStart", mode,
        [&trace](const std::string&, SettingValue& v, ValueType) {
            trace.steps.push_back("sensor get");
            v = std::string("sensor");
            return trace.sensorResult;
        },
        [&trace](const std::string& name, const SettingValue&) {
            trace.steps.push_back("sensor set " + name);
            return trace.sensorResult;
        },
        SettingLimits(int32_t{0}, int32_t{1}));
}

TEST(SettingsWrapper, OrderZeroRunsItsOwnPartFirst)
{
    Trace trace;
    SettingsInterface settings;
    auto wrapper = makeWrapper(trace, WRITE_ONLY, 0);
    auto sensor = makeSensor(trace, WRITE_ONLY);
    ASSERT_TRUE(settings.AddSetting("AcquisitionStart", wrapper));
    // Same name in another case, yet no exception: when one side of the clash is a wrapper, the
    // two are joined and the call reports success.
    ASSERT_TRUE(settings.AddSetting("acquisitionstart", sensor));
    SettingPtr found;
    settings.FindSetting("ACQUISITIONSTART", found);
    EXPECT_EQ(found, wrapper); // the wrapper stays registered and wraps the sensor setting
    EXPECT_EQ(wrapper->GetWrapped(), sensor);

    // The value 1 satisfies the sensor's limits, so both steps run, the wrapper's own first.
    EXPECT_EQ(settings.SetValue("AcquisitionStart", SettingValue(int32_t{1})).code, 0);
    EXPECT_EQ(trace.steps, (std::vector<std::string>{"own set", "sensor set AcquisitionStart"}));

    trace.steps.clear();
    // The first failing step ends the operation and its code and message are returned as they are.
    trace.ownResult = SDKError(-4, "own failed");
    const SDKError own = settings.SetValue("AcquisitionStart", SettingValue(int32_t{1}));
    EXPECT_EQ(own.code, -4);
    EXPECT_EQ(own.message, "own failed");
    EXPECT_EQ(trace.steps, (std::vector<std::string>{"own set"})); // the sensor was never asked

    trace.steps.clear();
    trace.ownResult = SDKError(SUCCESS);
    trace.sensorResult = SDKError(-3, "no reply");
    const SDKError sensorFailed = settings.SetValue("AcquisitionStart", SettingValue(int32_t{1}));
    EXPECT_EQ(sensorFailed.code, -3); // the own part is not undone
    EXPECT_EQ(trace.steps, (std::vector<std::string>{"own set", "sensor set AcquisitionStart"}));

    // The wrapped setting keeps its own checks: its limits refuse after the own part ran.
    trace.steps.clear();
    // The wrapper has no limits of its own and runs its part, then the sensor setting refuses 5
    // because it exceeds 1. Hence -102 is returned although "own set" has already happened.
    EXPECT_EQ(settings.SetValue("AcquisitionStart", SettingValue(int32_t{5})).code, -102);
    EXPECT_EQ(trace.steps, (std::vector<std::string>{"own set"}));

    trace.steps.clear();
    SettingValue value;
    // The wrapper's own access mode is checked before anything else, so neither side is asked.
    const SDKError read = settings.GetValue("AcquisitionStart", value);
    EXPECT_EQ(read.code, -107);
    EXPECT_EQ(read.message, "Feature not readable.");
    EXPECT_TRUE(trace.steps.empty());
}

// Here the sensor setting is registered first and the wrapper second, the reverse of the previous
// test. The outcome is the same: the wrapper is the registered setting and holds the other.
TEST(SettingsWrapper, OrderOneRunsTheWrappedSettingFirst)
{
    Trace trace;
    SettingsInterface settings;
    auto sensor = makeSensor(trace, READ_WRITE);
    auto wrapper = makeWrapper(trace, READ_WRITE, 1);
    ASSERT_TRUE(settings.AddSetting("UserSet", sensor));
    ASSERT_TRUE(settings.AddSetting("USERSET", wrapper)); // the wrapper takes the registered one's place
    SettingPtr found;
    settings.FindSetting("userset", found);
    EXPECT_EQ(found, wrapper);
    EXPECT_EQ(wrapper->GetWrapped(), sensor);

    EXPECT_EQ(settings.SetValue("userset", SettingValue(int32_t{1})).code, 0);
    // The sensor still sees its device name although both were registered as "UserSet".
    EXPECT_EQ(trace.steps, (std::vector<std::string>{"sensor set AcquisitionStart", "own set"}));

    trace.steps.clear();
    SettingValue value;
    ASSERT_EQ(settings.GetValue("userset", value).code, 0);
    EXPECT_EQ(trace.steps, (std::vector<std::string>{"sensor get", "own get"}));
    EXPECT_EQ(std::get<std::string>(value), "own"); // the step that ran last wrote the answer

    trace.steps.clear();
    trace.sensorResult = SDKError(-109, "not available");
    // With order 1 the wrapped setting's failure comes first and keeps the wrapper's own functions
    // from running, for writes as for reads. No "own" step may show up below.
    EXPECT_EQ(settings.SetValue("userset", SettingValue(int32_t{1})).code, -109);
    EXPECT_EQ(settings.GetValue("userset", value).code, -109);
    EXPECT_EQ(trace.steps, (std::vector<std::string>{"sensor set AcquisitionStart", "sensor get"}));
}

// Limits guard writes only: the read delivers 3 although the maximum is 2. Writing 3 is refused
// before the own function runs, so the record holds one "own set", from the write of 2.
TEST(SettingsWrapper, AloneRunsOnlyItsOwnPartWithItsOwnChecks)
{
    Trace trace;
    auto wrapper = std::make_shared<SettingsInterface::WrapperSetting>(
        READ_WRITE,
        [&trace](SettingValue& v) {
            trace.steps.push_back("own get");
            v = int32_t{3};
            return ok();
        },
        [&trace](const SettingValue&) {
            trace.steps.push_back("own set");
            return ok();
        },
        0, SettingLimits(int32_t{0}, int32_t{2}));
    SettingValue value;
    EXPECT_EQ(wrapper->GetValue(value).code, 0);
    EXPECT_EQ(std::get<int32_t>(value), 3);
    EXPECT_EQ(wrapper->SetValue(SettingValue(int32_t{3})).code, -102);
    EXPECT_EQ(wrapper->SetValue(SettingValue(int32_t{2})).code, 0);
    EXPECT_EQ(trace.steps, (std::vector<std::string>{"own get", "own set"}));
    ASSERT_EQ(wrapper->GetMax(value).code, 0);
    EXPECT_EQ(std::get<int32_t>(value), 2);
}

// A third setting under the same name takes the place of the wrapped one; it is neither chained
// behind it nor refused. The first sensor setting is never asked, and the map still has a single
// entry.
TEST(SettingsWrapper, LaterClashReplacesTheWrappedSetting)
{
    Trace first;
    Trace second;
    Trace own;
    SettingsInterface settings;
    auto wrapper = makeWrapper(own, WRITE_ONLY, 0);
    settings.AddSetting("A", wrapper);
    settings.AddSetting("a", makeSensor(first, WRITE_ONLY));
    settings.AddSetting("A", makeSensor(second, WRITE_ONLY));
    EXPECT_EQ(settings.SetValue("a", SettingValue(int32_t{0})).code, 0);
    EXPECT_TRUE(first.steps.empty());
    EXPECT_EQ(second.steps.size(), 1u);
    EXPECT_EQ(settings.GetSettings().size(), 1u);
}

TEST(SettingsWrapper, AWrapperCannotWrapItself)
{
    // Registering the same wrapper twice, or two wrappers round each other, would make every
    // operation run round the loop until the stack is gone; it is refused as a clash instead.
    Trace trace;
    SettingsInterface settings;
    auto outer = makeWrapper(trace, WRITE_ONLY, 0);
    auto inner = makeWrapper(trace, WRITE_ONLY, 0);
    settings.AddSetting("loop", inner);
    settings.AddSetting("loop", outer); // outer wraps inner
    // The two refusals cover different loops: outer as its own wrapped setting, then inner around
    // outer, which already wraps inner.
    EXPECT_THROW(settings.AddSetting("loop", outer), std::invalid_argument);
    EXPECT_THROW(settings.AddSetting("loop", inner), std::invalid_argument);
    // The refused calls must leave the chain as it was. One write gives exactly two entries, one
    // from outer and one from inner, as both write to the same trace.
    EXPECT_EQ(settings.SetValue("loop", SettingValue(int32_t{1})).code, 0);
    EXPECT_EQ(trace.steps, (std::vector<std::string>{"own set", "own set"}));
}

// ---- typed reads ---------------------------------------------------------------------------------

TEST(SettingsTyped, ReadsOnlyTheAskedAlternative)
{
    SettingsInterface settings;
    auto matrix = std::make_shared<cv::Matx44d>(cv::Matx44d::eye());
    settings.AddSetting("Text",
                        std::make_shared<SettingsInterface::LocalSetting>(READ_ONLY, SettingValue("abc")));
    settings.AddSetting(
        "Int", std::make_shared<SettingsInterface::LocalSetting>(READ_ONLY, SettingValue(int32_t{7})));
    settings.AddSetting("Float",
                        std::make_shared<SettingsInterface::LocalSetting>(READ_ONLY, SettingValue(1.5f)));
    settings.AddSetting("Matrix",
                        std::make_shared<SettingsInterface::LocalSetting>(READ_ONLY, SettingValue(matrix)));
    settings.AddSetting(
        "Hidden", std::make_shared<SettingsInterface::LocalSetting>(WRITE_ONLY, SettingValue(int32_t{1})));

    std::string text;
    // A value that no setting here holds, so an overwritten output can be told from an untouched
    // one.
    int32_t integer = -1;
    std::shared_ptr<cv::Matx44d> extrinsics;
    EXPECT_EQ(settings.GetTypedValue("text", text).code, 0);
    EXPECT_EQ(text, "abc");
    EXPECT_EQ(settings.GetTypedValue("INT", integer).code, 0);
    EXPECT_EQ(integer, 7);
    EXPECT_EQ(settings.GetTypedValue("matrix", extrinsics).code, 0);
    EXPECT_EQ(extrinsics, matrix); // shared, not copied

    integer = -1;
    // No conversion takes place: the stored 1.5f is not turned into an integer, and the caller's
    // variable keeps its -1.
    const SDKError mismatch = settings.GetTypedValue("Float", integer);
    EXPECT_EQ(mismatch.code, -103);
    EXPECT_EQ(mismatch.message, "Get setting value type missmatch.");
    EXPECT_EQ(integer, -1);
    EXPECT_EQ(settings.GetTypedValue("Int", text).code, -103);
    EXPECT_EQ(text, "abc");
    // The stored type would fit, so the refusal comes from the access mode alone.
    EXPECT_EQ(settings.GetTypedValue("Hidden", integer).code, -107);
    const SDKError missing = settings.GetTypedValue("Nope", integer);
    EXPECT_EQ(missing.code, -105);
    EXPECT_EQ(missing.message, "Nope not found in FeatureMap");
}

// Reading copies the pointer and not the record behind it. A reader therefore sees later changes
// to the object, and changes made through the pointer reach the setting.
TEST(SettingsLocal, SharedAlternativesShareTheirObject)
{
    auto intrinsics = std::make_shared<IntrinsicCameraParameters>();
    SettingsInterface::LocalSetting setting(READ_ONLY, SettingValue(intrinsics));
    SettingValue value;
    ASSERT_EQ(setting.GetValue(value).code, 0);
    EXPECT_EQ(std::get<std::shared_ptr<IntrinsicCameraParameters>>(value), intrinsics);
}

// ---- parts that register settings ----------------------------------------------------------------

class CounterPart : public UserSettable {
public:
    // The virtual call runs this class's version because the base is complete at this point. The
    // same call in the base constructor would not reach the override.
    explicit CounterPart(std::shared_ptr<SettingsInterface> settingsInterface)
        : UserSettable(std::move(settingsInterface))
    {
        RegisterSettings();
    }
    // The setting holds the address of count, so the entry has to leave the interface before the
    // part is destroyed. Without an interface there is nothing to do.
    void RegisterSettings() override
    {
        if (settings)
            settings->AddSetting("Counter",
                                 std::make_shared<SettingsInterface::ReferenceSetting>(READ_WRITE, &count));
    }
    // Acts on the current interface only; an entry made in a former one stays there.
    void UnregisterSettings() override
    {
        if (settings)
            settings->RemoveSetting("Counter");
    }
    // Registers with the new interface but does not withdraw from the old one. The caller has to
    // remove the old entry, as the test below does by hand.
    void SetSettingsInterface(std::shared_ptr<SettingsInterface> replacement) override
    {
        settings = std::move(replacement);
        RegisterSettings();
    }
    int32_t count = 0;
};

TEST(SettingsUserSettable, PartRegistersMovesAndReleases)
{
    auto first = std::make_shared<SettingsInterface>();
    auto second = std::make_shared<SettingsInterface>();
    {
        std::unique_ptr<UserSettable> part = std::make_unique<CounterPart>(first);
        EXPECT_EQ(first->SetValue("counter", SettingValue(int32_t{4})).code, 0);
        // The write went through the interface straight into the member, with no call to the part.
        EXPECT_EQ(static_cast<CounterPart&>(*part).count, 4);
        part->SetSettingsInterface(second);
        EXPECT_EQ(second->SetValue("COUNTER", SettingValue(int32_t{5})).code, 0);
        part->UnregisterSettings();
        EXPECT_EQ(second->GetSettings().size(), 0u);
        // The entry in the first interface outlived the move, unlike the one just unregistered
        // from the second.
        EXPECT_EQ(first->GetSettings().size(), 1u);
        first->RemoveSetting("counter"); // it points into the part, which is about to go
        // One owner is the local variable, the other the part, which keeps its interface even
        // after unregistering.
        EXPECT_EQ(second.use_count(), 2);
    }
    EXPECT_EQ(second.use_count(), 1); // the destructor released its interface
}

// ---- concurrency ---------------------------------------------------------------------------------

TEST(SettingsConcurrency, NoMapLockWhileASettingOperates)
{
    auto settings = std::make_shared<SettingsInterface>();
    std::promise<void> entered;
    std::promise<void> release;
    // The write function is stored in a std::function, which needs a copyable target. A
    // shared_future can be copied into it, a plain future cannot.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> destroyed{false};
    // Reports the end of the setting's life: the write function holds the Flag, so it dies with
    // the last copy of that function.
    struct Flag {
        explicit Flag(std::atomic<bool>* d) : destroyed(d) {}
        ~Flag() { *destroyed = true; }
        std::atomic<bool>* destroyed;
    };
    auto flag = std::make_shared<Flag>(&destroyed);
    settings->AddSetting("Slow", std::make_shared<SettingsInterface::RemoteSetting>(
                                     WRITE_ONLY, nullptr, [&entered, released, flag](const SettingValue&) {
                                         // A promise accepts one value only, so this setting may
                                         // be written once; a second write would throw here.
                                         entered.set_value();
                                         released.wait(); // a sensor that takes its time to answer
                                         return SDKError(SUCCESS);
                                     }));
    // Drops the test's own reference, leaving the write function inside the setting as the holder
    // of the Flag.
    flag.reset();
    auto slow =
        std::async(std::launch::async, [&] { return settings->SetValue("slow", SettingValue(int32_t{1})); });
    // Without this wait the calls below might run before the slow write has begun and would prove
    // nothing.
    entered.get_future().wait();

    // While the setting works: look-ups, additions and its own removal all go through.
    SettingValue value;
    // If the interface kept its lock during the slow write, this call would block for ever, since
    // the release comes later in this same thread.
    EXPECT_TRUE(settings->AddSetting(
        "Other", std::make_shared<SettingsInterface::LocalSetting>(READ_WRITE, SettingValue(int32_t{2}))));
    EXPECT_EQ(settings->GetValue("other", value).code, 0);
    EXPECT_TRUE(settings->RemoveSetting("SLOW"));
    EXPECT_FALSE(destroyed.load()); // the running operation still holds it

    release.set_value();
    EXPECT_EQ(slow.get().code, 0);
    // The entry was removed from the map earlier, so the running operation held the last
    // reference, and the setting is gone once that operation has returned.
    EXPECT_TRUE(destroyed.load());
}

// Each thread works on names of its own, on two settings shared by all, and on names that the
// threads race to register. The totals checked at the end hold whatever the interleaving.
TEST(SettingsConcurrency, FindAddRemoveAndSetFromManyThreads)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 400;
    SettingsInterface settings;
    std::atomic<int> remoteWrites{0};
    settings.AddSetting("Shared",
                        std::make_shared<SettingsInterface::LocalSetting>(
                            READ_WRITE, SettingValue(int32_t{0}), SettingLimits(int32_t{0}, int32_t{1000})));
    settings.AddSetting("Remote", std::make_shared<SettingsInterface::RemoteSetting>(
                                      WRITE_ONLY, nullptr, [&remoteWrites](const SettingValue&) {
                                          ++remoteWrites;
                                          return SDKError(SUCCESS);
                                      }));
    std::atomic<int> contestedWins{0};
    std::atomic<int> contestedClashes{0};
    // The threads count failures instead of asserting, and the test judges the sum after they have
    // been joined.
    std::atomic<int> failures{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable changes while the threads are running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string own = "Thread" + std::to_string(t) + "_" + std::to_string(i % 7);
                // Removing first keeps the following AddSetting from clashing with the entry of
                // seven rounds ago. That exception would not be caught in this thread and would
                // end the program.
                settings.RemoveSetting(own); // left over from an earlier round, or not there
                settings.AddSetting(
                    own, std::make_shared<SettingsInterface::LocalSetting>(READ_WRITE, SettingValue{}));
                if (!settings.SetValue(own, SettingValue(int32_t{i})).ok())
                    ++failures;
                SettingValue back;
                // No other thread uses this name, so the read must give exactly the value just
                // written.
                if (!settings.GetValue(own, back).ok() || std::get<int32_t>(back) != i)
                    ++failures;

                // The largest value is 5 * 100 + 99 = 599, well within the limit of 1000, so no
                // write may be refused.
                if (!settings.SetValue("SHARED", SettingValue(int32_t{t * 100 + i % 100})).ok())
                    ++failures;
                SettingValue shared;
                // Another thread may have written in between, so only the range can be checked: 0
                // up to, but not including, 600.
                if (!settings.GetValue("shared", shared).ok() || std::get<int32_t>(shared) < 0 ||
                    std::get<int32_t>(shared) >= kThreads * 100)
                    ++failures;
                if (!settings.SetValue("remote", SettingValue(int32_t{1})).ok())
                    ++failures;

                // Happens for i = 0, 50, ... 350, which makes eight contested names. These are
                // never removed, so whichever thread comes first keeps the name and the other five
                // get the exception.
                if (i % 50 == 0) {
                    try {
                        settings.AddSetting(
                            "Contested" + std::to_string(i),
                            std::make_shared<SettingsInterface::LocalSetting>(READ_ONLY, SettingValue{}));
                        ++contestedWins;
                    } catch (const std::invalid_argument&) {
                        ++contestedClashes;
                    }
                    const auto copy = settings.GetSettings();
                    // The copy is taken while other threads add and remove entries; the shared
                    // setting is never removed and must be in it.
                    if (copy.count("shared") != 1)
                        ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(failures.load(), 0);
    // 6 threads * 400 rounds = 2400 writes; a lost or doubled call would show.
    EXPECT_EQ(remoteWrites.load(), kThreads * kRounds);
    EXPECT_EQ(contestedWins.load(), kRounds / 50); // exactly one thread registered each name
    // Five losing threads for each of eight names give 40 clashes.
    EXPECT_EQ(contestedClashes.load(), (kThreads - 1) * (kRounds / 50));
    // Two shared settings, 6 * 7 = 42 names of the threads' own and 8 contested ones make 52. The
    // own names are all present at the end because each removal is followed by a new registration.
    EXPECT_EQ(settings.GetSettings().size(), 2u + kThreads * 7 + kRounds / 50);
}

} // namespace

TEST(OwnedSettings, AClashTakesBackOnlyThatCallsSettingsAndTheRestGoWithTheOwner)
{
    auto settings = std::make_shared<SettingsInterface>();
    // Each call makes a new object, so settings of equal value can still be told apart by pointer.
    auto local = [] {
        return std::make_shared<SettingsInterface::LocalSetting>(READ_WRITE, SettingValue(int32_t{1}));
    };
    auto foreign = local();
    // Registered directly and not through the owner, so it must survive both the clash and the end
    // of the owner.
    ASSERT_TRUE(settings->AddSetting("Taken", foreign));
    {
        OwnedSettings owned(settings);
        owned.Add({{"First", local()}});
        // The second call clashes on its last name: its first name must not stay behind.
        EXPECT_THROW(owned.Add({{"Second", local()}, {"taken", local()}}), std::invalid_argument);
        // Only "First" counts as owned: the failed call added nothing to the tally, although its
        // first name had been registered before the clash.
        EXPECT_EQ(owned.Count(), 1u);
        SettingPtr found;
        EXPECT_EQ(settings->FindSetting("Second", found).code, FEATURE_NOT_FOUND);
        EXPECT_EQ(settings->FindSetting("First", found).code, SUCCESS);
        // A setting that replaced an owned one under the same name is not the owner's to remove.
        auto replacement = local();
        // The exchange happens behind the owner's back: it still lists "First", but the name now
        // belongs to a different object.
        ASSERT_TRUE(settings->RemoveSetting("First"));
        ASSERT_TRUE(settings->AddSetting("First", replacement));
        // Gives the owner one setting that is still its own, so the end of this scope has
        // something to remove.
        owned.Add({{"Third", local()}});
    }
    SettingPtr found;
    EXPECT_EQ(settings->FindSetting("Third", found).code, FEATURE_NOT_FOUND);
    // The name was the owner's but the object is not, so a removal by name alone would fail here.
    ASSERT_EQ(settings->FindSetting("First", found).code, SUCCESS);
    ASSERT_EQ(settings->FindSetting("Taken", found).code, SUCCESS);
    EXPECT_EQ(found, foreign);
}
