// The product's remote device over a sensor interface connected to an emulated sensor, driven through its
// port as a consumer's GenApi engine drives it: the command texts that register accesses send, what the
// computed and cached registers answer, the GenDC announcement, failed commands and their texts, the
// unserved registers, the selectors and the refusal of a register access whose selector selects nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gentl_producers/GenTessarune/DeviceTagQV.h"
#include "gentl_producers/GenTessarune/GenTLLibraryQV.h"
#include "gentl_producers/GenTessarune/GenTLRemoteDeviceQV.h"
#include "tests/producer/ProducerFixture.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/GenTLHandle.h"

namespace {

using namespace GenTLCore;
using namespace GenTLCore::Quorvel;
using producer_test::ProducerFixture;

// Register addresses, by the document's register names.
constexpr uint64_t kROIWidth = 0x50000000;
constexpr uint64_t kAcquisitionFrameRate = 0x50000008;
// The trigger registers that follow act on the trigger this one selects. Entry 0 is driven through
// the sensor's TriggerSource setting and entry 1 through SensorEnable, so the same register
// address leads to different commands.
constexpr uint64_t kTriggerSelector = 0x50000F30;
constexpr uint64_t kTriggerSoftware = 0x50000F34;
constexpr uint64_t kTriggerSource = 0x50000F38;
constexpr uint64_t kTriggerMode = 0x50000F3C;
constexpr uint64_t kLineSelector = 0x50000F40;
constexpr uint64_t kLineMode = 0x50000F44;
constexpr uint64_t kLineSource = 0x50000F48;
constexpr uint64_t kLine1TriggerSourceAvail = 0x50000F4C;
constexpr uint64_t kLineOutputAvail = 0x50000F5C;
constexpr uint64_t kTimerDurationMin = 0x50000F64;
constexpr uint64_t kTimerDelay = 0x50000F6C;
constexpr uint64_t kAcquisitionStart = 0x50000018;
constexpr uint64_t kChunkModeActive = 0x50000020;
constexpr uint64_t kChunkScan3dOutputMode = 0x50000024;
constexpr uint64_t kAcquisitionPriority = 0x50000028;
constexpr uint64_t kGenDCFlowMappingTableLen = 0x50000048;
constexpr uint64_t kGenDCDescriptorLen = 0x5000004C;
constexpr uint64_t kExposureTime = 0x50000054;
constexpr uint64_t kAutoAdjust = 0x50000088;
constexpr uint64_t kGain = 0x5000008C;
constexpr uint64_t kDeviceModelName = 0x50000090;
constexpr uint64_t kDeviceSerialNumber = 0x50000190;
// Reads 1 while some line is an output with source 2. A line that has source 2 but is an input
// does not count.
constexpr uint64_t kTimer0Assigned = 0x50001F40;
constexpr uint64_t kPixelFormat = 0x50000A24;
constexpr uint64_t kScan3dCoordinateScale = 0x50000A2C;
constexpr uint64_t kScan3dAxisMinStart = 0x50000A3C;
constexpr uint64_t kScan3dCoordinateSelector = 0x50000A44;
constexpr uint64_t kGenDCFlowMappingTable = 0x50001000;
constexpr uint64_t kGenDCDescriptor = 0x50002000;
constexpr uint64_t kUserSetSelector = 0x50003000;
constexpr uint64_t kUserSetLoad = 0x50003008;
constexpr uint64_t kUserSetSave = 0x5000300C;
// Writing here fetches the settings text from the sensor. The text is then read from
// kSettingsReadContent, so the write has to come first.
constexpr uint64_t kSettingsRead = 0x50009018;
constexpr uint64_t kSettingsReadContent = 0x50007018;
constexpr uint64_t kSettingsWrite = 0x50008018;
constexpr uint64_t kDeviceReset = 0x50003014;

// Puts a GenTLRemoteDeviceQV in front of the emulated sensor and gives the tests short register
// accessors. A test writes or reads a register through remote, then checks three places: seam for
// the calls sent, shared for the values cached, and emulator for what the sensor now holds.
class RemoteDeviceRegisters : public ProducerFixture {
protected:
    void SetUp() override
    {
        ProducerFixture::SetUp();
        GetBrandingControl()->Configure(CreateProductBranding());
        // A fatal failure here keeps the test body from running, but TearDown still runs, with
        // remote and shared not yet assigned.
        ASSERT_NE(Connect(), nullptr);
        // The same interface goes to the remote device and stays reachable for the tests, so a
        // register write through remote can be checked against the cached value in shared.
        shared = SmartPointer<SensorInterface>(new SensorInterface(handle));
        remote = MakeFinishedHandle<GenTLRemoteDeviceQV>(SmartPointer<DeviceTag>(new DeviceTagQV()), shared);
        // Drops the calls recorded while connecting and building the objects, so a test starts
        // with an empty list.
        seam.ClearCalls();
    }
    void TearDown() override
    {
        // Released in the reverse order of their creation and before the base fixture is torn
        // down. Left to the destructor, both pointers would last beyond ProducerFixture::TearDown.
        remote.Reset();
        shared.Reset();
        // The branding control is not a member of the fixture, so the product branding set in
        // SetUp is replaced here by an empty pointer.
        GetBrandingControl()->Configure(SmartPointer<GenTLBranding>());
        ProducerFixture::TearDown();
    }

    // Reads size bytes through the port and returns the port's error code, so that tests can also
    // expect failures. A short read that reports success is caught here rather than in each test.
    GC_ERROR Read(uint64_t at, void* buffer, size_t size)
    {
        // ReadPort takes the requested size in this variable and leaves the size it handled in the
        // same place.
        size_t done = size;
        const GC_ERROR result = remote->ReadPort(at, buffer, &done);
        // The count is checked on success alone, because several tests expect a read to fail.
        if (result == GC_ERR_SUCCESS) {
            EXPECT_EQ(done, size);
        }
        return result;
    }
    GC_ERROR Write(uint64_t at, const void* data, size_t size)
    {
        size_t done = size;
        return remote->WritePort(at, data, &done);
    }
    GC_ERROR ReadU32(uint64_t at, uint32_t& value) { return Read(at, &value, sizeof value); }
    GC_ERROR ReadF32(uint64_t at, float& value) { return Read(at, &value, sizeof value); }
    GC_ERROR WriteU32(uint64_t at, uint32_t value) { return Write(at, &value, sizeof value); }
    GC_ERROR WriteF32(uint64_t at, float value) { return Write(at, &value, sizeof value); }
    // Sends the terminating zero as part of the text: "{}" becomes a write of three bytes.
    GC_ERROR WriteText(uint64_t at, const std::string& text)
    {
        return Write(at, text.c_str(), text.size() + 1);
    }
    // For reads that must succeed. It uses EXPECT because ASSERT cannot be used in a function that
    // returns a value, so the caller goes on with whatever value holds.
    uint32_t U32(uint64_t at)
    {
        // A read that reports success without filling the buffer leaves this pattern, which stands
        // out in a failure message where a 0 could pass for an answer.
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(ReadU32(at, value), GC_ERR_SUCCESS) << std::hex << at << ": " << LastErrorText();
        return value;
    }
    float F32(uint64_t at)
    {
        // No test here expects -1, so an unfilled result cannot match by accident.
        float value = -1.0f;
        EXPECT_EQ(ReadF32(at, value), GC_ERR_SUCCESS) << std::hex << at << ": " << LastErrorText();
        return value;
    }
    std::string Text(uint64_t at, size_t size)
    {
        // The extra zero byte ends the string even when the read fills all size bytes. The
        // returned text stops at the first zero.
        std::vector<char> area(size + 1, '\0');
        EXPECT_EQ(Read(at, area.data(), size), GC_ERR_SUCCESS) << std::hex << at;
        return area.data();
    }
    // Gives an empty string when no error is recorded, so it can be streamed into a failure
    // message without a check.
    static std::string LastErrorText()
    {
        LastErrorInfo info;
        return GetLastErrorInfo(info) ? info.text : std::string();
    }

    SmartPointer<SensorInterface> shared;
    SmartPointer<GenTLRemoteDeviceQV> remote;
};

// Each case runs its setup, forgets the calls that caused, makes one access and compares the
// complete list of calls, in order. A further call that was not expected therefore fails the case
// just as a missing one does.
TEST_F(RemoteDeviceRegisters, CommandTextsFromRegisterAccesses)
{
    SensorInterface& s = *shared;
    struct Case {
        const char* name;
        std::function<void()> setup; // its calls are not part of the case
        std::function<GC_ERROR()> access;
        std::vector<std::string> calls;
        // Checks what the access left behind, mostly the value cached in shared. Where a value is
        // sent but not cached, this is what shows the difference.
        std::function<bool()> after;
    };
    // Written by the access lambdas and read by the after lambdas, so both live outside the table.
    // The sensor's answer "12.5" ends up here as 12.0, because the delay is read as an integer and
    // the fraction is dropped.
    float delay = 0.0f;
    uint32_t gain = 0;
    const Case cases[] = {
        {"line mode: any non-zero mode makes an output",
         [&] {
             ASSERT_EQ(WriteU32(kLineSelector, 3), GC_ERR_SUCCESS);
             seam.Accept("WriteData SetEA3LineMode");
         },
         [&] { return WriteU32(kLineMode, 5); },
         {"WriteData SetEA3LineMode=5"},
         [&] { return s.LineMode() == 1; }},
        {"line source: an unknown source is sent and leaves the cached one",
         [&] {
             ASSERT_EQ(WriteU32(kLineSelector, 3), GC_ERR_SUCCESS);
             seam.Accept("WriteData SetEA3LineSource");
             // Puts a known 1 into the cache, so that the following 7 can be seen to reach the
             // sensor without replacing it.
             ASSERT_EQ(WriteU32(kLineSource, 1), GC_ERR_SUCCESS);
         },
         [&] { return WriteU32(kLineSource, 7); },
         {"WriteData SetEA3LineSource=7"},
         [&] { return s.LineSource() == 1; }},
        {"timer delay written as a float",
         nullptr,
         [&] { return WriteF32(kTimerDelay, 150.0f); },
         {"WriteData SetTimer0Delay=150.000000"},
         [&] { return s.Timer0Delay() == 150.0f && emulator->featureValue("Timer0Delay") == "150.0"; }},
        {"timer delay read as an integer",
         [&] { seam.Answer("GetTimer0Delay", "12.5"); },
         [&] { return ReadF32(kTimerDelay, delay); },
         {"ReadData GetTimer0Delay"},
         [&] { return delay == 12.0f && s.Timer0Delay() == 12.0f; }},
        {"user set save names the selected set",
         [&] { ASSERT_EQ(WriteU32(kUserSetSelector, 2), GC_ERR_SUCCESS); },
         [&] { return WriteU32(kUserSetSave, 0x77); },
         {"WriteData UserSetSave=2"},
         nullptr},
        {"settings text sent unchanged", nullptr, [&] { return WriteText(kSettingsWrite, "{}"); },
         producer_test::WithTriggersAndLinesReread("WriteData LoadUserSetFromString={}"), nullptr},
        {"priority 3 is sent and leaves the cache",
         [&] {
             seam.Accept("WriteData SetAcquisitionPriority");
             // Gives the cache a known value first. The 3 written next is sent, yet the cached
             // priority has to stay 1.
             ASSERT_EQ(WriteU32(kAcquisitionPriority, 1), GC_ERR_SUCCESS);
         },
         [&] { return WriteU32(kAcquisitionPriority, 3); },
         {"WriteData SetAcquisitionPriority=3"},
         [&] { return s.AcquisitionPriority() == 1; }},
        {"frame rate written as a float",
         nullptr,
         [&] { return WriteF32(kAcquisitionFrameRate, 25.0f); },
         {"WriteData SetAcquisitionFrameRate=25.000000"},
         [&] { return s.AcquisitionFrameRate() == 25.0f; }},
        {"exposure written in decimal",
         nullptr,
         [&] { return WriteU32(kExposureTime, 250); },
         {"WriteData SetExposureTime=250"},
         [&] { return s.ExposureTime() == 250; }},
        {"gain written, then read from the sensor",
         nullptr,
         [&] {
             // A failed write is returned at once, so the read cannot hide it. The expected calls
             // show that the read asks the sensor again instead of answering from the value just
             // written.
             const GC_ERROR written = WriteU32(kGain, 7);
             return written != GC_ERR_SUCCESS ? written : ReadU32(kGain, gain);
         },
         {"WriteData SetGain=7", "ReadData GetGain"},
         [&] { return gain == 7 && s.Gain() == 7; }},
        {"device reset, then both triggers and the four lines read again", nullptr,
         [&] { return WriteU32(kDeviceReset, 1); },
         producer_test::WithTriggersAndLinesReread("WriteData SetDeviceReset"), nullptr},
        {"auto adjust is a bare command",
         nullptr,
         [&] { return WriteU32(kAutoAdjust, 1); },
         {"WriteData SetAutoAdjust"},
         nullptr},
        {"acquisition start gives the queued frames back, then starts",
         [&] { seam.Accept("WriteData SetAcquisitionStart"); },
         [&] { return WriteU32(kAcquisitionStart, 9); },
         {"WriteData SetAcquisitionStart"},
         [&] { return s.AcquisitionStarted() && s.QueuedFrameCount() == 0; }},
        {"software trigger sent with the software source",
         [&] {
             ASSERT_EQ(WriteU32(kTriggerSelector, 0), GC_ERR_SUCCESS);
             // The software trigger command belongs to this source. The access then writes 0 and
             // the command is still sent, without a value.
             ASSERT_EQ(WriteU32(kTriggerSource, 1), GC_ERR_SUCCESS);
             seam.Accept("WriteData SetTriggerSoftware");
         },
         [&] { return WriteU32(kTriggerSoftware, 0); },
         {"WriteData SetTriggerSoftware"},
         nullptr},
        {"trigger source chosen while off, sent when switched on",
         [&] {
             // The earlier software trigger case used the same trigger, so the mode is set to 0
             // before the source is chosen. Mode 1 carries no source of its own: the access has to
             // send the 3 remembered from the time the trigger was off.
             ASSERT_EQ(WriteU32(kTriggerSelector, 0), GC_ERR_SUCCESS);
             ASSERT_EQ(WriteU32(kTriggerMode, 0), GC_ERR_SUCCESS);
             ASSERT_EQ(WriteU32(kTriggerSource, 3), GC_ERR_SUCCESS);
         },
         [&] { return WriteU32(kTriggerMode, 1); },
         {"WriteData SetTriggerSource=3"},
         [&] { return s.TriggerMode() == 1 && s.TriggerSource() == 3; }},
    };
    // The cases share one sensor and one interface, and what one leaves behind is there for the
    // next. A new case should set the selectors it depends on in its own setup.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases without preparation pass nullptr, which makes an empty function; calling that
        // would throw.
        if (c.setup)
            c.setup();
        seam.ClearCalls();
        EXPECT_EQ(c.access(), GC_ERR_SUCCESS) << LastErrorText();
        EXPECT_EQ(seam.Calls(), c.calls);
        if (c.after) {
            EXPECT_TRUE(c.after());
        }
    }
}

TEST_F(RemoteDeviceRegisters, AvailabilityRegistersFollowTheLinesAndTheTrigger)
{
    // Gives each line a known mode and source, as input with source 0, before the first case is
    // applied.
    for (int line = 1; line <= 4; ++line) {
        seam.Accept("WriteData SetEA" + std::to_string(line) + "LineMode");
        seam.Accept("WriteData SetEA" + std::to_string(line) + "LineSource");
        ASSERT_EQ(WriteU32(kLineSelector, line), GC_ERR_SUCCESS);
        ASSERT_EQ(WriteU32(kLineMode, 0), GC_ERR_SUCCESS);
        ASSERT_EQ(WriteU32(kLineSource, 0), GC_ERR_SUCCESS);
    }
    ASSERT_EQ(WriteU32(kTriggerSelector, 0), GC_ERR_SUCCESS);
    // The trigger stays off during the cases. The source chosen for it is remembered all the same
    // and counts for kLineOutputAvail.
    ASSERT_EQ(WriteU32(kTriggerMode, 0), GC_ERR_SUCCESS);

    struct Case {
        const char* name;
        uint32_t line;   // selected, then given mode and source
        uint32_t mode;   // 0 input, 1 output
        uint32_t source; // 0 FrameActive, 1 SensorBusy, 2 Timer0
        // Line n is written as n + 1, so 4 stands for Line3.
        uint32_t trigger_source;
        uint32_t selected;                          // line selected when the registers are read
        std::vector<uint32_t> trigger_source_avail; // lines 1 to 4
        uint32_t line_output_avail;
        uint32_t timer0_assigned;
    };
    const Case cases[] = {
        {"all inputs", 2, 0, 0, 1, 2, {1, 1, 1, 1}, 1, 0},
        {"line 2 an output", 2, 1, 0, 1, 2, {1, 0, 1, 1}, 1, 0},
        {"line 2 an output driven by the timer", 2, 1, 2, 1, 2, {1, 0, 1, 1}, 1, 1},
        {"line 2 an input with the timer as source", 2, 0, 2, 1, 2, {1, 1, 1, 1}, 1, 0},
        {"line 4 an output driven by the timer", 4, 1, 2, 1, 4, {1, 1, 1, 0}, 1, 1},
        {"trigger source Line3 with line 3 selected", 3, 0, 0, 4, 3, {1, 1, 1, 1}, 0, 0},
        {"trigger source Line3 with line 2 selected", 3, 0, 0, 4, 2, {1, 1, 1, 1}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All four lines are written in each case, which turns an output left by the case before
        // back into an input.
        for (uint32_t line = 1; line <= 4; ++line) {
            ASSERT_EQ(WriteU32(kLineSelector, line), GC_ERR_SUCCESS);
            ASSERT_EQ(WriteU32(kLineMode, line == c.line ? c.mode : 0), GC_ERR_SUCCESS);
            ASSERT_EQ(WriteU32(kLineSource, line == c.line ? c.source : 0), GC_ERR_SUCCESS);
        }
        ASSERT_EQ(WriteU32(kTriggerSource, c.trigger_source), GC_ERR_SUCCESS);
        ASSERT_EQ(WriteU32(kLineSelector, c.selected), GC_ERR_SUCCESS);
        seam.ClearCalls();
        for (uint32_t line = 1; line <= 4; ++line)
            EXPECT_EQ(U32(kLine1TriggerSourceAvail + 4 * (line - 1)), c.trigger_source_avail[line - 1])
                << "line " << line;
        EXPECT_EQ(U32(kLineOutputAvail), c.line_output_avail);
        EXPECT_EQ(U32(kTimer0Assigned), c.timer0_assigned);
        // Computed from the caches: nothing reaches the sensor.
        EXPECT_TRUE(seam.Calls().empty());
    }
}

// A user-set load, a settings write and a reset change the sensor's triggers and lines at once.  Right
// after each, whatever it answered, the six availability registers and the next trigger write must follow
// the sensor's own settings, not what the product last wrote or read of them.
TEST_F(RemoteDeviceRegisters, TriggersAndLinesFollowTheSensorAfterALoadOrAReset)
{
    struct TriggerWrite {
        uint64_t reg; // kTriggerSource or kTriggerMode of the selected trigger
        uint32_t value;
        const char* sent; // the trigger command that reaches the sensor; null: none
    };
    struct Case {
        const char* name;
        std::function<void()> before; // on top of both triggers off and every line an input
        std::function<GC_ERROR()> load;
        // Whether the load itself reports success. A failed one may have changed part of the
        // settings already, so the checks after it are the same.
        bool succeeds;
        // 0 is the FrameStart trigger, held by the sensor as TriggerSource; 1 is the
        // acquisition-active trigger, held as SensorEnable.
        uint32_t trigger; // selected for the next write
        uint32_t line;    // selected when LineOutput_Avail_Calc is read
        // What LineOutput_Avail_Calc answers while the sensor's FrameStart trigger is off (the source
        // chosen last still counts then); -1: follows the sensor's trigger source.
        int line_output_avail;
        // A write whose correct command depends on the trigger state after the load, so a stale
        // cache shows up as a wrong, missing or extra command.
        TriggerWrite next;
    };
    // Makes the load step for a settings text. The returned lambda copies the pointer, which stays
    // valid because the callers pass string literals.
    const auto settings = [&](const char* text) {
        return [this, text] { return WriteText(kSettingsWrite, text); };
    };
    const Case cases[] = {
        {"a settings write puts the FrameStart trigger on Line2",
         nullptr,
         settings(R"({"triggersource":3})"),
         true,
         0,
         2,
         -1,
         {kTriggerSource, 4, "SetTriggerSource=4"}},
        {"a user set load puts the FrameStart trigger on Line2",
         [&] {
             // The same settings as in the first case, this time stored in user set 1. The
             // expected results are therefore equal and just the way they reach the sensor
             // differs.
             emulator->setUserSetPayload(1, R"({"triggersource":3})");
             ASSERT_EQ(WriteU32(kUserSetSelector, 1), GC_ERR_SUCCESS);
         },
         [&] { return WriteU32(kUserSetLoad, 1); },
         true,
         0,
         2,
         -1,
         {kTriggerSource, 4, "SetTriggerSource=4"}},
        {"a reset switches the FrameStart trigger off",
         [&] {
             ASSERT_EQ(WriteU32(kTriggerSource, 3), GC_ERR_SUCCESS);
             ASSERT_EQ(WriteU32(kTriggerMode, 1), GC_ERR_SUCCESS);
             // Confirms that the trigger is on at the sensor; otherwise finding it off later would
             // prove nothing about the reset.
             ASSERT_EQ(emulator->featureValue("TriggerSource"), "3");
         },
         [&] { return WriteU32(kDeviceReset, 1); },
         true,
         0,
         2,
         0,
         {kTriggerSource, 2, nullptr}},
        {"a settings write makes Line3 a timer output",
         nullptr,
         settings(R"({"ea3linemode":1,"ea3linesource":2})"),
         true,
         0,
         3,
         1,
         {kTriggerSource, 2, nullptr}},
        {"a settings write puts the acquisition-active trigger on Line4",
         nullptr,
         settings(R"({"sensorenable":4})"),
         true,
         1,
         2,
         1,
         {kTriggerSource, 3, "SetSensorEnable=2"}},
        {"a settings write that fails part-way",
         nullptr,
         settings(R"({"triggersource":5,"ea2linemode":7})"),
         false,
         0,
         4,
         -1,
         {kTriggerMode, 0, "SetTriggerSource=0"}},
    };
    // A setting as the sensor holds it.
    const auto held = [&](const std::string& feature) {
        // Asks the emulator and not the product, so the expected values do not come from the
        // caches under test.
        return std::stoi(emulator->featureValue(feature).value());
    };
    // Keeps the commands that set one of the two triggers, in the order they arrived. Reads and
    // line commands are left out, since the next write is judged by its trigger command alone.
    const auto triggerCommands = [&] {
        std::vector<std::string> sent;
        for (const std::string& command : emulator->commands())
            if (command.starts_with("SetTriggerSource=") || command.starts_with("SetSensorEnable="))
                sent.push_back(command);
        return sent;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Trigger 0 comes last so that it remains selected. The reset case writes kTriggerSource
        // and kTriggerMode without selecting a trigger and relies on this.
        for (uint32_t trigger : {1u, 0u}) {
            ASSERT_EQ(WriteU32(kTriggerSelector, trigger), GC_ERR_SUCCESS);
            ASSERT_EQ(WriteU32(kTriggerMode, 0), GC_ERR_SUCCESS);
        }
        for (uint32_t line = 1; line <= 4; ++line) {
            ASSERT_EQ(WriteU32(kLineSelector, line), GC_ERR_SUCCESS);
            ASSERT_EQ(WriteU32(kLineMode, 0), GC_ERR_SUCCESS);
            ASSERT_EQ(WriteU32(kLineSource, 0), GC_ERR_SUCCESS);
        }
        if (c.before)
            c.before();
        // Compares success or failure and not a particular error code, because the case is about
        // the state after the load.
        EXPECT_EQ(c.load() == GC_ERR_SUCCESS, c.succeeds) << LastErrorText();

        // The availability registers, before anything else reads the sensor.
        ASSERT_EQ(WriteU32(kLineSelector, c.line), GC_ERR_SUCCESS);
        // One output line with source 2 is enough to set kTimer0Assigned, so this collects the
        // answer over all four lines.
        bool timer_output = false;
        for (uint32_t line = 1; line <= 4; ++line) {
            const std::string ea = "EA" + std::to_string(line);
            const bool output = held(ea + "LineMode") == 1;
            timer_output = timer_output || (output && held(ea + "LineSource") == 2);
            EXPECT_EQ(U32(kLine1TriggerSourceAvail + 4 * (line - 1)), output ? 0u : 1u) << "line " << line;
        }
        EXPECT_EQ(U32(kTimer0Assigned), timer_output ? 1u : 0u);
        const int frame_start = held("TriggerSource");
        const uint32_t line_output = frame_start != 0
                                         ? (frame_start - 1 != static_cast<int>(c.line) ? 1u : 0u)
                                         : static_cast<uint32_t>(c.line_output_avail);
        // A case with -1 has no expected value of its own while the sensor's trigger is off.
        // Without this check the -1, converted to 4294967295, would be compared with the register.
        if (frame_start != 0 || c.line_output_avail >= 0) {
            EXPECT_EQ(U32(kLineOutputAvail), line_output);
        }

        // The next trigger write sends what the sensor's state asks for, and nothing else.
        ASSERT_EQ(WriteU32(kTriggerSelector, c.trigger), GC_ERR_SUCCESS);
        // The sensor setting that stands for the selected trigger. Its value is 0 while that
        // trigger is off.
        const char* word = c.trigger == 0 ? "TriggerSource" : "SensorEnable";
        const int before = held(word);
        // Cleared after the selector write and the load's own traffic, so the list holds just what
        // the next write causes.
        emulator->clearCommands();
        EXPECT_EQ(WriteU32(c.next.reg, c.next.value), GC_ERR_SUCCESS) << LastErrorText();
        const std::vector<std::string> sent = triggerCommands();
        // Choosing a source while the trigger is off must stay inside the product: no trigger
        // command is sent and the sensor's setting keeps its value. After the reset, a product
        // that still took the trigger for switched on would send the 2 here.
        if (c.next.sent == nullptr) {
            EXPECT_TRUE(sent.empty()) << ::testing::PrintToString(sent);
            EXPECT_EQ(held(word), before);
        } else {
            EXPECT_EQ(sent, std::vector<std::string>{c.next.sent});
        }
        // What the product then shows of the selected trigger is the sensor's.
        const int now = held(word);
        EXPECT_EQ(U32(kTriggerMode), now != 0 ? 1u : 0u);
        // While the trigger is off the sensor holds 0 and no source, so there is nothing to
        // compare the source register with.
        if (now != 0) {
            // SensorEnable holds the line number itself, one less than the register's value: a
            // sensor value of 2 reads as 3 (Line2). TriggerSource needs no conversion.
            EXPECT_EQ(U32(kTriggerSource), static_cast<uint32_t>(c.trigger == 0 ? now : now + 1));
        }
    }
}

TEST_F(RemoteDeviceRegisters, GenDCAnnouncementAndConstants)
{
    // The announced lengths are also the sizes of the buffers read below, so a change to either
    // table has to be made in both places.
    EXPECT_EQ(U32(kGenDCDescriptorLen), 544u);
    EXPECT_EQ(U32(kGenDCFlowMappingTableLen), 32u);
    EXPECT_EQ(U32(kChunkModeActive), 1u);
    EXPECT_EQ(U32(kChunkScan3dOutputMode), 1u);

    std::vector<uint8_t> descriptor(544);
    ASSERT_EQ(Read(kGenDCDescriptor, descriptor.data(), descriptor.size()), GC_ERR_SUCCESS)
        << LastErrorText();
    EXPECT_EQ(std::string(descriptor.begin(), descriptor.begin() + 4), "GNDC");
    EXPECT_EQ(descriptor, shared->GetGenDCDescriptor());

    std::vector<uint8_t> table(32);
    ASSERT_EQ(Read(kGenDCFlowMappingTable, table.data(), table.size()), GC_ERR_SUCCESS) << LastErrorText();
    EXPECT_EQ(table, shared->GetFlowMappingTable());
    uint32_t header = 0;
    // Copied out of the byte vector because reading it through a uint32_t pointer would break the
    // aliasing rules.
    std::memcpy(&header, table.data(), sizeof header);
    EXPECT_EQ(header, 0x7000u);

    // Past the current size of the announcement there is nothing to read.
    std::vector<uint8_t> beyond(545);
    // One byte more than the 544 announced makes the whole read fail; it is not shortened to what
    // exists. The exact error code is left open.
    EXPECT_NE(Read(kGenDCDescriptor, beyond.data(), beyond.size()), GC_ERR_SUCCESS);

    // AutoAdjust is a command: its read answers 0 without asking the sensor.
    seam.ClearCalls();
    EXPECT_EQ(U32(kAutoAdjust), 0u);
    EXPECT_TRUE(seam.Calls().empty());

    // The start values of axis C, which the sensor does not report, read 0.
    ASSERT_EQ(WriteU32(kScan3dCoordinateSelector, 2), GC_ERR_SUCCESS);
    EXPECT_EQ(F32(kScan3dAxisMinStart), 0.0f);
    EXPECT_EQ(F32(kScan3dAxisMinStart + 4), 0.0f);
    EXPECT_EQ(F32(kScan3dCoordinateScale), 1.0f);
}

TEST_F(RemoteDeviceRegisters, AFailedCommandFailsTheAccessWithItsText)
{
    // The width the sensor reported before it stopped answering.
    const uint32_t width = U32(kROIWidth);
    // Ties the product's value to the sensor's own, so the width compared at the end of the test
    // is a real one.
    ASSERT_EQ(std::to_string(width), emulator->featureValue("Width"));

    struct Case {
        const char* name;
        const char* call;
        int32_t code;
        std::function<GC_ERROR()> access;
        GC_ERROR error;
        // The text of a failed write includes the value sent, while that of a read names the
        // command alone. For the user set save the value is the selected set 0, not the 1 written
        // to the register.
        std::string text;
    };
    const Case cases[] = {
        {"width", "ReadData GetWidth", -2,
         [&] {
             uint32_t value = 0;
             return ReadU32(kROIWidth, value);
         },
         GC_ERR_NOT_AVAILABLE, "Command GetWidth failed with code -2 (NOT_CONNECTED)"},
        {"timer delay write", "WriteData SetTimer0Delay", -102, [&] { return WriteF32(kTimerDelay, 1.0f); },
         GC_ERR_INVALID_PARAMETER,
         "Command SetTimer0Delay=1.000000 failed with code -102 (ARGUMENT_OUT_OF_RANGE)"},
        {"model name", "ReadData GetDeviceModelName", -3,
         [&] {
             char text[64];
             return Read(kDeviceModelName, text, sizeof text);
         },
         GC_ERR_TIMEOUT, "Command GetDeviceModelName failed with code -3 (TIMEOUT)"},
        {"serial number", "ReadData GetDeviceSerialNumber", -201,
         [&] {
             char text[64];
             return Read(kDeviceSerialNumber, text, sizeof text);
         },
         GC_ERR_IO, "Command GetDeviceSerialNumber failed with code -201 (SOCKET_COMMUNICATION)"},
        {"user set save", "WriteData UserSetSave", -4, [&] { return WriteU32(kUserSetSave, 1); },
         GC_ERR_ABORT, "Command UserSetSave=0 failed with code -4 (UNHANDLED)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call is named without its value, so a failure set for SetTimer0Delay also applies to
        // SetTimer0Delay=1.000000.
        seam.Fail(c.call, c.code);
        EXPECT_EQ(c.access(), c.error);
        EXPECT_EQ(LastErrorText(), c.text);
        // Lifts the failure again, so that it does not carry over into the following case.
        seam.Pass(c.call);
    }

    // The handler's output still holds the last known width.
    seam.Fail("ReadData GetWidth", -2);
    uint32_t value = 0;
    // Calls the handler itself, by register id, because a failed port access says nothing about
    // the handler's output. The call has to report the error and still fill in the cached width.
    EXPECT_EQ(remote->ReadCustomUInt32(15001, value), GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(value, width);
}

TEST_F(RemoteDeviceRegisters, TimerLimitsNeverFail)
{
    seam.Answer("GetTimer0DurationMin", "5");
    EXPECT_EQ(F32(kTimerDurationMin), 5.0f);
    // The difference from the width: when this command fails, the register still reports success
    // and gives the 5 learned from the read before.
    seam.Fail("ReadData GetTimer0DurationMin", -3);
    EXPECT_EQ(F32(kTimerDurationMin), 5.0f);
}

TEST_F(RemoteDeviceRegisters, UnservedRegistersAnswerInternalErrors)
{
    uint32_t value = 0;
    EXPECT_EQ(ReadU32(kPixelFormat, value), GC_ERR_ERROR);
    EXPECT_EQ(LastErrorText(),
              "Internal error: cannot identify the remote device custom uint32 register to be read");
    EXPECT_EQ(WriteU32(kPixelFormat, 1), GC_ERR_ERROR);
    EXPECT_EQ(LastErrorText(),
              "Internal error: cannot identify the remote device custom uint32 register to be written");

    // Each typed handler asked for a register it does not serve.
    struct Case {
        // The handlers are called directly with a register id, past the port and its addresses.
        // 15001 is the width, a uint32 register, so the float, string and raw handlers have to
        // refuse it.
        std::function<GC_ERROR()> call;
        std::string text;
    };
    float f = 0.0f;
    std::string text;
    std::vector<uint8_t> bytes;
    uint64_t size = 0;
    const Case cases[] = {
        {[&] { return remote->ReadCustomFloat32(15001, f); },
         "Internal error: cannot identify the remote device custom float register to be read"},
        {[&] { return remote->WriteCustomFloat32(15001, 1.0f); },
         "Internal error: cannot identify the remote device custom float register to be written"},
        {[&] { return remote->ReadCustomString(15001, text); },
         "Internal error: cannot identify the remote device custom string register to be read"},
        {[&] { return remote->WriteCustomString(15050, "x"); },
         "Internal error: cannot identify the remote device custom string register to be written"},
        {[&] { return remote->ReadCustomRaw(15001, bytes); },
         "Internal error: cannot identify the remote device custom raw register to be read"},
        {[&] { return remote->GetCustomVariableSize(15001, size); },
         "Internal error: unexpected variable sized custom register size query"},
        {[&] { return remote->ReadCustomUInt32(15003, value); },
         "Internal error: cannot identify the remote device custom uint32 register to be read"},
    };
    // Cleared so that the check after the loop proves that none of these refusals asked the sensor
    // anything.
    seam.ClearCalls();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.call(), GC_ERR_ERROR);
        EXPECT_EQ(LastErrorText(), c.text);
    }
    EXPECT_TRUE(seam.Calls().empty());
}

TEST_F(RemoteDeviceRegisters, UserSetsAndSettingsText)
{
    ASSERT_EQ(WriteU32(kUserSetSelector, 5), GC_ERR_SUCCESS);
    EXPECT_EQ(U32(kUserSetSelector), 5u);
    seam.Accept("WriteData UserSetLoad");
    seam.ClearCalls();
    // The written 0 does not choose the set: the command carries 5, the value held by the
    // selector.
    ASSERT_EQ(WriteU32(kUserSetLoad, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(seam.Calls(), producer_test::WithTriggersAndLinesReread("WriteData UserSetLoad=5"));

    // The text the sensor gives for the current user set, asked directly.
    std::vector<char> direct(4096, '\0');
    ASSERT_EQ(RealSdkFunctions().ReadData(handle, "SaveUserSetToString", direct.data(),
                                          static_cast<int32_t>(direct.size())),
              0);
    // An empty text would make the final comparison pass without showing anything.
    ASSERT_STRNE(direct.data(), "");
    seam.ClearCalls();
    ASSERT_EQ(WriteU32(kSettingsRead, 0), GC_ERR_SUCCESS) << LastErrorText();
    // Checked before the content is read, which shows that the write to kSettingsRead is what asks
    // the sensor.
    EXPECT_EQ(seam.Calls(), std::vector<std::string>{"ReadData SaveUserSetToString"});
    EXPECT_EQ(Text(kSettingsReadContent, 4096), std::string(direct.data()));
}

// A SettingsWrite text ends at its first zero byte, however much of the register the write covers: the
// sensor gets the text alone, and a refusal's text shows the sensor's reason in a short message.
TEST_F(RemoteDeviceRegisters, SettingsWriteTextEndsAtItsFirstZeroByte)
{
    const std::string refused = "not json";
    // Builds a register image of 4096 bytes: the text, one zero byte, the bytes given to follow
    // it, then zeros. The resize would cut a longer text, so the settings used here have to fit.
    const auto padded = [](const std::string& text, const std::string& after_zero) {
        std::string area = text + '\0' + after_zero;
        area.resize(4096, '\0');
        return area;
    };
    // Fetches the sensor's current settings into shared, which gives the test a text that the
    // sensor accepts when it is written back.
    ASSERT_EQ(WriteU32(kSettingsRead, 0), GC_ERR_SUCCESS) << LastErrorText();
    const std::string settings = shared->SettingsText();
    ASSERT_FALSE(settings.empty());
    struct Case {
        const char* what;
        std::string bytes; // written from the register's start
        std::string sent;
        GC_ERROR result;
    };
    const Case cases[] = {
        {"whole register, zero-padded", padded(refused, ""), refused, GC_ERR_IO},
        {"whole register, bytes behind the zero", padded(refused, "{\"Gain\":1}"), refused, GC_ERR_IO},
        {"partial write ending in its zero", refused + '\0', refused, GC_ERR_IO},
        {"whole register holding the sensor's settings", padded(settings, ""), settings, GC_ERR_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seam.ClearCalls();
        // Passes the exact bytes and their count. WriteText would add one more zero byte and
        // change the case that tests a partial write.
        EXPECT_EQ(Write(kSettingsWrite, c.bytes.data(), c.bytes.size()), c.result) << LastErrorText();
        // The same list is expected for both outcomes: the triggers and lines are read again even
        // when the sensor refuses the text. Bytes behind the first zero must not appear in the
        // command.
        EXPECT_EQ(seam.Calls(),
                  producer_test::WithTriggersAndLinesReread("WriteData LoadUserSetFromString=" + c.sent));
        if (c.result != GC_ERR_SUCCESS) {
            EXPECT_EQ(LastErrorText(),
                      "Command LoadUserSetFromString=not json failed with code -405 (FILE_FORMAT_INVALID)");
        }
    }
}

// A scan size whose byte counts overflow has no descriptor: its read says why, and the maximum data size
// stays the largest one rather than a wrapped small one.
TEST_F(RemoteDeviceRegisters, DescriptorOfAScanTooLargeToDescribeFailsWithItsCause)
{
    struct Case {
        const char* width;
        const char* height;
    };
    // The first pair multiplies to about 4.6e18, which still fits 64 bits, so it is the byte
    // counts made from it that overflow. The other two have a negative side and must be refused in
    // the same way, not converted to a large unsigned size.
    const Case cases[] = {{"2147483647", "2147483647"}, {"-1", "2"}, {"65536", "-2147483648"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.width) + " x " + c.height);
        seam.Answer("GetWidth", c.width);
        seam.Answer("GetHeight", c.height);
        // The length does not depend on the scan size, so it is still announced while the
        // descriptor itself cannot be read.
        EXPECT_EQ(U32(kGenDCDescriptorLen), 544u);
        std::vector<uint8_t> descriptor(544);
        EXPECT_EQ(Read(kGenDCDescriptor, descriptor.data(), descriptor.size()), GC_ERR_IO);
        // The message repeats both sizes as the sensor gave them, with the sign of a negative one.
        EXPECT_EQ(LastErrorText(), std::string("GenDC descriptor: a scan of ") + c.width + " x " + c.height +
                                       " cannot be described");
        EXPECT_EQ(shared->GetMaxDataSize(), std::numeric_limits<uint64_t>::max());
    }
    // A describable size again: the descriptor reads as before.
    seam.Answer("GetWidth", "4");
    seam.Answer("GetHeight", "2");
    std::vector<uint8_t> descriptor(544);
    EXPECT_EQ(Read(kGenDCDescriptor, descriptor.data(), descriptor.size()), GC_ERR_SUCCESS)
        << LastErrorText();
    EXPECT_EQ(std::string(descriptor.begin(), descriptor.begin() + 4), "GNDC");
}

TEST_F(RemoteDeviceRegisters, SelectorWritesSendNothingAndSelect)
{
    // Start values.
    EXPECT_EQ(U32(kTriggerSelector), 0u);
    // Lines are counted from 1, unlike triggers and user sets, so 0 would select no line.
    EXPECT_EQ(U32(kLineSelector), 1u);
    EXPECT_EQ(U32(kScan3dCoordinateSelector), 1u);
    EXPECT_EQ(U32(kUserSetSelector), 0u);

    const uint64_t selectors[] = {kTriggerSelector, kLineSelector, kScan3dCoordinateSelector,
                                  kUserSetSelector};
    seam.ClearCalls();
    // 1 is a valid entry for all four selectors, so one value serves the whole loop.
    for (const uint64_t selector : selectors)
        ASSERT_EQ(WriteU32(selector, 1), GC_ERR_SUCCESS);
    EXPECT_TRUE(seam.Calls().empty());

    // The next read of a selected register reads the newly selected entry.
    ASSERT_EQ(WriteU32(kLineSelector, 2), GC_ERR_SUCCESS);
    seam.Answer("GetEA2LineMode", "1");
    seam.ClearCalls();
    EXPECT_EQ(U32(kLineMode), 1u);
    EXPECT_EQ(seam.Calls(), std::vector<std::string>{"ReadData GetEA2LineMode"});
    ASSERT_EQ(WriteU32(kTriggerSelector, 1), GC_ERR_SUCCESS);
    // The sensor's 2 has to come back as 3, because the register counts Line n as n + 1 while
    // SensorEnable holds n.
    seam.Answer("GetSensorEnable", "2");
    seam.ClearCalls();
    EXPECT_EQ(U32(kTriggerSource), 3u /* Line2 */);
    EXPECT_EQ(seam.Calls(), std::vector<std::string>{"ReadData GetSensorEnable"});
}

TEST_F(RemoteDeviceRegisters, AccessWithASelectorOutsideItsTableIsRefused)
{
    struct Case {
        uint64_t selector;
        uint32_t value;
        uint64_t address;
        bool write;
        bool is_float;
        std::string name;
    };
    const Case cases[] = {
        {kTriggerSelector, 2, kTriggerSoftware, true, false, "TriggerSelector holds 2"},
        {kTriggerSelector, 2, kTriggerSource, false, false, "TriggerSelector holds 2"},
        {kTriggerSelector, 2, kTriggerSource, true, false, "TriggerSelector holds 2"},
        {kTriggerSelector, 0xFFFFFFFF, kTriggerMode, false, false, "TriggerSelector holds 4294967295"},
        {kTriggerSelector, 0xFFFFFFFF, kTriggerMode, true, false, "TriggerSelector holds 4294967295"},
        {kLineSelector, 0, kLineMode, false, false, "LineSelector holds 0"},
        {kLineSelector, 0, kLineMode, true, false, "LineSelector holds 0"},
        {kLineSelector, 5, kLineSource, false, false, "LineSelector holds 5"},
        {kLineSelector, 5, kLineSource, true, false, "LineSelector holds 5"},
        {kScan3dCoordinateSelector, 3, kScan3dCoordinateScale, false, true,
         "Scan3dCoordinateSelector holds 3"},
        {kScan3dCoordinateSelector, 3, kScan3dCoordinateScale + 4, false, true,
         "Scan3dCoordinateSelector holds 3"},
        {kScan3dCoordinateSelector, 0x80000000, kScan3dAxisMinStart + 4, false, true,
         "Scan3dCoordinateSelector holds 2147483648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " at " + std::to_string(c.address));
        // The selector write itself succeeds with a value outside the table. The refusal comes
        // with the access to a register that depends on it.
        ASSERT_EQ(WriteU32(c.selector, c.value), GC_ERR_SUCCESS);
        // The selector keeps what was written.
        EXPECT_EQ(U32(c.selector), c.value);
        seam.ClearCalls();
        GC_ERROR result = GC_ERR_SUCCESS;
        if (c.write) {
            result = WriteU32(c.address, 1);
        } else if (c.is_float) {
            float value = 0.0f;
            result = ReadF32(c.address, value);
        } else {
            uint32_t value = 0;
            result = ReadU32(c.address, value);
        }
        EXPECT_EQ(result, GC_ERR_INVALID_PARAMETER);
        // Looks for the selector's name and value inside the message and leaves the rest of its
        // wording open. The value must be printed unsigned, as in 4294967295.
        EXPECT_NE(LastErrorText().find(c.name), std::string::npos) << LastErrorText();
        // The selector has to be checked before a command is formed, so a refused access leaves no
        // call behind.
        EXPECT_TRUE(seam.Calls().empty());
    }
}

} // namespace
