// The sensor interface's commands against an emulated sensor through the real SDK: the four shapes with
// their caches, failures that keep the cache, answers that do not parse, locale-independent number texts,
// and a construction that comes out complete whatever the sensor answers.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <locale>
#include <string>

#include "gentl_producers/GenTessarune/AnswerText.h"
#include "tests/gentl/GenTLTestSupport.h"
#include "tests/producer/ProducerFixture.h"
#include "vezer_izov/runtime/ErrorHandling.h"

namespace {

using namespace std::chrono_literals;
using namespace GenTLCore;
using namespace GenTLCore::Quorvel;
using producer_test::ProducerFixture;

class SensorCommands : public ProducerFixture {};

TEST_F(SensorCommands, ConstructionReadsTheScanSizeFrameRateAndHdrThenRegistersTheCallback)
{
    // The device is connected but no SensorInterface exists yet, so the values set below are in
    // place when Open() constructs one and makes its first reads.
    ASSERT_NE(Connect(), nullptr);
    SetInteger("Width", "320");
    SetInteger("Height", "240");
    SetInteger("HDREnable", "1");
    emulator->setFeature({"AcquisitionFrameRate", emu::FeatureType::Float, emu::Access::ReadWrite,
                          emu::FeatureGroup::Setting, "33.25", 0.1, 1000.0});
    // The comparison at the end covers the whole call log, so an extra, missing or reordered SDK
    // call fails the test. The four reads of size, rate and HDR come before the registration,
    // which means no frame can reach the object before they are done.
    SensorInterface& s = Open();
    EXPECT_EQ(s.Width(), 320);
    EXPECT_EQ(s.Height(), 240);
    EXPECT_EQ(s.AcquisitionFrameRate(), 33.25f);
    EXPECT_EQ(s.HDREnable(), 1);
    // The call log checked below has no chunk word in it, so both flags are answered without
    // asking the SDK.
    EXPECT_TRUE(s.GetChunkModeActive());
    EXPECT_TRUE(s.GetChunkEnable());
    EXPECT_FALSE(s.AcquisitionStarted());
    EXPECT_EQ(s.LostFramesTotal(), 0);
    EXPECT_EQ(s.ProducerDroppedFrames(), 0);
    // Then, with frames possibly arriving: the axes, the FrameStart trigger, the four lines and the user
    // sets.
    EXPECT_EQ(seam.Calls(), (std::vector<std::string>{"ReadData GetHeight",
                                                      "ReadData GetWidth",
                                                      "ReadData GetAcquisitionFrameRate",
                                                      "ReadData GetHDREnable",
                                                      "RegisterFrameCallback",
                                                      "ReadData GetScan3dAxisMinA",
                                                      "ReadData GetScan3dAxisMaxA",
                                                      "ReadData GetScan3dAxisMinB",
                                                      "ReadData GetScan3dAxisMaxB",
                                                      "ReadData GetScan3dAxisMinC",
                                                      "ReadData GetScan3dAxisMaxC",
                                                      "ReadData GetScan3dAxisMinStartA",
                                                      "ReadData GetScan3dAxisMaxStartA",
                                                      "ReadData GetScan3dAxisMinStartB",
                                                      "ReadData GetScan3dAxisMaxStartB",
                                                      "ReadData GetTriggerSource",
                                                      "ReadData GetEA1LineSource",
                                                      "ReadData GetEA1LineMode",
                                                      "ReadData GetEA2LineSource",
                                                      "ReadData GetEA2LineMode",
                                                      "ReadData GetEA3LineSource",
                                                      "ReadData GetEA3LineMode",
                                                      "ReadData GetEA4LineSource",
                                                      "ReadData GetEA4LineMode",
                                                      "ReadData GetUserSetCurrent",
                                                      "ReadData GetUserSetDefault"}));
}

// Each row runs through the seam's log and the emulator's own record of what reached it.
TEST_F(SensorCommands, SetShapesSendTheValueTextAndCacheOnlyOnSuccess)
{
    // The start values differ from the first values written, 0 against 640 for the gain and 2000
    // against 0 for the exposure. A matching cache afterwards can then only come from the write.
    ASSERT_NE(Connect(), nullptr);
    SetInteger("Gain", "0");
    SetInteger("ExposureTime", "2000");
    SensorInterface& s = Open();

    // The text is the expected command of the result and, behind "WriteData ", the expected entry
    // in the seam's log. The cached check is a closure because it has to look at the cache after
    // the write.
    struct Case {
        const char* name;
        std::function<CommandResult()> run;
        std::string text;
        std::function<bool()> cached;
    };
    // The order matters to the checks after the loop: the last gain written is 4294967295, the
    // largest unsigned 32-bit number, and the refused write further down expects to find it still
    // cached.
    const Case cases[] = {
        {"gain 640", [&] { return s.SetGain(640); }, "SetGain=640", [&] { return s.Gain() == 640; }},
        {"exposure 0", [&] { return s.SetExposureTime(0); }, "SetExposureTime=0",
         [&] { return s.ExposureTime() == 0; }},
        {"largest 32-bit value", [&] { return s.SetGain(4294967295u); }, "SetGain=4294967295",
         [&] { return s.Gain() == 4294967295LL; }},
        {"float", [&] { return s.SetAcquisitionFrameRate(12.5f); }, "SetAcquisitionFrameRate=12.500000",
         [&] { return s.AcquisitionFrameRate() == 12.5f; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row, so that the count of one command below covers this write alone.
        emulator->clearCommands();
        const CommandResult result = c.run();
        EXPECT_EQ(result.command, c.text);
        EXPECT_EQ(result.code, 0);
        EXPECT_TRUE(result.Succeeded());
        EXPECT_TRUE(c.cached());
        EXPECT_EQ(CommandResultToError(result), GC_ERR_SUCCESS);
        // The seam's log is not cleared between rows, so the newest entry is the one that belongs
        // to this write.
        EXPECT_EQ(seam.Calls().back(), "WriteData " + c.text);
        // The SDK writes a setting's value in its own form (12.5 for the float), the integers unchanged.
        ASSERT_EQ(emulator->commands().size(), 1u);
        // Only the part up to and including the equals sign is compared: for "SetGain=640" that is
        // "SetGain=".
        EXPECT_EQ(emulator->commands()[0].substr(0, c.text.find('=') + 1),
                  c.text.substr(0, c.text.find('=') + 1));
    }
    // Four characters are enough to accept both "12.5" and "12.500000". A feature that is not
    // there gives an empty text and fails the comparison instead of throwing.
    EXPECT_EQ(emulator->featureValue("AcquisitionFrameRate").value_or("").substr(0, 4), "12.5");
    // The emulator now holds the values, and a read brings them back.
    EXPECT_EQ(emulator->featureValue("Gain"), "4294967295");
    EXPECT_EQ(s.GetExposureTime().code, 0);
    EXPECT_EQ(s.ExposureTime(), 0);

    // A refused write keeps the cache.
    SetInteger("Gain", "5", 24);
    const CommandResult refused = s.SetGain(640);
    EXPECT_EQ(refused.command, "SetGain=640");
    // The exact code is the SDK's choice, so only its sign is checked.
    EXPECT_LT(refused.code, 0);
    // The cache holds neither the refused 640 nor the 5 given to the emulator, since no read has
    // happened in between.
    EXPECT_EQ(s.Gain(), 4294967295LL);
    EXPECT_NE(CommandResultToError(refused), GC_ERR_SUCCESS);

    // The same through the seam: a failed SDK call leaves the cache as it was.
    seam.Fail("WriteData SetExposureTime", -201);
    const CommandResult failed = s.SetExposureTime(77);
    // The result names the value that was attempted, although the cache stays at 0.
    EXPECT_EQ(failed.command, "SetExposureTime=77");
    EXPECT_EQ(failed.code, -201);
    EXPECT_EQ(s.ExposureTime(), 0);
}

TEST_F(SensorCommands, NonFiniteFloatsAreRefusedWithoutAnySdkCall)
{
    SensorInterface& s = Open();
    const float before = s.AcquisitionFrameRate();
    for (float value :
         {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
        // The calls made while opening are dropped, so an empty log below proves that -102 comes
        // from the interface itself and not from the SDK.
        seam.ClearCalls();
        const CommandResult result = s.SetAcquisitionFrameRate(value);
        EXPECT_EQ(result.code, -102);
        EXPECT_TRUE(seam.Calls().empty());
        EXPECT_EQ(s.AcquisitionFrameRate(), before);
        EXPECT_EQ(CommandResultToError(result), GC_ERR_INVALID_PARAMETER);
    }
}

// The answers come from the emulator as the sensor's own text, and once more straight from the seam.
TEST_F(SensorCommands, IntegerAnswersAreReadByTheConversionRulesAndAFailureKeepsTheCache)
{
    // A null failure means that the answer parses. The cached value is what Gain() must give after
    // the read, whether new or kept.
    struct Case {
        std::string answer;
        const char* failure;
        int64_t cached;
    };
    // Leading blanks are skipped and reading stops at the first character that is no digit, so "
    // 42abc" gives 42 and 250.75 gives 250. 3000000000 lies above 2147483647, the largest signed
    // 32-bit number, and is refused. The two failing rows expect the 250 of the row before them,
    // so they must stay behind it.
    const Case cases[] = {
        {"  42abc", nullptr, 42},
        {"-3", nullptr, -3},
        {"250.75", nullptr, 250},
        {"abc", kInvalidInteger, 250},
        {"3000000000", kIntegerOutOfRange, 250},
    };
    SensorInterface& s = Open();
    for (bool through_seam : {false, true}) {
        // Each pass starts from a cached 0. Without this the second pass would begin with the 250
        // left by the first.
        SetInteger("Gain", "0");
        ASSERT_EQ(s.GetGain().code, 0);
        ASSERT_EQ(s.Gain(), 0);
        for (const Case& c : cases) {
            SCOPED_TRACE((through_seam ? "seam: " : "emulator: ") + c.answer);
            if (through_seam)
                seam.Answer("GetGain", c.answer);
            else
                SetInteger("Gain", c.answer);
            const CommandResult result = s.GetGain();
            EXPECT_EQ(result.command, "GetGain");
            // The code tells whether the SDK call worked, and it did even for "abc". What is wrong
            // with the answer itself is reported separately in answer_failure, so a caller that
            // looks at the code alone misses it.
            EXPECT_EQ(result.code, 0);
            if (c.failure == nullptr) {
                EXPECT_EQ(result.answer_failure, nullptr);
                EXPECT_EQ(CommandResultToError(result), GC_ERR_SUCCESS);
            } else {
                ASSERT_NE(result.answer_failure, nullptr);
                EXPECT_STREQ(result.answer_failure, c.failure);
                EXPECT_EQ(CommandResultToError(result), GC_ERR_IO);
                LastErrorInfo info;
                ASSERT_TRUE(GetLastErrorInfo(info));
                // For an unusable answer the error text gives the reason after a colon; a failed
                // SDK call, further down, gives the code and its name instead.
                EXPECT_EQ(info.text, std::string("Command GetGain failed: ") + c.failure);
            }
            EXPECT_EQ(s.Gain(), c.cached);
        }
    }

    // A failed read keeps the cache and reports the SDK's code.
    seam.Fail("ReadData GetWidth", -2);
    const int64_t width = s.Width();
    const CommandResult failed = s.GetWidth();
    EXPECT_EQ(failed.command, "GetWidth");
    EXPECT_EQ(failed.code, -2);
    EXPECT_EQ(s.Width(), width);
    // SDK code -2 has an error of its own, unlike an answer that does not parse, which becomes
    // GC_ERR_IO.
    EXPECT_EQ(CommandResultToError(failed), GC_ERR_NOT_AVAILABLE);
    LastErrorInfo info;
    ASSERT_TRUE(GetLastErrorInfo(info));
    EXPECT_EQ(info.text, "Command GetWidth failed with code -2 (NOT_CONNECTED)");
}

TEST_F(SensorCommands, FloatAndTextReads)
{
    ASSERT_NE(Connect(), nullptr);
    emulator->setFeature({"AcquisitionFrameRate", emu::FeatureType::Float, emu::Access::ReadWrite,
                          emu::FeatureGroup::Setting, "33.25", 0.1, 1000.0});
    SensorInterface& s = Open();
    EXPECT_EQ(s.AcquisitionFrameRate(), 33.25f);
    // "fast" holds no number at all, while "1e40" below is a valid number beyond the largest
    // float, about 3.4e38. The two must be told apart, and neither may touch the cached 33.25.
    seam.Answer("GetAcquisitionFrameRate", "fast");
    const CommandResult invalid = s.GetAcquisitionFrameRate();
    EXPECT_STREQ(invalid.answer_failure, kInvalidFloat);
    seam.Answer("GetAcquisitionFrameRate", "1e40");
    EXPECT_STREQ(s.GetAcquisitionFrameRate().answer_failure, kFloatOutOfRange);
    EXPECT_EQ(s.AcquisitionFrameRate(), 33.25f);

    // This read has to succeed first: it fills the cache that the failed read below must leave
    // alone.
    ASSERT_EQ(s.GetDeviceModelName().code, 0);
    EXPECT_EQ(s.DeviceModelName(), emulator->config().modelName);
    seam.Fail("ReadData GetDeviceModelName", -3);
    EXPECT_EQ(s.GetDeviceModelName().code, -3);
    EXPECT_EQ(s.DeviceModelName(), emulator->config().modelName);
}

// A decimal comma in the C and the C++ locale: glibc's own locale when the machine has one or can make
// one, a numpunct facet for the C++ side in any case.
class CommaLocale {
public:
    CommaLocale()
    {
        // The locale takes ownership of the facet, so the plain new needs no delete. A locale
        // mixed this way has no name and cannot be relied on to change the C locale, which is why
        // that one is set separately below.
        previousCpp_ = std::locale::global(std::locale(std::locale::classic(), new Comma));
        // With a null name setlocale only reports the current setting. The text is copied at once
        // because later setlocale calls may overwrite it.
        previousC_ = std::setlocale(LC_NUMERIC, nullptr);
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"}) {
            // An unknown name returns null and leaves the locale unchanged, so the names can
            // simply be tried in turn.
            if (std::setlocale(LC_NUMERIC, name) != nullptr) {
                cLocale_ = true;
                // folder_ is still empty on this path, which tells the destructor that there is no
                // folder to remove.
                return;
            }
        }
        // Make one where the test can write, when glibc's locale sources are installed.
        const auto folder =
            std::filesystem::temp_directory_path() / ("ort_locale_" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        // Recorded before localedef runs, so the destructor removes the folder even if no locale
        // comes out of it. The process id in its name keeps test processes running side by side
        // apart.
        folder_ = folder.string();
        const std::string command = "localedef -i de_DE -f UTF-8 " + folder_ + "/de_DE.UTF-8 >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) {
            // glibc looks in LOCPATH when setlocale is called, so the variable has to be set
            // before the next line.
            setenv("LOCPATH", folder_.c_str(), 1);
            cLocale_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
        }
    }
    // Both locales are process-wide, so without this the tests that run later would inherit the
    // comma. The C locale is put back before the folder it may have come from is deleted.
    ~CommaLocale()
    {
        std::setlocale(LC_NUMERIC, previousC_.c_str());
        std::locale::global(previousCpp_);
        if (!folder_.empty()) {
            unsetenv("LOCPATH");
            std::filesystem::remove_all(folder_);
        }
    }
    // Looks at the decimal point in force instead of trusting the locale's name. The answer holds
    // only while this object is alive.
    bool CHasComma() const { return cLocale_ && std::localeconv()->decimal_point[0] == ','; }

private:
    // Digits are grouped in threes, so a stream using this facet writes 1234567 as 1.234.567 and
    // 12.5 as 12,5.
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    std::locale previousCpp_;
    std::string previousC_;
    std::string folder_;
    bool cLocale_ = false;
};

TEST_F(SensorCommands, NumberTextsIgnoreTheLocale)
{
    ASSERT_NE(Connect(), nullptr);
    SetInteger("Gain", "0");
    SensorInterface& s = Open();
    // Declared after the sensor is opened, so the construction still runs under the normal locale
    // and the comma covers just the calls below.
    CommaLocale comma;
    // A machine without such a C locale gets a note and no failure, because the C++ facet is in
    // place in any case.
    if (!comma.CHasComma())
        std::cout << "[ NOTE ] no C locale with a decimal comma could be set; only the C++ locale has one\n";

    seam.ClearCalls();
    // A text that followed the locale would show here as "12,500000", and the gain below as
    // "1.234.567".
    EXPECT_EQ(s.SetAcquisitionFrameRate(12.5f).command, "SetAcquisitionFrameRate=12.500000");
    EXPECT_EQ(s.SetGain(1234567).command, "SetGain=1234567");
    EXPECT_EQ(seam.Calls(), (std::vector<std::string>{"WriteData SetAcquisitionFrameRate=12.500000",
                                                      "WriteData SetGain=1234567"}));
    EXPECT_EQ(emulator->featureValue("Gain"), "1234567");
    emulator->setFeature({"AcquisitionFrameRate", emu::FeatureType::Float, emu::Access::ReadWrite,
                          emu::FeatureGroup::Setting, "12.75", 0.1, 1000.0});
    // A parser that followed a comma locale would stop at the point and read 12 from "12.75".
    ASSERT_TRUE(s.GetAcquisitionFrameRate().Succeeded());
    EXPECT_EQ(s.AcquisitionFrameRate(), 12.75f);
}

TEST_F(SensorCommands, ConstructionWithEveryReadFailingStillGivesACompleteObject)
{
    ASSERT_NE(Connect(), nullptr);
    for (const char* word : {"GetHeight", "GetWidth", "GetAcquisitionFrameRate", "GetHDREnable"})
        seam.Fail(std::string("ReadData ") + word, -3);
    {
        // Built directly in a scope of its own, so that its destructor has run before the
        // registrations are counted below.
        SensorInterface s(handle);
        EXPECT_EQ(s.Width(), 0);
        EXPECT_EQ(s.Height(), 0);
        EXPECT_EQ(s.AcquisitionFrameRate(), 0.0f);
        EXPECT_EQ(s.HDREnable(), 0);
        // The announcement of a 0 x 0 scan is still complete.
        EXPECT_EQ(s.GetGenDCDescriptor().size(), 544u);
        // The first size equals the descriptor's 544 bytes, and the second is still 64 although
        // the scan has no pixels.
        EXPECT_EQ(s.GetFlowSizes(), (std::vector<uint64_t>{544, 64}));
    }
    // The failed reads did not stop the constructor from registering, and the destructor took back
    // that one registration.
    EXPECT_EQ(seam.Count("RegisterFrameCallback"), 1u);
    EXPECT_EQ(seam.Count("UnregisterFrameCallback"), 1u);
}

TEST_F(SensorCommands, ConstructionWithUnparsableAnswersStillGivesACompleteObject)
{
    ASSERT_NE(Connect(), nullptr);
    seam.Answer("GetHeight", "tall");
    // Here the SDK calls themselves succeed, unlike in the test before, and the answers are what
    // cannot be used. This one is a number, but far above the 32-bit range.
    seam.Answer("GetWidth", "99999999999");
    seam.Answer("GetAcquisitionFrameRate", "quick");
    seam.Answer("GetHDREnable", "");
    {
        SensorInterface s(handle);
        // With no earlier value to keep, a refused answer leaves the members at their initial 0.
        EXPECT_EQ(s.Width(), 0);
        EXPECT_EQ(s.Height(), 0);
        EXPECT_EQ(s.AcquisitionFrameRate(), 0.0f);
        EXPECT_EQ(s.HDREnable(), 0);
    }
    EXPECT_EQ(seam.Count("RegisterFrameCallback"), 1u);
    EXPECT_EQ(seam.Count("UnregisterFrameCallback"), 1u);
}

// Running out of memory once the callback is registered must not leave the SDK calling into an object
// that was never finished: frames stream while it happens, and the address sanitizer watches.
TEST_F(SensorCommands, AFailureAfterRegistrationTakesTheCallbackBack)
{
    emulator->setFrameRate(0);
    ASSERT_NE(Connect(), nullptr);
    // Started through the SDK functions directly, as there is no SensorInterface yet. Scans are
    // then already under way when the callback is registered.
    ASSERT_EQ(RealSdkFunctions().WriteData(handle, "SetAcquisitionStart"), 0);
    seam.ThrowAfterRegistering();
    // C++ does not run the destructor of an object whose constructor throws. The one
    // UnregisterFrameCallback counted below must therefore come from the constructor's own
    // cleanup.
    EXPECT_THROW(SensorInterface s(handle), std::bad_alloc);
    EXPECT_EQ(seam.Count("RegisterFrameCallback"), 1u);
    EXPECT_EQ(seam.Count("UnregisterFrameCallback"), 1u);
    // Frames go on to the SDK's own queue now, and none stays held for the dead object.
    const size_t delivered = seam.DeliveredCount();
    // Twenty more scans have to leave the emulator first. Without them an unchanged delivery count
    // would prove nothing.
    ASSERT_TRUE(emulator->waitForScansSent(emulator->scansSent() + 20, testwait::kDeadline));
    EXPECT_EQ(seam.DeliveredCount(), delivered);
    // Compared with the count the fixture took beforehand, so frames held elsewhere do not disturb
    // the check.
    EXPECT_EQ(FrameRegistry::Instance().Count(), heldBefore);
}

TEST_F(SensorCommands, StreamStatisticsAndOutputQueue)
{
    SensorInterface& s = Open();
    const CommandResult lost = s.UpdateLostFramesTotal();
    EXPECT_EQ(lost.command, "LostFramesTotal");
    EXPECT_EQ(lost.code, 0);
    EXPECT_EQ(s.LostFramesTotal(), 0);
    // A total other than 0 is needed here, or the resets below could not be told from doing
    // nothing.
    seam.Answer("LostFramesTotal", "17");
    EXPECT_TRUE(s.UpdateLostFramesTotal().Succeeded());
    EXPECT_EQ(s.LostFramesTotal(), 17);

    seam.Fail("WriteData ResetStreamStatistics", -4);
    EXPECT_EQ(s.ResetStreamStatistics().code, -4);
    // The total goes to 0 only once the SDK has accepted the reset; after the refused one it is
    // still 17.
    EXPECT_EQ(s.LostFramesTotal(), 17);
    // Lifts the failure set above, so the next reset reaches the SDK.
    seam.Pass("WriteData ResetStreamStatistics");
    const CommandResult reset = s.ResetStreamStatistics();
    EXPECT_EQ(reset.command, "ResetStreamStatistics");
    EXPECT_EQ(reset.code, 0);
    EXPECT_EQ(s.LostFramesTotal(), 0);

    {
        gentl_test::CapturedOutput output;
        // The log level is global, so it is saved here and put back before the checks, where a
        // failed ASSERT would leave the test early.
        const uint32_t level = GetLogLevel();
        SetLogLevel(kLogLevelAlways);
        EXPECT_EQ(s.ResetOutputQueue(), 0);
        SetLogLevel(level);
        const auto lines = output.Lines();
        // Must hold before lines[0] is used, and it also shows that the reset logs exactly one
        // line.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("TLErr"), std::string::npos);
        EXPECT_NE(lines[0].find("ResetOutputQueue"), std::string::npos);
    }
    seam.Fail("WriteData ResetOutputQueue", -201);
    // This method hands back the SDK's code as a plain number, not as a CommandResult.
    EXPECT_EQ(s.ResetOutputQueue(), -201);
    // The SDK keeps these settings itself: nothing reached the sensor.
    EXPECT_FALSE(emulator->waitForCommand("ResetStreamStatistics", 0ms));
    EXPECT_FALSE(emulator->waitForCommand("LostFramesTotal", 0ms));
    EXPECT_FALSE(emulator->waitForCommand("ResetOutputQueue", 0ms));
}

} // namespace
