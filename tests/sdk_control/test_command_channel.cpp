// ctest-labels: tsan
// The command channel against a scripted control connection: the bytes and keys of every command form,
// reply parsing and code mapping, matching replies to pending commands, time-outs, the late replies
// owed to timed-out commands, and send failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/control/CommandResponse.h"
#include "sdk/control/KvorCommandHandler.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitFor.h"

namespace {

// Drives KvorCommandHandler through a fake connection: ScriptedSensor takes the place of the
// socket, records the bytes of each send and may answer at once, while other tests pass replies in
// by hand as a second thread waits in WriteCommand. A reply finds its command by the command text
// it carries, the key. A command that was sent and then timed out leaves an owed reply behind,
// counted by OwedCount, and a later command with that key is held back until the debt is settled,
// given up or forgotten. Codes such as 7, 11, 12 and 13 pass through unmapped, so the code a
// caller receives shows which reply it was given.
std::string reply(int code, const std::string& command, const std::string& rest = {})
{
    return "<return>" + std::to_string(code) + "</return><command>" + command + "</command>" + rest;
}

// Runs the reply handling on the calling thread, so log lines and counts can be checked as soon as
// it returns. The result tells whether the payload could be read as a reply, not whether a command
// was waiting for it.
bool deliver(KvorCommandHandler& handler, const std::string& xml)
{
    return handler.HandleCommandResponse(reinterpret_cast<const uint8_t*>(xml.data()),
                                         static_cast<uint32_t>(xml.size()));
}

// A control connection that records every command and can answer it at once (the reply handler runs
// inside the send, which the channel allows: its entry is listed before the bytes leave).
class ScriptedSensor {
public:
    // The callback keeps this object's address and the object keeps a reference to the handler, so
    // declare the handler first and send nothing once the sensor is gone.
    explicit ScriptedSensor(KvorCommandHandler& handler) : handler_(handler)
    {
        handler.SetSendCallback([this](const uint8_t* data, uint32_t length) -> int32_t {
            std::string text(reinterpret_cast<const char*>(data), length);
            // Copied under the lock and called after it is released, so that mutex_ is not held
            // while the answer runs and its reply goes through the handler.
            std::function<std::string(const std::string&)> answer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Recorded before the failure result is looked at, so failed sends appear in Sent
                // as well.
                sent_.push_back(text);
                answer = answer_;
                changed_.notify_all();
            }
            // A failing send ends here and gives no answer, even if one is scripted.
            if (const int32_t failure = sendResult_.load(); failure != 0)
                return failure;
            if (answer) {
                // An empty text means silence: nothing is delivered and the command goes on
                // waiting. Tests use this to answer one command and ignore another.
                const std::string xml = answer(text);
                if (!xml.empty())
                    deliver(handler_, xml);
            }
            return 0;
        });
    }
    // Replaces the answer for later sends; an empty function makes the sensor silent again.
    void Answer(std::function<std::string(const std::string&)> answer)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = std::move(answer);
    }
    void FailSends(int32_t result) { sendResult_ = result; }
    std::vector<std::string> Sent() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    // The count covers all sends since construction, not those since the last call, so a second
    // command is awaited with 2. It returns at once if the count is already reached and gives
    // false after five seconds.
    bool WaitForSends(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return sent_.size() >= count; });
    }

private:
    KvorCommandHandler& handler_;
    // Guards sent_ and answer_, which the test thread and the sending threads both use.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> sent_;
    std::function<std::string(const std::string&)> answer_;
    // Atomic because the callback reads it outside mutex_ while the test thread may change it.
    std::atomic<int32_t> sendResult_{0};
};

} // namespace

TEST(CommandChannel, EachFormSendsItsBytesAndWaitsForItsKey)
{
    // The bytes are what must reach the connection, and the key is the command text a reply must
    // carry to end the wait.
    struct Case {
        const char* name;
        std::function<SDKError(KvorCommandHandler&)> call;
        std::string bytes;
        std::string key;
    };
    // The key is the text before the first equals sign or carriage return: "SetA=b=c" waits for
    // "SetA", and "=5" waits for an empty key. An empty value adds no equals sign, and a float is
    // written with six significant digits, so 1234567 goes out as 1.23457e+06.
    const Case cases[] = {
        {"set with an integer",
         [](KvorCommandHandler& h) { return h.SetCommand("ExposureTime", int32_t{100}); },
         "SetExposureTime=100\r", "SetExposureTime"},
        {"set without a value",
         [](KvorCommandHandler& h) { return h.SetCommand("AcquisitionStart", SettingValue{}); },
         "SetAcquisitionStart\r", "SetAcquisitionStart"},
        {"set with an empty text", [](KvorCommandHandler& h) { return h.SetCommand("X", std::string()); },
         "SetX\r", "SetX"},
        {"set with a float", [](KvorCommandHandler& h) { return h.SetCommand("Gain", 2.5f); },
         "SetGain=2.5\r", "SetGain"},
        {"set with a large float", [](KvorCommandHandler& h) { return h.SetCommand("Rate", 1234567.0f); },
         "SetRate=1.23457e+06\r", "SetRate"},
        {"set with a negative integer",
         [](KvorCommandHandler& h) { return h.SetCommand("Offset", int32_t{-5}); }, "SetOffset=-5\r",
         "SetOffset"},
        {"set with a text",
         [](KvorCommandHandler& h) { return h.SetCommand("DeviceUserID", std::string("cell 4")); },
         "SetDeviceUserID=cell 4\r", "SetDeviceUserID"},
        {"get",
         [](KvorCommandHandler& h) {
             SettingValue v;
             return h.GetCommand("Width", v, VALUE_CURRENT);
         },
         "GetWidth\r", "GetWidth"},
        {"read",
         [](KvorCommandHandler& h) {
             SettingValue v;
             return h.ReadCommand("GetPayloadSize", v, VALUE_CURRENT);
         },
         "GetPayloadSize\r", "GetPayloadSize"},
        {"read cut at its carriage return",
         [](KvorCommandHandler& h) {
             SettingValue v;
             // Everything from the carriage return on is dropped, so the Set command behind it
             // does not reach the sensor.
             return h.ReadCommand("GetWidth\rSetGain=9", v, VALUE_CURRENT);
         },
         "GetWidth\r", "GetWidth"},
        {"raw text with a value",
         [](KvorCommandHandler& h) { return h.SendTextCommand("SetROI1WidthX=640"); }, "SetROI1WidthX=640\r",
         "SetROI1WidthX"},
        {"raw text without a value",
         [](KvorCommandHandler& h) { return h.SendTextCommand("SetAcquisitionStop"); },
         "SetAcquisitionStop\r", "SetAcquisitionStop"},
        {"raw text with two equals signs",
         [](KvorCommandHandler& h) { return h.SendTextCommand("SetA=b=c"); }, "SetA=b=c\r", "SetA"},
        {"raw text starting with =", [](KvorCommandHandler& h) { return h.SendTextCommand("=5"); }, "=5\r",
         ""},
        {"empty raw text", [](KvorCommandHandler& h) { return h.SendTextCommand(""); }, "\r", ""},
        {"write as given",
         [](KvorCommandHandler& h) {
             // Here the caller gives bytes, key and time-out itself: the line end stays as written
             // and no carriage return is added.
             return h.WriteCommand("UserSetFileSave=32\r\n", "UserSetFileSave", 5000);
         },
         "UserSetFileSave=32\r\n", "UserSetFileSave"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KvorCommandHandler handler;
        ScriptedSensor sensor(handler);
        // Code 7 passes unchanged: receiving it proves the reply was matched by exactly this key.
        sensor.Answer([&](const std::string&) { return reply(7, c.key); });
        // The reply comes inside the send, before the caller has begun to wait. If it were lost
        // for that reason, the call would run on to its time-out, which the limit of two seconds
        // below would show.
        const auto started = std::chrono::steady_clock::now();
        const SDKError result = c.call(handler);
        EXPECT_EQ(result.code, 7);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        EXPECT_EQ(sensor.Sent(), std::vector<std::string>{c.bytes});
        EXPECT_EQ(handler.PendingCount(), 0u);
    }
}

TEST(CommandChannel, ResultMessagesAndLogLinesNameTheCommand)
{
    LogCapture log("cmdch_messages");
    KvorCommandHandler handler;
    ScriptedSensor sensor(handler);
    // Finds the key as the handler does, by cutting at the first equals sign or carriage return:
    // "SetExposureTime=100\r" becomes "SetExposureTime".
    sensor.Answer(
        [](const std::string& text) { return reply(-34, text.substr(0, text.find_first_of("=\r"))); });
    const SDKError write = handler.SetCommand("ExposureTime", int32_t{100});
    EXPECT_EQ(write.code, ARGUMENT_OUT_OF_RANGE);
    // The message of a write holds the text as sent, with its carriage return; that of a read
    // holds the name without one.
    EXPECT_EQ(write.message, "Write SetExposureTime=100\r to sensor ");

    SettingValue value;
    const SDKError read = handler.ReadCommand("GetWidth", value, VALUE_CURRENT);
    EXPECT_EQ(read.code, ARGUMENT_OUT_OF_RANGE);
    EXPECT_EQ(read.message, "Read GetWidth from sensor ");

    // The log shows the code after mapping: the sensor's -34 has become -102.
    EXPECT_TRUE(log.Contains("[INFO]: Response Received: SetExposureTime -102"));
    EXPECT_TRUE(log.Contains("[INFO]: SetExposureTime=100\r Response received after "));
    EXPECT_TRUE(log.Contains("[INFO]: GetWidth Response received after "));
}

TEST(CommandChannel, SensorCodesMapToSdkCodes)
{
    // The sensor codes -34, -22, -16, -4, -2 and -1 are translated, while others such as 7, -3 and
    // -105 pass unchanged. The two ends of the 32-bit range must pass as well; the first member is
    // 64 bits wide so that the smallest value can be written as a literal.
    const std::pair<int64_t, int32_t> cases[] = {
        {0, SUCCESS},
        {-34, ARGUMENT_OUT_OF_RANGE},
        {-22, ARGUMENT_INVALID},
        {-16, DEVICE_BUSY},
        {-4, PROCESSING_FAILED},
        {-2, FEATURE_NOT_FOUND},
        {-1, FEATURE_NOT_AVAILABLE},
        {7, 7},
        {-3, -3},
        {-105, -105},
        {2147483647, 2147483647},
        {-2147483648LL, INT32_MIN},
    };
    for (const auto& [sensor, sdk] : cases) {
        SCOPED_TRACE(sensor);
        CommandResponse response;
        const std::string xml = "<return>" + std::to_string(sensor) + "</return>";
        // A reply with nothing but a return code is valid for the parser; the command text may be
        // absent.
        ASSERT_TRUE(parseCommandResponse(reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), response));
        EXPECT_EQ(response.returnCode, sdk);
    }
}

TEST(CommandChannel, ReplyParsingTakesTopLevelTexts)
{
    struct Case {
        const char* name;
        std::string xml;
        bool valid;
        int32_t code;
        std::string command, current, min, max;
    };
    // The number may have white space before it and other characters behind it: " \t-34xyz" is
    // read as -34 and mapped to -102. A value that does not fit 32 bits, such as 2147483648, makes
    // the reply invalid and is not clamped. Texts that hold a zero byte are built with an explicit
    // length, since a plain literal would end there: the first return element takes 18 characters,
    // so the zero byte is the 19th and the broken tag behind it is not looked at.
    const Case cases[] = {
        {"full get reply",
         "<return>0</return><command>GetExposureTime</command><current>2000</current><min>10</"
         "min><max>100000</max>",
         true, 0, "GetExposureTime", "2000", "10", "100000"},
        {"white space and trailing characters around the number",
         "<return> \t-34xyz</return><command>SetX</command>", true, -102, "SetX", "", "", ""},
        {"plus sign", "<return>+5</return>", true, 5, "", "", "", ""},
        {"first element of a name counts",
         "<return>0</return><return>-2</return><command>A</command><command>B</command>", true, 0, "A", "",
         "", ""},
        {"attributes and other elements ignored",
         "<?xml version=\"1.0\"?><note>x</note><return code=\"9\">0</return><current unit=\"us\">5</current>",
         true, 0, "", "5", "", ""},
        {"entities are read", "<return>0</return><command>Set&lt;A&gt;&amp;</command>", true, 0, "Set<A>&",
         "", "", ""},
        {"white space kept in texts", "<return>0</return><command> SetX </command>", true, 0, " SetX ", "",
         "", ""},
        {"text ends at its zero byte", std::string("<return>0</return>\0<broken", 27), true, 0, "", "", "",
         ""},
        {"element text that is not first", "<return>0</return><current><b/>12</current>", true, 0, "", "", "",
         ""},
        {"empty payload", "", false, 0, "", "", "", ""},
        {"zero byte first", std::string("\0<return>0</return>", 19), false, 0, "", "", "", ""},
        {"no return", "<command>SetX</command>", false, 0, "", "", "", ""},
        {"return not a number", "<return>abc</return><command>SetX</command>", false, 0, "", "", "", ""},
        {"empty return", "<return></return><command>SetX</command>", false, 0, "", "", "", ""},
        {"return of a sign only", "<return>-</return>", false, 0, "", "", "", ""},
        {"return beyond 32 bits", "<return>2147483648</return>", false, 0, "", "", "", ""},
        {"return far beyond 32 bits", "<return>-99999999999999999999</return>", false, 0, "", "", "", ""},
        {"broken XML", "<return>0</return><command>SetX</comand>", false, 0, "", "", "", ""},
        {"wrapped in a root element", "<reply><return>0</return><command>SetX</command></reply>", false, 0,
         "", "", "", ""},
        {"external entity reference",
         "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><return>&x;</return>", false, 0, "", "", "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommandResponse response;
        const bool valid = parseCommandResponse(reinterpret_cast<const uint8_t*>(c.xml.data()),
                                                static_cast<uint32_t>(c.xml.size()), response);
        ASSERT_EQ(valid, c.valid);
        // After a refusal the content of the response is not looked at, so nothing here promises
        // what it holds.
        if (!valid)
            continue;
        EXPECT_EQ(response.returnCode, c.code);
        EXPECT_EQ(response.command, c.command);
        EXPECT_EQ(response.current, c.current);
        EXPECT_EQ(response.min, c.min);
        EXPECT_EQ(response.max, c.max);
    }
}

TEST(CommandChannel, ReadsStoreTheChosenReplyTextTyped)
{
    struct Case {
        const char* name;
        int code;
        std::string fields;
        // An integer and not the enum, so that a case can pass 5, which is neither the current
        // value, the minimum nor the maximum.
        int32_t valueType;
        SettingValue expected;
        int32_t result;
    };
    const std::string limits = "<min>10</min><max>99.5</max>";
    // The text decides the type: "640" becomes an integer, "1.5" a float, and "07" stays text
    // because of its leading zero. An absent or empty element stores an empty value and is no
    // error. The value is stored even when the code reports a failure, so callers must check the
    // code and not the value.
    const Case cases[] = {
        {"integer current", 0, "<current>640</current>" + limits, VALUE_CURRENT, int32_t{640}, SUCCESS},
        {"float current", 0, "<current>1.5</current>", VALUE_CURRENT, 1.5f, SUCCESS},
        {"empty current", 0, "<current></current>", VALUE_CURRENT, SettingValue{}, SUCCESS},
        {"absent current", 0, limits, VALUE_CURRENT, SettingValue{}, SUCCESS},
        {"leading zero stays text", 0, "<current>07</current>", VALUE_CURRENT, std::string("07"), SUCCESS},
        {"text current", 0, "<current>on</current>", VALUE_CURRENT, std::string("on"), SUCCESS},
        {"minimum", 0, "<current>640</current>" + limits, VALUE_MIN, int32_t{10}, SUCCESS},
        {"maximum", 0, "<current>640</current>" + limits, VALUE_MAX, 99.5f, SUCCESS},
        {"value kept whatever the code", -2, "<current>3</current>", VALUE_CURRENT, int32_t{3},
         FEATURE_NOT_FOUND},
        {"not found without current", -2, "", VALUE_CURRENT, SettingValue{}, FEATURE_NOT_FOUND},
        {"other value type leaves the value", 0, "<current>640</current>", 5, std::string("untouched"),
         SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KvorCommandHandler handler;
        ScriptedSensor sensor(handler);
        sensor.Answer([&](const std::string&) { return reply(c.code, "GetWidth", c.fields); });
        // A starting value that no reply contains, so that a value overwritten with an empty one
        // differs from a value left alone.
        SettingValue value = std::string("untouched");
        const SDKError result = handler.GetCommand("Width", value, static_cast<ValueType>(c.valueType));
        EXPECT_EQ(result.code, c.result);
        EXPECT_EQ(value, c.expected);
    }
}

TEST(CommandChannel, LineBreaksInValuesAreRefusedBeforeSending)
{
    struct Case {
        const char* name;
        std::function<SDKError(KvorCommandHandler&)> call;
    };
    // A carriage return ends a command on the connection, so "1\rSetReboot" sent as a value would
    // reach the sensor as two commands. The name is checked as well as the value.
    const Case cases[] = {
        {"set value with CR",
         [](KvorCommandHandler& h) { return h.SetCommand("Gain", std::string("1\rSetReboot")); }},
        {"set value with LF",
         [](KvorCommandHandler& h) { return h.SetCommand("Gain", std::string("1\nSetReboot")); }},
        {"set value ending in CR",
         [](KvorCommandHandler& h) { return h.SetCommand("Gain", std::string("1\r")); }},
        {"set name with LF", [](KvorCommandHandler& h) { return h.SetCommand("Gain\nSetX", int32_t{1}); }},
        {"raw text with CR", [](KvorCommandHandler& h) { return h.SendTextCommand("SetGain=1\rSetReboot"); }},
        {"raw text with LF", [](KvorCommandHandler& h) { return h.SendTextCommand("SetGain=1\nSetReboot"); }},
        {"read with LF",
         [](KvorCommandHandler& h) {
             // A line feed is refused in a read, whereas a carriage return just cuts the text
             // short.
             SettingValue v;
             return h.ReadCommand("GetX\nSetY=1", v, VALUE_CURRENT);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KvorCommandHandler handler;
        ScriptedSensor sensor(handler);
        // Should a Gain command get out after all, this answer makes it succeed at once, and the
        // check of the code fails without a time-out.
        sensor.Answer([](const std::string&) { return reply(0, "SetGain"); });
        EXPECT_EQ(c.call(handler).code, ARGUMENT_INVALID);
        EXPECT_TRUE(sensor.Sent().empty());
        // A refused command must leave no entry behind, or a later reply with its key would be
        // given to it.
        EXPECT_EQ(handler.PendingCount(), 0u);
    }
}

TEST(CommandChannel, FailedSendsEndAtOnceWithSocketError)
{
    LogCapture log("cmdch_send");
    // Whichever of the two codes the connection returns, the caller gets SOCKET_COMMUNICATION.
    for (const int32_t sendResult : {NOT_CONNECTED, SOCKET_COMMUNICATION}) {
        SCOPED_TRACE(sendResult);
        KvorCommandHandler handler;
        ScriptedSensor sensor(handler);
        sensor.FailSends(sendResult);
        const auto started = std::chrono::steady_clock::now();
        const SDKError write = handler.SetCommand("Gain", int32_t{3});
        EXPECT_EQ(write.code, SOCKET_COMMUNICATION);
        EXPECT_EQ(write.message, "Write SetGain=3\r socket error");
        // A read that fails to send must leave the caller's value alone, so the 42 is still there
        // afterwards.
        SettingValue value = int32_t{42};
        const SDKError read = handler.GetCommand("Gain", value, VALUE_CURRENT);
        EXPECT_EQ(read.code, SOCKET_COMMUNICATION);
        EXPECT_EQ(read.message, "Read GetGain socket error");
        EXPECT_EQ(value, SettingValue{int32_t{42}});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        // The entry is listed before the bytes leave, so a failed send has to take it out again.
        EXPECT_EQ(handler.PendingCount(), 0u);
    }
    EXPECT_TRUE(log.Contains("[ERROR]: WriteCommand SetGain=3\r Socket Error"));
    EXPECT_TRUE(log.Contains("[ERROR]: ReadCommand GetGain Socket Error"));

    // With no send callback set, a command fails like one whose send failed, and does not wait for
    // a reply.
    KvorCommandHandler unwired;
    EXPECT_EQ(unwired.SendTextCommand("SetX").code, SOCKET_COMMUNICATION);
}

TEST(CommandChannel, UnusableAndUnmatchedRepliesCompleteNothing)
{
    LogCapture log("cmdch_unmatched");
    KvorCommandHandler handler;
    // No case's reply ever reaches its command: the next case need not wait for it.
    handler.SetOwedReplyBound(std::chrono::milliseconds(0));
    ScriptedSensor sensor(handler);
    struct Case {
        const char* name;
        std::string xml;
        bool handled;
        const char* line;
    };
    // The key must match exactly: neither " SetX" nor "setx" completes "SetX". The replies marked
    // true are readable but find no command; those marked false cannot be read at all.
    const Case cases[] = {
        {"leading blank", reply(0, " SetX"), true, "No associated pending command found, response discarded"},
        {"other case", reply(0, "setx"), true, "No associated pending command found, response discarded"},
        {"no command element", "<return>0</return>", true,
         "No associated pending command found, response discarded"},
        {"broken XML", "<return>0</return><command>SetX</command", false, "Invalid Response Received"},
        {"return not a number", "<return>abc</return><command>SetX</command>", false,
         "Invalid Response Received"},
        {"wrapped in a root", "<r>" + reply(0, "SetX") + "</r>", false, "Invalid Response Received"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sensor.Answer([&](const std::string&) { return c.xml; });
        // The unsuitable reply arrives during the send, and the command must still wait out its 30
        // milliseconds.
        EXPECT_EQ(handler.WriteCommand("SetX\r", "SetX", 30).code, TIMEOUT);
        EXPECT_TRUE(log.Contains(std::string("[INFO]: ") + c.line));
        // The same reply with no command pending gives the same answer, since only its readability
        // decides.
        EXPECT_EQ(deliver(handler, c.xml), c.handled);
    }
    EXPECT_TRUE(log.Contains("[ERROR]: WriteCommand SetX\r Response Timeout"));
    EXPECT_EQ(handler.PendingCount(), 0u);
}

TEST(CommandChannel, TimedOutCommandLeavesAndItsLateReplyIsDiscarded)
{
    LogCapture log("cmdch_timeout");
    KvorCommandHandler handler;
    ScriptedSensor sensor(handler);
    const auto started = std::chrono::steady_clock::now();
    const SDKError result = handler.WriteCommand("SetGain=1\r", "SetGain", 50);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.code, TIMEOUT);
    EXPECT_EQ(result.message, "Write SetGain=1\r timed out");
    // The lower limit shows that the command really waited; the generous upper one leaves room for
    // a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(50));
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_EQ(handler.PendingCount(), 0u);

    EXPECT_TRUE(deliver(handler, reply(0, "SetGain")));
    EXPECT_TRUE(log.Contains("[INFO]: Late response to timed out command SetGain discarded"));
    // The late reply is recognised by the debt that the time-out left, so it is not logged as an
    // unknown one.
    EXPECT_FALSE(log.Contains("No associated pending command found"));
    // One late reply settles one debt; afterwards the key is free again.
    EXPECT_EQ(handler.OwedCount(), 0u);
}

TEST(CommandChannel, PendingCommandsWithOneKeyAreServedOldestFirst)
{
    KvorCommandHandler handler;
    ScriptedSensor sensor(handler);
    // Each result is written by its own thread and read only after that thread is joined.
    SDKError first, second;
    std::thread a([&] { first = handler.WriteCommand("SetGain=1\r", "SetGain", 5000); });
    // The second thread starts only after the first command was sent, which fixes the order of the
    // two. Without this wait either could be the older.
    ASSERT_TRUE(sensor.WaitForSends(1));
    std::thread b([&] { second = handler.WriteCommand("SetGain=2\r", "SetGain", 5000); });
    ASSERT_TRUE(sensor.WaitForSends(2));
    EXPECT_EQ(handler.PendingCount(), 2u);

    // Both commands have the same key, so their order alone decides: 11 must end the first, and
    // the second stays pending until 12 comes.
    EXPECT_TRUE(deliver(handler, reply(11, "SetGain")));
    a.join();
    EXPECT_EQ(first.code, 11);
    EXPECT_EQ(handler.PendingCount(), 1u);
    EXPECT_TRUE(deliver(handler, reply(12, "SetGain")));
    b.join();
    EXPECT_EQ(second.code, 12);
    EXPECT_EQ(sensor.Sent(), (std::vector<std::string>{"SetGain=1\r", "SetGain=2\r"}));
}

TEST(CommandChannel, LateReplyCostsOnlyItsOwnCommand)
{
    // A sensor that answers one command at a time sends the late reply before the replies to the
    // commands behind it; one that answers out of turn lets their replies overtake it.  Either way the
    // late reply must not answer a later command, or every later answer with its key is shifted by one.
    struct Case {
        const char* name;
        std::string laterText; // sent once the first command has timed out
        std::string laterKey;
        bool overtakes; // the later command's reply comes before the late one
    };
    const Case cases[] = {
        {"same key: it waits for the late reply", "SetGain=2\r", "SetGain", false},
        {"other key, answered in turn", "SetWidth=2\r", "SetWidth", false},
        {"other key, answered out of turn", "SetWidth=2\r", "SetWidth", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("cmdch_late");
        KvorCommandHandler handler;
        handler.SetOwedReplyBound(std::chrono::minutes(10)); // the late reply comes when the test sends it
        ScriptedSensor sensor(handler);
        ASSERT_EQ(handler.WriteCommand("SetGain=1\r", "SetGain", 30).code, TIMEOUT);
        // A time-out moves the command from the pending ones to the owed ones, so the two counts
        // change together.
        EXPECT_EQ(handler.OwedCount(), 1u);
        EXPECT_EQ(handler.PendingCount(), 0u);

        SDKError later;
        std::thread caller([&] { later = handler.WriteCommand(c.laterText, c.laterKey, 60000); });
        if (c.laterKey == "SetGain") {
            // Its reply could not be told from the late one: it stays unsent until that has come.
            EXPECT_WAIT_FOR(
                log.Contains(
                    "[INFO]: WriteCommand SetGain=2\r waits for the late response to an earlier SetGain"),
                "the second command to wait");
            // Only the first command has left, although the second was called: it is held back
            // before its send.
            EXPECT_EQ(sensor.Sent(), std::vector<std::string>{"SetGain=1\r"});
        } else {
            EXPECT_TRUE(sensor.WaitForSends(2));
        }
        // Here the reply 12 for SetWidth comes before the 11 owed for SetGain. Different keys keep
        // them apart, so the later command is answered while the debt stays open.
        if (c.overtakes) {
            EXPECT_TRUE(deliver(handler, reply(12, c.laterKey)));
        }
        EXPECT_TRUE(deliver(handler, reply(11, "SetGain")));
        EXPECT_TRUE(log.Contains("[INFO]: Late response to timed out command SetGain discarded"));
        // With the same key, the second send takes place only after the late reply above was
        // discarded, so its own reply can be delivered only now.
        if (!c.overtakes) {
            EXPECT_TRUE(sensor.WaitForSends(2));
            EXPECT_TRUE(deliver(handler, reply(12, c.laterKey)));
        }
        caller.join();
        // Had the late reply been given to the later command, the code would be 11.
        EXPECT_EQ(later.code, 12);
        EXPECT_EQ(sensor.Sent(), (std::vector<std::string>{"SetGain=1\r", c.laterText}));
        EXPECT_EQ(handler.OwedCount(), 0u);
        EXPECT_EQ(handler.PendingCount(), 0u);
    }
}

TEST(CommandChannel, WaitingAndOwedCommandsWithOneKeyTakeTheirRepliesInTurn)
{
    // The first command still waits when the second, sent after it, times out: the sensor's first
    // reply is the first command's, its second the one owed to the second command.
    LogCapture log("cmdch_turn");
    KvorCommandHandler handler;
    handler.SetOwedReplyBound(std::chrono::minutes(10));
    ScriptedSensor sensor(handler);
    SDKError first;
    std::thread a([&] { first = handler.WriteCommand("SetGain=1\r", "SetGain", 60000); });
    ASSERT_TRUE(sensor.WaitForSends(1));
    // No debt exists when this command starts, just an older one still waiting, and that does not
    // hold it back: it is sent and then times out.
    EXPECT_EQ(handler.WriteCommand("SetGain=2\r", "SetGain", 30).code, TIMEOUT);
    EXPECT_EQ(handler.OwedCount(), 1u);

    // Pending and owed commands stand in one order, that of sending, so this reply belongs to the
    // first command although another with its key is already owed one.
    EXPECT_TRUE(deliver(handler, reply(11, "SetGain")));
    a.join();
    EXPECT_EQ(first.code, 11);
    // The first reply must not settle the debt of the second command; only the next reply does.
    EXPECT_EQ(handler.OwedCount(), 1u);
    EXPECT_TRUE(deliver(handler, reply(12, "SetGain")));
    EXPECT_EQ(handler.OwedCount(), 0u);
    EXPECT_TRUE(log.Contains("[INFO]: Late response to timed out command SetGain discarded"));
}

TEST(CommandChannel, OwedReplyIsGivenUpOnAfterItsBound)
{
    // A reply that never comes holds a command with its key back only until the bound has passed.
    LogCapture log("cmdch_bound");
    KvorCommandHandler handler;
    handler.SetOwedReplyBound(std::chrono::milliseconds(150));
    ScriptedSensor sensor(handler);
    // Silent for the first command and prompt for the second, so the second can succeed only if it
    // is sent at all.
    sensor.Answer([](const std::string& text) { return text == "SetGain=2\r" ? reply(12, "SetGain") : ""; });
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(handler.WriteCommand("SetGain=1\r", "SetGain", 30).code, TIMEOUT);
    EXPECT_EQ(handler.WriteCommand("SetGain=2\r", "SetGain", 60000).code, 12);
    // The first command takes 30 milliseconds to time out and the bound adds 150, so the second
    // may not finish before 180. The bound therefore starts at the time-out; counted from the
    // send, 150 would be enough.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(30 + 150));
    EXPECT_TRUE(
        log.Contains("[INFO]: WriteCommand SetGain=2\r waits for the late response to an earlier SetGain"));
    EXPECT_EQ(handler.OwedCount(), 0u);
    EXPECT_EQ(handler.PendingCount(), 0u);
}

TEST(CommandChannel, NewConnectionForgetsWhatTheEarlierOneOwes)
{
    LogCapture log("cmdch_reconnect");
    KvorCommandHandler handler;
    handler.SetOwedReplyBound(std::chrono::minutes(10));
    ScriptedSensor sensor(handler);
    ASSERT_EQ(handler.WriteCommand("SetGain=1\r", "SetGain", 30).code, TIMEOUT);
    ASSERT_EQ(handler.OwedCount(), 1u);
    // Called when a connection is started anew. The debts go at once, without waiting for the
    // bound of ten minutes.
    handler.ForgetOwedReplies();
    ASSERT_EQ(handler.OwedCount(), 0u);

    // A command with the key goes out at once; the other connection's late reply cannot come here.
    sensor.Answer([](const std::string& text) { return text == "SetGain=2\r" ? reply(12, "SetGain") : ""; });
    // If the debt were still there, this command would be held back and the log would show it.
    EXPECT_EQ(handler.WriteCommand("SetGain=2\r", "SetGain", 60000).code, 12);
    EXPECT_FALSE(log.Contains("waits for the late response"));

    // A command still waiting across the new start gets no reply meant for a command sent afterwards,
    // and owes nothing when it times out.
    sensor.Answer({});
    SDKError stranded;
    // The time-out is short because this command is meant to run into it, but long enough for the
    // steps below to happen while it still waits.
    std::thread a([&] { stranded = handler.WriteCommand("GetWidth\r", "GetWidth", 400); });
    // Two SetGain commands were sent before, so this GetWidth is the third send and the next one
    // the fourth.
    ASSERT_TRUE(sensor.WaitForSends(3));
    handler.ForgetOwedReplies();
    SDKError fresh;
    std::thread b([&] { fresh = handler.WriteCommand("GetWidth\r", "GetWidth", 60000); });
    ASSERT_TRUE(sensor.WaitForSends(4));
    // Oldest first would give this reply to the stranded command. As that one belongs to the
    // earlier connection, the reply goes to the fresh one.
    EXPECT_TRUE(deliver(handler, reply(13, "GetWidth")));
    b.join();
    a.join();
    EXPECT_EQ(fresh.code, 13);
    EXPECT_EQ(stranded.code, TIMEOUT);
    // The stranded command was sent and timed out, which would leave a debt on an unchanged
    // connection.
    EXPECT_EQ(handler.OwedCount(), 0u);
    EXPECT_EQ(handler.PendingCount(), 0u);
}

TEST(CommandChannel, LostConnectionOwesNothingAndFailsAtOnce)
{
    LogCapture log("cmdch_lost");
    KvorCommandHandler handler;
    handler.SetOwedReplyBound(std::chrono::seconds(20)); // a wait for it would show, and still end
    std::atomic<bool> connected{true};
    // The handler asks this function whether the connection still stands. The flag is captured by
    // reference, so it must exist as long as commands are run.
    handler.SetConnectionCheck([&] { return connected.load(); });
    ScriptedSensor sensor(handler);
    ASSERT_EQ(handler.WriteCommand("SetGain=1\r", "SetGain", 30).code, TIMEOUT);
    ASSERT_EQ(handler.OwedCount(), 1u);

    // Both sides of a lost connection are played: the check says no, and a send would fail.
    connected = false;
    sensor.FailSends(NOT_CONNECTED);
    // The debt from the first command would hold this one back for up to 20 seconds; with the
    // connection gone it is dropped and the command fails straight away.
    EXPECT_EQ(handler.WriteCommand("SetGain=2\r", "SetGain", 60000).code, SOCKET_COMMUNICATION);
    EXPECT_EQ(handler.OwedCount(), 0u);
    EXPECT_FALSE(log.Contains("waits for the late response"));
}

TEST(CommandChannel, WaitForAnOwedReplyCountsAgainstTheTimeOut)
{
    // The reply owed to the first command never comes within the second command's time-out: the
    // second times out unsent when its own time is up, not once the owed reply is given up on.
    LogCapture log("cmdch_owed_timeout");
    KvorCommandHandler handler;
    handler.SetOwedReplyBound(std::chrono::seconds(20)); // a wait for it would show, and still end
    ScriptedSensor sensor(handler);
    ASSERT_EQ(handler.WriteCommand("SetGain=1\r", "SetGain", 30).code, TIMEOUT);
    ASSERT_EQ(handler.OwedCount(), 1u);

    // The time-out of 300 milliseconds covers the wait before the send as well. It ends long
    // before the bound of 20 seconds, so the command gives up first.
    const SDKError second = handler.WriteCommand("SetGain=2\r", "SetGain", 300);
    EXPECT_EQ(second.code, TIMEOUT);
    EXPECT_EQ(second.message, "Write SetGain=2\r timed out");
    EXPECT_TRUE(log.Contains("[ERROR]: WriteCommand SetGain=2\r Response Timeout"));
    // Still owed, so the second command did not outwait the first one's bound; and never sent, as its
    // reply could not have been told from the owed one.
    EXPECT_EQ(handler.OwedCount(), 1u);
    // As the second command was not sent, the sensor owes nothing for it and the count above stays
    // at 1.
    EXPECT_EQ(sensor.Sent(), std::vector<std::string>{"SetGain=1\r"});
    EXPECT_EQ(handler.PendingCount(), 0u);

    // The owed reply comes within a later command's time: the command then goes out and is answered.
    sensor.Answer([](const std::string& text) { return text == "SetGain=3\r" ? reply(13, "SetGain") : ""; });
    SDKError third;
    std::thread caller([&] { third = handler.WriteCommand("SetGain=3\r", "SetGain", 60000); });
    EXPECT_WAIT_FOR(
        log.Contains("[INFO]: WriteCommand SetGain=3\r waits for the late response to an earlier SetGain"),
        "the third command to wait");
    // This reply settles the debt of the first command and lets the third go out, which the
    // scripted answer then completes with 13.
    EXPECT_TRUE(deliver(handler, reply(11, "SetGain")));
    caller.join();
    EXPECT_EQ(third.code, 13);
}

TEST(CommandChannel, LostConnectionEndsTheWaitForAnOwedReplyAtOnce)
{
    LogCapture log("cmdch_owed_lost");
    KvorCommandHandler handler;
    handler.SetOwedReplyBound(std::chrono::minutes(10));
    std::atomic<bool> connected{true};
    handler.SetConnectionCheck([&] { return connected.load(); });
    ScriptedSensor sensor(handler);
    ASSERT_EQ(handler.WriteCommand("SetGain=1\r", "SetGain", 30).code, TIMEOUT);

    std::atomic<bool> done{false};
    SDKError later;
    std::thread caller([&] {
        // Ten minutes, like the bound, so that neither can end the wait during the test; only the
        // lost connection can.
        later = handler.WriteCommand("SetGain=2\r", "SetGain", 600000);
        done = true;
    });
    EXPECT_WAIT_FOR(
        log.Contains("[INFO]: WriteCommand SetGain=2\r waits for the late response to an earlier SetGain"),
        "the second command to wait");
    // The flag and the send result change before the handler is told, so that a caller woken by
    // ConnectionLost already finds the connection gone.
    connected = false;
    sensor.FailSends(NOT_CONNECTED);
    handler.ConnectionLost();
    EXPECT_WAIT_FOR(done.load(), "the lost connection to end the wait");
    if (!done.load())
        handler.ForgetOwedReplies(); // lets the caller go, so the test ends
    caller.join();
    EXPECT_EQ(later.code, SOCKET_COMMUNICATION);
    // The wait ends and the debt goes with it, since no reply can come over the lost connection.
    EXPECT_EQ(handler.OwedCount(), 0u);
}

TEST(CommandChannel, FailPendingCommandsEndsEveryWaitAtOnce)
{
    // A frozen sensor answers nothing; the waits end only because the channel is told to end them.
    struct Case {
        const char* name;
        bool owedBefore;    // the command waits for the reply owed to an earlier one, unsent
        bool newConnection; // the cancel ends with the next connection, else with ResumeCommands
    };
    for (const Case c :
         {Case{"waiting for its reply", false, false}, Case{"waiting for an owed reply", true, true}}) {
        SCOPED_TRACE(c.name);
        LogCapture log("cmdch_fail_pending");
        KvorCommandHandler handler(600000);
        handler.SetOwedReplyBound(std::chrono::minutes(10));
        ScriptedSensor sensor(handler);
        // Counts the sends made before the command under test, so that the later comparisons fit
        // both cases.
        size_t sends = 0;
        if (c.owedBefore) {
            ASSERT_EQ(handler.WriteCommand("GetGain\r", "GetGain", 30).code, TIMEOUT);
            sends = 1;
        }
        std::atomic<bool> done{false};
        SDKError result;
        // Must survive the cancelled read and the refused one after it; only the successful read
        // at the end may replace it.
        SettingValue value = int32_t{5};
        std::thread caller([&] {
            result = handler.GetCommand("Gain", value, VALUE_CURRENT);
            done = true;
        });
        if (c.owedBefore)
            EXPECT_WAIT_FOR(log.Contains("waits for the late response to an earlier GetGain"),
                            "the owed wait");
        else
            EXPECT_TRUE(sensor.WaitForSends(1));
        // Ends the wait in either state: for a command already sent, and for one held back by a
        // debt.
        handler.FailPendingCommands();
        EXPECT_WAIT_FOR(done.load(), "the command to end");
        if (!done.load())
            deliver(handler, reply(0, "GetGain", "<current>1</current>")); // lets the caller go
        caller.join();
        EXPECT_EQ(result.code, SOCKET_COMMUNICATION);
        // The code is the same as for a failed send; the message alone tells a cancel from a
        // socket error.
        EXPECT_EQ(result.message, "Read GetGain cancelled");
        EXPECT_TRUE(log.Contains("[ERROR]: ReadCommand GetGain cancelled"));
        EXPECT_EQ(value, SettingValue(int32_t{5}));
        // One send in both cases: with a debt it is the earlier command's, 1 plus 0, as the
        // cancelled one stayed unsent; without a debt it is the cancelled command's own, 0 plus 1.
        EXPECT_EQ(sensor.Sent().size(), sends + (c.owedBefore ? 0 : 1));
        // The sensor may still answer what it was sent: that reply stays owed and answers no later
        // command.
        EXPECT_EQ(handler.OwedCount(), 1u);
        EXPECT_EQ(handler.PendingCount(), 0u);
        // The late reply carries the value 1, which must settle the debt without reaching the
        // caller's value.
        EXPECT_TRUE(deliver(handler, reply(0, "GetGain", "<current>1</current>")));
        EXPECT_EQ(handler.OwedCount(), 0u);
        // From here on the sensor would answer with 2, so a command that slipped through the
        // cancel would be seen in its code and in the value.
        sensor.Answer([](const std::string&) { return reply(0, "GetGain", "<current>2</current>"); });
        // The cancel holds for a command begun after it (one its caller let go just before the cancel
        // and that reached the channel only now): it fails at once, unsent.
        const SDKError later = handler.GetCommand("Gain", value, VALUE_CURRENT);
        EXPECT_EQ(later.code, SOCKET_COMMUNICATION);
        EXPECT_EQ(later.message, "Read GetGain cancelled");
        EXPECT_EQ(sensor.Sent().size(), sends + (c.owedBefore ? 0 : 1));
        EXPECT_EQ(value, SettingValue(int32_t{5}));
        // Until it is lifted, or the connection is opened anew: then commands run as usual.
        if (c.newConnection)
            handler.ForgetOwedReplies();
        else
            handler.ResumeCommands();
        // Either way of lifting the cancel must let a command with the same key run to its end.
        EXPECT_EQ(handler.GetCommand("Gain", value, VALUE_CURRENT).code, SUCCESS);
        EXPECT_EQ(value, SettingValue(int32_t{2}));
    }
}

TEST(CommandChannel, RepliesFromAnotherThreadReachManyConcurrentCallers)
{
    KvorCommandHandler handler;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> queue;
    bool stop = false;
    // Only queues the text and returns, so the reply comes later and from another thread, unlike
    // with ScriptedSensor, which answers inside the send.
    handler.SetSendCallback([&](const uint8_t* data, uint32_t length) {
        std::lock_guard<std::mutex> lock(mutex);
        queue.emplace_back(reinterpret_cast<const char*>(data), length);
        changed.notify_all();
        return 0;
    });
    // Answers every command on its own thread, as the control connection's consumer thread does.
    std::thread responder([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return stop || !queue.empty(); });
            // The loop ends only when nothing is queued, so commands queued before the stop are
            // still answered.
            if (queue.empty())
                return;
            const std::string text = queue.front();
            queue.erase(queue.begin());
            // The lock is released while the reply is delivered, because the woken caller may send
            // its next command at once and needs the same mutex in the callback.
            lock.unlock();
            const std::string key = text.substr(0, text.find_first_of("=\r"));
            deliver(handler, reply(0, key));
            lock.lock();
        }
    });
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    // Four threads send 50 commands each, 200 in all. Each thread has a key of its own, Feature0
    // to Feature3, and waits for its reply before the next command, so the keys are mixed in the
    // queue but no two pending commands share one.
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const std::string name = "Feature" + std::to_string(t);
                if (handler.SetCommand(name, int32_t{i}).code != 0)
                    ++failures;
            }
        });
    }
    // The callers must finish before the responder is stopped, as they depend on its replies.
    for (auto& caller : callers)
        caller.join();
    {
        // Set under the mutex: otherwise the responder could test the condition just before the
        // change, miss the notification and sleep for good, and the join would hang.
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        changed.notify_all();
    }
    responder.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(handler.PendingCount(), 0u);
}
