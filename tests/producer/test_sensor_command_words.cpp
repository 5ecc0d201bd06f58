// Every command word of the sensor interface, through the real SDK, against the emulated sensor: each read
// succeeds, each write of the value just read back succeeds, and each of the words with logic of their
// own (triggers, lines, user sets, acquisition) is accepted.  A word the sensor (or the SDK, for the
// settings it keeps itself) does not know fails here.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gentl_producers/GenTessarune/AnswerText.h"
#include "tests/producer/ProducerFixture.h"

namespace {

using namespace GenTLCore::Quorvel;
using producer_test::ProducerFixture;

class SensorCommandWords : public ProducerFixture {};

// The name serves as the label in the failure list; whether a word passes depends on what run
// returns. The closures refer to the SensorInterface instead of owning it, so a Word must not
// outlive the sensor it was built for.
struct Word {
    std::string name;
    std::function<CommandResult()> run;
};

// The rows of the command table as calls: the read, then the write of what was read.
std::vector<Word> TableWords(SensorInterface& s)
{
    std::vector<Word> words;
    // The WORD_ macros below expand to calls of add and capture s, so both names must stay as they
    // are in this function.
    auto add = [&](std::string name, std::function<CommandResult()> run) {
        words.push_back({std::move(name), std::move(run)});
    };
// The closures run later, in the order they were added. The Set therefore takes s.Name() after the
// Get before it has refreshed the cache, and so writes back the sensor's own value. The cast wraps
// a negative cached value: -3 becomes 18446744073709551613.
#define WORD_Int(Name)                                                                                       \
    add("Get" #Name, [&s] { return s.Get##Name(); });                                                        \
    add("Set" #Name, [&s] { return s.Set##Name(static_cast<uint64_t>(s.Name())); });
#define WORD_IntRead(Name) add("Get" #Name, [&s] { return s.Get##Name(); });
#define WORD_Int32(Name)                                                                                     \
    add("Get" #Name, [&s] { return s.Get##Name(); });                                                        \
    add("Set" #Name, [&s] { return s.Set##Name(static_cast<uint32_t>(s.Name())); });
#define WORD_Int32Read(Name) WORD_IntRead(Name)
#define WORD_Float(Name)                                                                                     \
    add("Get" #Name, [&s] { return s.Get##Name(); });                                                        \
    add("Set" #Name, [&s] { return s.Set##Name(s.Name()); });
#define WORD_FloatRead(Name) WORD_IntRead(Name)
#define WORD_TextRead(Name) WORD_IntRead(Name)
// A command has no value to read back, so it gets a single Set call without an argument.
#define WORD_Command(Name) add("Set" #Name, [&s] { return s.Set##Name(); });
#define WORD_Code012(Name) WORD_Int(Name)
#define WORD_Flag(Name) WORD_Int(Name)
#define WORD_Microseconds(Name) WORD_Float(Name)
// The query reports no failure: its number is compared with the SDK's own answer.
#define WORD_LimitQuery(Name)                                                                                \
    add("Get" #Name, [&s] {                                                                                  \
        const float got = s.Get##Name();                                                                     \
        char answer[1024] = {};                                                                              \
        CommandResult result{"Get" #Name,                                                                    \
                             RealSdkFunctions().ReadData(s.GetSensorHandle(), "Get" #Name, answer,           \
                                                         static_cast<int32_t>(sizeof answer))};              \
        float expected = 0.0f;                                                                               \
        if (result.code == 0 && ParseFloatAnswer(answer, expected) == nullptr && expected != got)            \
            result.code = -1;                                                                                \
        return result;                                                                                       \
    });
// The kind of each table row is pasted into a macro name, so a row of a new kind does not compile
// until a WORD_ macro exists for it. The cache column is not used here.
#define WORD(kind, Name, cache) WORD_##kind(Name)
    ORT_SENSOR_COMMAND_TABLE(WORD)
#undef WORD
    return words;
}

// The words share one sensor and run in list order, and several depend on a selector or value that
// an earlier one left behind. Reordering them changes what they test.
TEST_F(SensorCommandWords, EveryWordIsAnswered)
{
    SensorInterface& s = Open();
    std::vector<Word> words = TableWords(s);
    const std::vector<Word> own = {
        {"GetTriggerSource", [&] { return s.ReadTriggerState(); }},
        {"SetTriggerSource",
         [&] {
             // The mode is switched on only if the source was accepted. A refused source is turned
             // into code -1 with an empty command, which the failure list shows as
             // "SetTriggerSource (: -1)".
             return s.WriteTriggerSource(3).code != 0 ? CommandResult{"", -1} : s.WriteTriggerMode(true);
         }},
        {"SetTriggerSource=0", [&] { return s.WriteTriggerMode(false); }},
        {"SetTriggerSoftware",
         [&] {
             s.WriteTriggerSource(1);
             return s.SetTriggerSoftware();
         }},
        {"GetSensorEnable",
         [&] {
             // Selector 1 stays in force for the two SetSensorEnable entries that follow. It makes
             // the same trigger methods send the SensorEnable words instead of the TriggerSource
             // ones.
             s.SetTriggerSelector(1);
             return s.ReadTriggerState();
         }},
        {"SetSensorEnable",
         [&] {
             return s.WriteTriggerSource(5).code != 0 ? CommandResult{"", -1} : s.WriteTriggerMode(true);
         }},
        {"SetSensorEnable=0", [&] { return s.WriteTriggerMode(false); }},
        {"UserSetSave",
         [&] {
             // The selection made here also holds for the UserSetLoad entry after it, so that
             // loads the set just saved.
             s.SetUserSetSelector(1);
             return s.UserSetSave();
         }},
        {"UserSetLoad", [&] { return s.UserSetLoad(); }},
        {"SaveUserSetToString",
         [&] {
             // The result is rebuilt under a short command name, keeping the code. The load entry
             // after this one takes its text from SettingsText(), so the save has to come first.
             CommandResult result = s.SaveUserSetToString();
             return CommandResult{"SaveUserSetToString", result.code};
         }},
        {"LoadUserSetFromString", [&] { return s.LoadUserSetFromString(s.SettingsText()); }},
        {"SetAcquisitionStart", [&] { return s.SetAcquisitionStart(); }},
        {"SetAcquisitionStop", [&] { return s.SetAcquisitionStop(); }},
    };
    words.insert(words.end(), own.begin(), own.end());
    for (int line = 1; line <= 4; ++line) {
        const std::string n = std::to_string(line);
        // This first word selects the line, and the four words after it act on that selection. The
        // loop variable is captured by value because the closures run after the loop has ended.
        words.push_back({"GetEA" + n + "LineSource", [&s, line] {
                             s.SetLineSelector(line);
                             return s.GetLineSource();
                         }});
        words.push_back({"GetEA" + n + "LineMode", [&s] { return s.GetLineMode(); }});
        words.push_back({"SetEA" + n + "LineMode", [&s] { return s.SetLineMode(1); }});
        words.push_back({"SetEA" + n + "LineSource", [&s] { return s.SetLineSource(2); }});
        // The mode goes back to 0 last, so each line is left in mode 0 before the next one is
        // selected.
        words.push_back({"SetEA" + n + "LineMode=0", [&s] { return s.SetLineMode(0); }});
    }

    std::vector<std::string> failed;
    // All words run even after one has failed, so a single run names every word that was refused.
    for (const Word& word : words) {
        const CommandResult result = word.run();
        if (!result.Succeeded())
            failed.push_back(word.name + " (" + result.command + ": " + std::to_string(result.code) + ")");
    }
    EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed);
    // The words that the SDK does not keep itself reached the sensor.
    for (const char* word : {"SetTriggerSource", "SetSensorEnable", "SetTriggerSoftware", "SetEA4LineSource",
                             "SetTimer0Delay", "SetMedianFilter", "SetAutoAdjust"}) {
        SCOPED_TRACE(word);
        // No waiting time is needed: every word has returned by now, so its command must already
        // be on the emulator's record.
        EXPECT_TRUE(emulator->waitForCommand(word, std::chrono::milliseconds(0)));
    }
}

} // namespace
