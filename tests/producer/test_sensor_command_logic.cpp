// The sensor commands with logic of their own, against an emulated sensor through the real SDK, with the
// seam to accept, fail or answer single calls: the texts sent and what reaches the caches, the triggers
// (mode and source sent as one value), the lines with their number in the word and their availability
// tests, out-of-range selectors, the timer limits, the user set as text, and what construction reads.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "tests/producer/ProducerFixture.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/Logger.h"

namespace {

using namespace GenTLCore;
using namespace GenTLCore::Quorvel;
using producer_test::ProducerFixture;

// Runs single sensor commands and checks three things against each other: the CommandResult, the
// calls the seam recorded and the cached values read back through the getters. Open() supplies the
// SensorInterface. The seam takes "ReadData" or "WriteData" plus the word for Accept, Fail and
// Pass, but the bare word for Answer. A typical step sets up the state, clears the recorded calls,
// runs one command and compares, so that calls made by the setup are not counted.
class SensorCommandLogic : public ProducerFixture {
protected:
    // The selected trigger in the given state, reached through the interface itself.
    void PrepareTrigger(SensorInterface& s, int32_t selector, bool on, uint64_t source)
    {
        s.SetTriggerSelector(selector);
        // Switched off first because a source written while the mode is on goes to the sensor at
        // once. While it is off the source is only cached, and the switch-on below sends it. A
        // fatal assertion in here leaves only this helper, not the test that called it.
        ASSERT_TRUE(s.WriteTriggerMode(false).Succeeded());
        ASSERT_TRUE(s.WriteTriggerSource(source).Succeeded());
        if (on) {
            ASSERT_TRUE(s.WriteTriggerMode(true).Succeeded());
        }
        ASSERT_EQ(s.TriggerMode(), on ? 1 : 0);
        ASSERT_EQ(s.TriggerSource(), static_cast<int32_t>(source));
        // The writes above were recorded as well; dropping them lets a case compare the seam's
        // calls with its own command alone.
        seam.ClearCalls();
    }
    static std::string LastErrorText()
    {
        LastErrorInfo info;
        // An empty text stands for no stored error. The text is that of the latest error, so it
        // has to be read right after the conversion that set it.
        return GetLastErrorInfo(info) ? info.text : std::string();
    }
};

// The cases share one SensorInterface and run in table order, so later ones build on earlier ones.
// The user set load sends 2 because the save before it selected set 2, and the priority answer 3
// is checked against the 1 cached by the case above it. Moving or removing a case can break those
// that follow.
TEST_F(SensorCommandLogic, CommandTextsAndWhatReachesTheCache)
{
    SensorInterface& s = Open();
    struct Case {
        const char* name;
        // May be null when the case needs no state beyond what the earlier cases left.
        std::function<void()> setup;
        std::function<CommandResult()> run;
        std::string text; // as the result carries it and the SDK received it
        // Null for commands whose effect on a cached value is not checked here.
        std::function<bool()> cached;
    };
    // Written and read forms can differ for one feature: the timer delay goes out as "150.000000",
    // yet an answer of "12.5" is parsed as an integer and cached as 12.0. Sigma and frame rate are
    // written in the same six-decimal form.
    const Case cases[] = {
        {"line mode: any non-zero mode is an output",
         [&] {
             s.SetLineSelector(3);
             seam.Accept("WriteData SetEA3LineMode");
         },
         [&] { return s.SetLineMode(5); }, "SetEA3LineMode=5", [&] { return s.LineMode() == 1; }},
        {"line source: an unknown source is sent and not cached",
         [&] {
             // Puts a known source 1 into the cache first, so that the unknown 7 sent afterwards
             // would show if it were cached. The seam's acceptance covers both writes.
             s.SetLineSelector(3);
             seam.Accept("WriteData SetEA3LineSource");
             ASSERT_TRUE(s.SetLineSource(1).Succeeded());
         },
         [&] { return s.SetLineSource(7); }, "SetEA3LineSource=7", [&] { return s.LineSource() == 1; }},
        {"timer delay written as a float", nullptr, [&] { return s.SetTimer0Delay(150.0f); },
         "SetTimer0Delay=150.000000",
         [&] { return s.Timer0Delay() == 150.0f && emulator->featureValue("Timer0Delay") == "150.0"; }},
        {"timer delay read as an integer", [&] { seam.Answer("GetTimer0Delay", "12.5"); },
         [&] { return s.GetTimer0Delay(); }, "GetTimer0Delay", [&] { return s.Timer0Delay() == 12.0f; }},
        {"timer source: any non-zero source is FrameEnd", [&] { seam.Accept("WriteData SetTimer0Source"); },
         [&] { return s.SetTimer0Source(7); }, "SetTimer0Source=7", [&] { return s.Timer0Source() == 1; }},
        {"user set save names the selected set", [&] { s.SetUserSetSelector(2); },
         [&] { return s.UserSetSave(); }, "UserSetSave=2", nullptr},
        {"user set load names the selected set", nullptr, [&] { return s.UserSetLoad(); }, "UserSetLoad=2",
         nullptr},
        {"settings text sent unchanged", nullptr, [&] { return s.LoadUserSetFromString("{}"); },
         "LoadUserSetFromString={}", nullptr},
        {"priority 3 is sent and not cached",
         [&] {
             // The accepted write of 1 gives the cache a value that neither the written 3 here nor
             // the answered 3 of the next case may replace.
             seam.Accept("WriteData SetAcquisitionPriority");
             ASSERT_TRUE(s.SetAcquisitionPriority(1).Succeeded());
         },
         [&] { return s.SetAcquisitionPriority(3); }, "SetAcquisitionPriority=3",
         [&] { return s.AcquisitionPriority() == 1; }},
        {"priority answer 3 is not cached", [&] { seam.Answer("GetAcquisitionPriority", "3"); },
         [&] { return s.GetAcquisitionPriority(); }, "GetAcquisitionPriority",
         [&] { return s.AcquisitionPriority() == 1; }},
        {"priority answer 2 is cached", [&] { seam.Answer("GetAcquisitionPriority", "2"); },
         [&] { return s.GetAcquisitionPriority(); }, "GetAcquisitionPriority",
         [&] { return s.AcquisitionPriority() == 2; }},
        {"payload size sign-extended", [&] { seam.Answer("GetPayloadSize", "-1"); },
         [&] { return s.GetPayloadSize(); }, "GetPayloadSize", [&] { return s.PayloadSize() == -1; }},
        {"working area: the integer part of the SDK's float",
         [&] { seam.Answer("GetWorkingAreaCMin", "250.75"); }, [&] { return s.GetWorkingAreaCMin(); },
         "GetWorkingAreaCMin", [&] { return s.WorkingAreaCMin() == 250; }},
        {"sigma written as a float", nullptr, [&] { return s.SetOutlierFilterSigma(2.5f); },
         "SetOutlierFilterSigma=2.500000", [&] { return s.OutlierFilterSigma() == 2.5f; }},
        {"frame rate written as a float", nullptr, [&] { return s.SetAcquisitionFrameRate(25.0f); },
         "SetAcquisitionFrameRate=25.000000", [&] { return s.AcquisitionFrameRate() == 25.0f; }},
        {"decimation read past blanks and a unit", [&] { seam.Answer("GetDecimation", "  42 px"); },
         [&] { return s.GetDecimation(); }, "GetDecimation", [&] { return s.Decimation() == 42; }},
        {"bare command", nullptr, [&] { return s.SetAutoAdjust(); }, "SetAutoAdjust", nullptr},
        {"text read", nullptr, [&] { return s.GetDeviceSerialNumber(); }, "GetDeviceSerialNumber",
         [&] { return s.DeviceSerialNumber() == emulator->config().serialNumber; }},
        {"temperature read as a float", [&] { seam.Answer("GetTemperatureLED", "36.5"); },
         [&] { return s.GetTemperatureLED(); }, "GetTemperatureLED",
         [&] { return s.TemperatureLED() == 36.5f; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setup)
            c.setup();
        // Cleared after the setup, since some setups send a write of their own.
        seam.ClearCalls();
        const CommandResult result = c.run();
        EXPECT_EQ(result.command, c.text);
        EXPECT_EQ(result.code, 0);
        EXPECT_TRUE(result.Succeeded());
        // A search limited to position 0 is a prefix test: words starting with "Get" travel
        // through ReadData, the other commands of this table through WriteData. "GetDecimation" is
        // thus expected as "ReadData GetDecimation".
        const bool is_read = c.text.rfind("Get", 0) == 0;
        const std::string call = (is_read ? "ReadData " : "WriteData ") + c.text;
        // A load changes many settings at once: the triggers and lines are read again behind it.
        const bool loads = c.text.starts_with("UserSetLoad=") || c.text.starts_with("LoadUserSetFromString=");
        // For a load the helper puts the command first and the ten reads behind it; any other
        // command must reach the SDK exactly once, with nothing before or after it.
        EXPECT_EQ(seam.Calls(),
                  loads ? producer_test::WithTriggersAndLinesReread(call) : std::vector<std::string>{call});
        if (c.cached) {
            EXPECT_TRUE(c.cached());
        }
    }
}

// After a load the triggers and lines are read again, but a sensor that lets a read time out or is gone
// is asked nothing more: every further read would wait as long, with the device's other commands waiting
// for the lock.  Another failure leaves its value and the reads go on.
TEST_F(SensorCommandLogic, ATimedOutReadEndsTheReadsAfterALoad)
{
    SensorInterface& s = Open();
    const std::vector<std::string> all =
        producer_test::WithTriggersAndLinesReread("WriteData LoadUserSetFromString={}");
    struct Case {
        const char* failed; // the read that fails
        int32_t code;
        size_t calls; // of `all`, in order
    };
    const Case cases[] = {
        {"ReadData GetTriggerSource", ORTIVANE_TIMEOUT, 2},
        {"ReadData GetEA2LineSource", ORTIVANE_NOT_CONNECTED, 6},
        {"ReadData GetEA4LineMode", ORTIVANE_TIMEOUT, 11},
        {"ReadData GetSensorEnable", -106, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failed);
        seam.Fail(c.failed, c.code);
        seam.ClearCalls();
        // The load reports its own outcome; a re-read that fails behind it does not turn it into a
        // failure.
        EXPECT_TRUE(s.LoadUserSetFromString("{}").Succeeded());
        EXPECT_EQ(seam.Calls(), std::vector<std::string>(all.begin(), all.begin() + c.calls));
        // Lifts the failure, or the next case would stop at this read instead of its own.
        seam.Pass(c.failed);
    }
}

// A load or reset that the sensor did not answer is followed by no read at all (the first would wait
// as long again): the copy of the triggers and lines is then not known to match, and the next method
// that relies on it reads both triggers and the four lines first; only an answered re-read ends that.
TEST_F(SensorCommandLogic, AnUnansweredBulkChangeSendsNothingMoreAndTheNextTriggerOrLineUseRereads)
{
    SensorInterface& s = Open();
    // The helper returns the given call followed by the re-reads. Removing the first entry, here
    // an empty placeholder, leaves just the ten reads.
    const std::vector<std::string> reread = [] {
        std::vector<std::string> calls = producer_test::WithTriggersAndLinesReread("");
        calls.erase(calls.begin());
        return calls;
    }();
    struct Change {
        const char* call; // its seam kind
        std::function<CommandResult()> run;
    };
    const Change changes[] = {
        {"WriteData UserSetLoad", [&] { return s.UserSetLoad(); }},
        {"WriteData LoadUserSetFromString", [&] { return s.LoadUserSetFromString("{}"); }},
        {"WriteData SetDeviceReset", [&] { return s.DeviceReset(); }},
    };
    struct Use {
        const char* name;
        std::function<int32_t()> run; // its result code
        // Sent after the re-read. It is empty for a use that needs only the copy: a source written
        // while the trigger is off is cached, and the availability test is answered from the
        // cached lines and trigger.
        std::vector<std::string> own; // the calls it makes of its own
    };
    const Use uses[] = {
        {"line mode read", [&] { return s.GetLineMode().code; }, {"ReadData GetEA1LineMode"}},
        {"trigger state read", [&] { return s.ReadTriggerState().code; }, {"ReadData GetTriggerSource"}},
        {"trigger source write while off", [&] { return s.WriteTriggerSource(1).code; }, {}},
        {"line output availability",
         [&] {
             // The availability itself is a bool and cannot say that the re-read failed, so the
             // result of the re-read comes back through the optional argument.
             CommandResult confirmed;
             s.IsLineOutputAvailable(&confirmed);
             return confirmed.code;
         },
         {}},
    };
    s.SetLineSelector(1);
    s.SetTriggerSelector(0);
    // Both codes count as no answer from the sensor. With three changes and four uses, 24
    // combinations run, each starting from a known copy because the one before ended with a
    // complete re-read.
    for (const int32_t code : {ORTIVANE_TIMEOUT, ORTIVANE_SOCKET_COMMUNICATION}) {
        for (const Change& change : changes) {
            for (const Use& use : uses) {
                SCOPED_TRACE(std::string(change.call) + " answering " + std::to_string(code) + ", then " +
                             use.name);
                seam.Fail(change.call, code);
                seam.ClearCalls();
                EXPECT_EQ(change.run().code, code);
                EXPECT_EQ(seam.Calls().size(), 1u) << "nothing after the change itself";
                // Lifted before the use, so that what follows shows the effect of the unknown copy
                // and not of a change that still fails.
                seam.Pass(change.call);

                // A re-read the sensor does not answer is the use's answer, and it sends nothing more.
                seam.Fail("ReadData GetSensorEnable", ORTIVANE_TIMEOUT);
                seam.ClearCalls();
                // The re-read gets as far as its second call, GetSensorEnable, and stops there.
                // The use returns that time-out and does not send its own command.
                EXPECT_EQ(use.run(), ORTIVANE_TIMEOUT);
                EXPECT_EQ(seam.Calls(), (std::vector<std::string>{"ReadData GetTriggerSource",
                                                                  "ReadData GetSensorEnable"}));
                seam.Pass("ReadData GetSensorEnable");

                seam.ClearCalls();
                // The broken-off re-read did not count: this use starts again at GetTriggerSource
                // and runs through all ten reads, although the first of them had been answered
                // before.
                EXPECT_EQ(use.run(), 0);
                // The order matters: the copy is brought up to date first, and only then does the
                // use send its own call.
                std::vector<std::string> expected = reread;
                expected.insert(expected.end(), use.own.begin(), use.own.end());
                EXPECT_EQ(seam.Calls(), expected);
                seam.ClearCalls();
                EXPECT_EQ(use.run(), 0);
                EXPECT_EQ(seam.Calls(), use.own) << "the copy is known again";
            }
        }
    }
    // A change the sensor answered, refused or not, is read behind at once, as before.
    seam.Fail("WriteData UserSetLoad", -34);
    seam.ClearCalls();
    EXPECT_EQ(s.UserSetLoad().code, -34);
    // The refused load and the ten reads behind it. A refusal is an answer, so the reads run at
    // once and the next line mode read sends only its own call.
    EXPECT_EQ(seam.Calls().size(), 11u);
    seam.ClearCalls();
    EXPECT_EQ(s.GetLineMode().code, 0);
    EXPECT_EQ(seam.Calls(), std::vector<std::string>{"ReadData GetEA1LineMode"});
}

// Each failing command is preceded by a successful one that caches a different value, so a cache
// wrongly updated on failure would show. Covered are a refused write, a failed read and an answer
// that is not a number.
TEST_F(SensorCommandLogic, AFailedCommandLeavesTheCache)
{
    SensorInterface& s = Open();
    s.SetLineSelector(2);
    seam.Accept("WriteData SetEA2LineMode");
    ASSERT_TRUE(s.SetLineMode(1).Succeeded());
    seam.Fail("WriteData SetEA2LineMode", -106);
    const CommandResult failed = s.SetLineMode(0);
    // The result still carries the text that was sent, which the error message needs.
    EXPECT_EQ(failed.command, "SetEA2LineMode=0");
    EXPECT_EQ(failed.code, -106);
    EXPECT_EQ(s.LineMode(), 1);
    seam.Fail("ReadData GetEA2LineMode", -3);
    EXPECT_EQ(s.GetLineMode().code, -3);
    EXPECT_EQ(s.LineMode(), 1);

    ASSERT_TRUE(s.SetTimer0Duration(500.0f).Succeeded());
    seam.Fail("WriteData SetTimer0Duration", -102);
    EXPECT_EQ(s.SetTimer0Duration(7.0f).code, -102);
    // Here the call itself is answered, but the text does not parse. The reason is kept in
    // answer_failure, and the cached duration stays at the 500 written above.
    seam.Answer("GetTimer0Duration", "soon");
    EXPECT_EQ(s.GetTimer0Duration().answer_failure, std::string("invalid stoi argument"));
    EXPECT_EQ(s.Timer0Duration(), 500.0f);
}

// A trigger's mode and source travel as one number, with 0 for off. FrameStart sends the source
// unchanged, so 3 goes out as 3. Acquisition active sends it less one, so Line4, source 5, goes
// out as 4 and an answer of 4 is read as 5. Because 0 does not name a source, the cache keeps the
// chosen one for the next switch-on.
TEST_F(SensorCommandLogic, Triggers)
{
    SensorInterface& s = Open();
    struct Case {
        const char* name;
        int32_t selector;
        bool on;
        uint64_t source; // the trigger's state before
        std::function<CommandResult()> run;
        // Empty when the change was only cached. For a refusal it holds the reason instead of a
        // command, and the last error text is built from it.
        std::string text;
        int32_t code;
        std::vector<std::string> calls; // that reached the seam
        uint8_t mode_after;
        int32_t source_after;
        std::string log; // a log line that must be written
    };
    const std::string kSoftwareRefused = "SoftwareTrigger not supported for Acquisition Active";
    const std::string kSourceRefused = "Not supported Trigger Source";
    // A refused source has code -4 and no calls, as it is turned down before the SDK is reached.
    // Sources 1 to 5 pass for FrameStart, but 1, the software source, is refused for acquisition
    // active. The value 0x100000003 has 3 in its low 32 bits, so it would pass as a valid source
    // if it were narrowed before the range check.
    const Case cases[] = {
        {"a source chosen while off is only cached",
         0,
         false,
         1,
         [&] { return s.WriteTriggerSource(3); },
         "",
         0,
         {},
         0,
         3,
         ""},
        {"switching on sends the chosen source",
         0,
         false,
         3,
         [&] { return s.WriteTriggerMode(true); },
         "SetTriggerSource=3",
         0,
         {"WriteData SetTriggerSource=3"},
         1,
         3,
         ""},
        {"switching off keeps the source",
         0,
         true,
         1,
         [&] { return s.WriteTriggerMode(false); },
         "SetTriggerSource=0",
         0,
         {"WriteData SetTriggerSource=0"},
         0,
         1,
         ""},
        {"a source chosen while on is sent",
         0,
         true,
         2,
         [&] { return s.WriteTriggerSource(4); },
         "SetTriggerSource=4",
         0,
         {"WriteData SetTriggerSource=4"},
         1,
         4,
         ""},
        {"acquisition active on Line4",
         1,
         false,
         5,
         [&] { return s.WriteTriggerMode(true); },
         "SetSensorEnable=4",
         0,
         {"WriteData SetSensorEnable=4"},
         1,
         5,
         ""},
        {"acquisition active off",
         1,
         true,
         5,
         [&] { return s.WriteTriggerMode(false); },
         "SetSensorEnable=0",
         0,
         {"WriteData SetSensorEnable=0"},
         0,
         5,
         ""},
        {"software refused for acquisition active",
         1,
         true,
         3,
         [&] { return s.WriteTriggerSource(1); },
         kSoftwareRefused,
         -4,
         {},
         1,
         3,
         ""},
        {"source 0 refused",
         0,
         false,
         2,
         [&] { return s.WriteTriggerSource(0); },
         kSourceRefused,
         -4,
         {},
         0,
         2,
         ""},
        {"source 6 refused",
         0,
         true,
         2,
         [&] { return s.WriteTriggerSource(6); },
         kSourceRefused,
         -4,
         {},
         1,
         2,
         ""},
        {"a huge source refused",
         1,
         false,
         2,
         [&] { return s.WriteTriggerSource(0x100000003ull); },
         kSourceRefused,
         -4,
         {},
         0,
         2,
         ""},
        {"software trigger with a line source sends nothing",
         0,
         true,
         2,
         [&] { return s.SetTriggerSoftware(); },
         "SetTriggerSoftware",
         0,
         {},
         1,
         2,
         "Acquisition has not yet started."},
        {"software trigger with the software source while off",
         0,
         false,
         1,
         [&] { return s.SetTriggerSoftware(); },
         "SetTriggerSoftware",
         0,
         {"WriteData SetTriggerSoftware"},
         0,
         1,
         ""},
        {"an answer 4 to the acquisition-active read is Line4",
         1,
         false,
         2,
         [&] {
             // The answer is one below the source: 4 becomes source 5 and the mode turns on,
             // replacing the source 2 prepared before.
             seam.Answer("GetSensorEnable", "4");
             return s.ReadTriggerState();
         },
         "GetSensorEnable",
         0,
         {"ReadData GetSensorEnable"},
         1,
         5,
         ""},
        {"an answer 0 switches off and keeps the source",
         0,
         true,
         4,
         [&] {
             // Zero carries no source, so only the mode changes; source 4 stays for the next
             // switch-on.
             seam.Answer("GetTriggerSource", "0");
             return s.ReadTriggerState();
         },
         "GetTriggerSource",
         0,
         {"ReadData GetTriggerSource"},
         0,
         4,
         ""},
        {"an unknown FrameStart answer changes nothing",
         0,
         true,
         4,
         [&] {
             // 9 is no FrameStart source. The read reached the sensor, but the result is -4 and
             // both mode and source keep their prepared values.
             seam.Answer("GetTriggerSource", "9");
             return s.ReadTriggerState();
         },
         "GetTriggerSource",
         -4,
         {"ReadData GetTriggerSource"},
         1,
         4,
         ""},
        {"an unknown acquisition-active answer changes nothing",
         1,
         false,
         3,
         [&] {
             // With one added, 5 would become source 6, past Line4 as the last source, so it is
             // refused although 5 is a valid source number in itself.
             seam.Answer("GetSensorEnable", "5");
             return s.ReadTriggerState();
         },
         "GetSensorEnable",
         -4,
         {"ReadData GetSensorEnable"},
         0,
         3,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrepareTrigger(s, c.selector, c.on, c.source);
        // Created anew for each case and after the preparation, so the count of exactly one line
        // below covers only the command under test.
        gentl_test::CapturedOutput output;
        const uint32_t level = GetLogLevel();
        SetLogLevel(kLogLevelAlways);
        const CommandResult result = c.run();
        // Restored before the first check, so that a fatal assertion cannot leave the raised level
        // to later tests.
        SetLogLevel(level);
        EXPECT_EQ(result.command, c.text);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(seam.Calls(), c.calls);
        EXPECT_EQ(s.TriggerMode(), c.mode_after);
        EXPECT_EQ(s.TriggerSource(), c.source_after);
        if (!c.log.empty()) {
            const auto lines = output.Lines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(c.log), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("TLErr"), std::string::npos) << lines[0];
        }
        if (c.code == -4) {
            // The conversion also stores the last error text, so it must run before
            // LastErrorText() is read. Refused writes and unknown answers both end here as an
            // abort.
            EXPECT_EQ(CommandResultToError(result), GC_ERR_ABORT);
            EXPECT_EQ(LastErrorText(), "Command " + c.text + " failed with code -4 (UNHANDLED)");
        }
    }
    // The two triggers keep their own entries.
    s.SetTriggerSelector(0);
    const uint8_t frame_start_mode = s.TriggerMode();
    s.SetTriggerSelector(1);
    PrepareTrigger(s, 1, true, 4);
    s.SetTriggerSelector(0);
    EXPECT_EQ(s.TriggerMode(), frame_start_mode);
    EXPECT_EQ(s.TriggerSource(), 4 /* from the last FrameStart case */);
}

// Sources number the lines one higher than the line selector does: Line2 is source 3. The lines
// are tested from both sides, as trigger inputs and as outputs, and an assigned timer needs both
// an output and line source 2.
TEST_F(SensorCommandLogic, LineAvailability)
{
    SensorInterface& s = Open();
    seam.Accept("WriteData SetEA2LineMode");
    seam.Accept("WriteData SetEA2LineSource");
    EXPECT_FALSE(s.IsTimer0Assigned());
    s.SetLineSelector(2);
    ASSERT_TRUE(s.SetLineMode(1).Succeeded());
    EXPECT_FALSE(s.IsTimer0Assigned()) << "an output with another source";
    ASSERT_TRUE(s.SetLineSource(2).Succeeded());
    EXPECT_TRUE(s.IsTimer0Assigned());
    for (int32_t line : {1, 3, 4})
        EXPECT_TRUE(s.IsLineTriggerSourceAvailable(line)) << line;
    EXPECT_FALSE(s.IsLineTriggerSourceAvailable(2));
    for (int32_t line : {0, 5, -1})
        EXPECT_FALSE(s.IsLineTriggerSourceAvailable(line)) << line;

    // FrameStart from Line2 (source 3): line 2 may not be an output, whatever the trigger's mode.
    s.SetTriggerSelector(0);
    ASSERT_TRUE(s.WriteTriggerMode(false).Succeeded());
    ASSERT_TRUE(s.WriteTriggerSource(3).Succeeded());
    for (int32_t line : {1, 2, 3, 4}) {
        s.SetLineSelector(line);
        EXPECT_EQ(s.IsLineOutputAvailable(), line != 2) << line;
    }
    // The acquisition-active trigger plays no part.
    s.SetTriggerSelector(1);
    // Source 4 is Line3, the very line tested next, and it can still become an output.
    ASSERT_TRUE(s.WriteTriggerSource(4).Succeeded());
    s.SetLineSelector(3);
    EXPECT_TRUE(s.IsLineOutputAvailable());
}

// Selectors hold any value; a command whose table has no entry for it sends nothing and indexes nothing.
TEST_F(SensorCommandLogic, SelectorsOutsideTheirTablesAreRefused)
{
    SensorInterface& s = Open();
    struct Case {
        const char* name;
        std::function<void()> select;
        std::function<CommandResult()> run;
        // Names the selector and its value in place of the command that could not be formed.
        std::string text;
    };
    const Case cases[] = {
        {"line 0 mode write", [&] { s.SetLineSelector(0); }, [&] { return s.SetLineMode(1); },
         "LineSelector=0"},
        {"line 5 mode read", [&] { s.SetLineSelector(5); }, [&] { return s.GetLineMode(); },
         "LineSelector=5"},
        {"line 5 source write", [&] { s.SetLineSelector(5); }, [&] { return s.SetLineSource(1); },
         "LineSelector=5"},
        {"line -1 source read", [&] { s.SetLineSelector(-1); }, [&] { return s.GetLineSource(); },
         "LineSelector=-1"},
        {"trigger 2 mode", [&] { s.SetTriggerSelector(2); }, [&] { return s.WriteTriggerMode(true); },
         "TriggerSelector=2"},
        {"trigger 2 source", [&] { s.SetTriggerSelector(2); }, [&] { return s.WriteTriggerSource(3); },
         "TriggerSelector=2"},
        {"trigger -1 read", [&] { s.SetTriggerSelector(-1); }, [&] { return s.ReadTriggerState(); },
         "TriggerSelector=-1"},
        {"trigger 2 software", [&] { s.SetTriggerSelector(2); }, [&] { return s.SetTriggerSoftware(); },
         "TriggerSelector=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.select();
        seam.ClearCalls();
        const CommandResult result = c.run();
        EXPECT_EQ(result.command, c.text);
        // This code comes from the producer itself, as the empty call list below shows, and it is
        // reported to the consumer as an invalid parameter.
        EXPECT_EQ(result.code, -102);
        EXPECT_TRUE(seam.Calls().empty());
        EXPECT_EQ(CommandResultToError(result), GC_ERR_INVALID_PARAMETER);
    }
    // The cached getters have no result code to refuse with, so outside the table they answer 0,
    // while the selector itself keeps whatever it was given.
    s.SetLineSelector(9);
    EXPECT_EQ(s.GetLineSelector(), 9);
    EXPECT_EQ(s.LineMode(), 0);
    EXPECT_EQ(s.LineSource(), 0);
    s.SetTriggerSelector(7);
    EXPECT_EQ(s.GetTriggerSelector(), 7);
    EXPECT_EQ(s.TriggerMode(), 0);
    EXPECT_EQ(s.TriggerSource(), 0);
    // The axes are 0 to 2, each with a scale of 1.0 as the construction test shows, so the 0.0
    // here can only be the answer for an unknown axis.
    s.SetScan3dCoordinateSelector(3);
    EXPECT_EQ(s.GetScan3dCoordinateSelector(), 3);
    EXPECT_EQ(s.GetScan3dCoordinateScale(), 0.0f);
    EXPECT_EQ(s.Scan3dAxisMin(), 0.0f);
}

// A failed limit query answers the last number it read, 0.0 before the first.
TEST_F(SensorCommandLogic, TimerLimitsNeverFail)
{
    SensorInterface& s = Open();
    seam.Fail("ReadData GetTimer0DelayMax", -3);
    // No number has been read yet, so the failure shows as 0.0; once the query is let through, the
    // same call answers the sensor's limit.
    EXPECT_EQ(s.GetTimer0DelayMax(), 0.0f);
    seam.Pass("ReadData GetTimer0DelayMax");
    EXPECT_EQ(s.GetTimer0DelayMax(), 1000000.0f);
    EXPECT_EQ(s.GetTimer0DurationMin(), 1.0f);
    EXPECT_EQ(s.GetTimer0DurationMax(), 1000000.0f);
    EXPECT_EQ(s.GetTimer0DelayMin(), 0.0f);
    seam.Fail("ReadData GetTimer0DurationMin", -2);
    // The limit read just before this was 0.0, the delay minimum, so the 1.0 shows that each limit
    // remembers its own last number.
    EXPECT_EQ(s.GetTimer0DurationMin(), 1.0f);
    seam.Pass("ReadData GetTimer0DurationMin");
    seam.Answer("GetTimer0DurationMin", "short");
    // An answer without a number counts like a failed read and leaves the remembered 1.0.
    EXPECT_EQ(s.GetTimer0DurationMin(), 1.0f);
    seam.Answer("GetTimer0DurationMin", "2.5");
    EXPECT_EQ(s.GetTimer0DurationMin(), 2.5f);
    // Each of the four calls above asked the sensor; the remembered number is only a fallback and
    // does not save a read.
    EXPECT_EQ(seam.Count("ReadData GetTimer0DurationMin"), 4u);
}

TEST_F(SensorCommandLogic, UserSetAsText)
{
    SensorInterface& s = Open();
    const CommandResult read = s.SaveUserSetToString();
    ASSERT_EQ(read.code, 0);
    EXPECT_FALSE(read.command.empty());
    EXPECT_EQ(read.command, s.SettingsText()) << "the result carries the text, not the word";
    // The text goes back as it came.
    EXPECT_TRUE(s.LoadUserSetFromString(s.SettingsText()).Succeeded());
    const std::string before = s.SettingsText();

    // 4096 characters and the closing zero no longer fit the answer area. The result is then
    // emptied, and the settings text read earlier stays.
    seam.Answer("SaveUserSetToString", std::string(4096, 'x'));
    const CommandResult too_long = s.SaveUserSetToString();
    EXPECT_EQ(too_long.code, -104);
    EXPECT_EQ(too_long.command, "");
    EXPECT_EQ(s.SettingsText(), before);
    EXPECT_EQ(CommandResultToError(too_long), GC_ERR_BUFFER_TOO_SMALL);
    // The two blanks are right: the command in the result is empty, and the message puts it
    // between them.
    EXPECT_EQ(LastErrorText(), "Command  failed with code -104 (RETURN_BUFFER_TOO_SMALL)");

    // The longest text that fits: 4095 characters and the zero make 4096 bytes.
    const std::string longest(4095, 'y');
    seam.Answer("SaveUserSetToString", longest);
    EXPECT_EQ(s.SaveUserSetToString().command, longest);
    EXPECT_EQ(s.SettingsText(), longest);
}

TEST_F(SensorCommandLogic, ConstructionReadsAxesTriggerLinesAndUserSets)
{
    // Connected before Open(), so that the sensor's settings and the seam's answers are in place
    // when the SensorInterface is constructed and does its first reads.
    ASSERT_NE(Connect(), nullptr);
    SetInteger("TriggerSource", "4");
    // If construction read this, the acquisition-active trigger would be on with source 4. The
    // checks below find it off with source 2, which shows that it is not read.
    SetInteger("SensorEnable", "3");
    SetInteger("EA2LineMode", "1");
    SetInteger("EA2LineSource", "2");
    SetInteger("EA4LineSource", "1");
    seam.Answer("GetScan3dAxisMinA", "-100");
    seam.Answer("GetEA1LineSource", "7");
    // This failure is neither a time-out nor a lost connection, so the remaining line reads are
    // still expected to run.
    seam.Fail("ReadData GetEA3LineMode", -3);
    seam.Answer("GetUserSetCurrent", "3");
    seam.Answer("GetUserSetDefault", "2");
    SensorInterface& s = Open();

    struct Axis {
        float min, max, min_start, max_start;
    };
    // The emulator's limits, A's minimum answered by the seam; axis C has no start values.
    const Axis expected[] = {{-100, 250, -200, 200}, {-200, 200, -150, 150}, {400, 900, 0, 0}};
    EXPECT_EQ(s.GetScan3dCoordinateSelector(), 1);
    // Read before any selection, so it belongs to axis 1, selected from the start; axis 0 would
    // give -100.
    EXPECT_EQ(s.Scan3dAxisMin(), -200.0f);
    for (int32_t axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(axis);
        s.SetScan3dCoordinateSelector(axis);
        EXPECT_EQ(s.GetScan3dCoordinateScale(), 1.0f);
        EXPECT_EQ(s.GetScan3dCoordinateOffset(), 0.0f);
        EXPECT_EQ(s.Scan3dAxisMin(), expected[axis].min);
        EXPECT_EQ(s.Scan3dAxisMax(), expected[axis].max);
        EXPECT_EQ(s.Scan3dAxisMinStart(), expected[axis].min_start);
        EXPECT_EQ(s.Scan3dAxisMaxStart(), expected[axis].max_start);
    }

    // FrameStart read from the sensor; the acquisition-active trigger keeps its start values.
    EXPECT_EQ(s.GetTriggerSelector(), 0);
    EXPECT_EQ(s.TriggerMode(), 1);
    EXPECT_EQ(s.TriggerSource(), 4);
    s.SetTriggerSelector(1);
    EXPECT_EQ(s.TriggerMode(), 0);
    EXPECT_EQ(s.TriggerSource(), 2);

    EXPECT_EQ(s.GetLineSelector(), 1);
    struct Line {
        int32_t mode, source;
    };
    // Line 1's unknown source is not cached; line 3's failed mode read did not stop line 4's reads.
    const Line lines[] = {{0, 0}, {1, 2}, {0, 0}, {0, 1}};
    for (int32_t line = 1; line <= 4; ++line) {
        SCOPED_TRACE(line);
        s.SetLineSelector(line);
        EXPECT_EQ(s.LineMode(), lines[line - 1].mode);
        EXPECT_EQ(s.LineSource(), lines[line - 1].source);
    }
    EXPECT_EQ(s.UserSetCurrent(), 3);
    EXPECT_EQ(s.UserSetDefault(), 2);
    // The current set 3 and the default set 2 are read, but neither moves the selector.
    EXPECT_EQ(s.UserSetSelector(), 0u);
}

} // namespace
