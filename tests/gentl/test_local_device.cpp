// ctest-labels: tsan
// The local device without data streams: access status closed and open, opening with each access flag,
// a product without remote device rolling the open back, device information, display name, the remote
// port handed out, the device event engine started by registration, firing, refused and stopped, the
// device registers, and internal errors of construction.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "tests/gentl_product/TestLibrary.h"
#include "tests/gentl_product/TestLocalDevice.h"
#include "tests/gentl_product/TestTags.h"
#include "vezer_izov/modules/GenTLLibrary.h"
#include "vezer_izov/modules/GenTLLocalDevice.h"
#include "vezer_izov/runtime/ErrorHandling.h"

namespace {

using namespace GenTLCore;
using gentl_test::TestDeviceTag;
using gentl_test::TestLocalDevice;
using Calls = std::vector<std::string>;

using gentl_test::LastError;

// Drives a test device through open, information, event and register calls, and checks return
// codes, last-error texts and the log of product hooks the device keeps. The helpers do by hand
// what the interface and the pool do otherwise: Make builds the device, Open stores the access
// request before opening, and Close closes streams and the remote port ahead of the device. Make
// has to run before the other helpers, and configure_ has to be set before Make. The tag is shared
// between test and device, so changing it later changes what the device answers. Derived fixtures
// add helpers for events and for the engine's thread priority.
class LocalDevice : public testing::Test {
protected:
    LocalDevice() : branding_(new gentl_test::TestBranding()), tag_(new TestDeviceTag("dev1"))
    {
        // These fields come back in the expected texts further down: the display name "V M
        // (TST_DEV_dev1)", for example, joins vendor, model and device ID.
        tag_->vendor = "V";
        tag_->model = "M";
        tag_->version = "2.0";
    }
    ~LocalDevice() override
    {
        // A test may end with the device still open, also when a failed ASSERT leaves it early.
        // The first condition covers a test that stopped before Make; a device the pool has
        // already closed is left alone.
        if (device_ && device_->IsOpen())
            Close();
    }

    // Made and finished as the interface makes a device.
    TestLocalDevice& Make()
    {
        // A second Make replaces the reference, so an earlier device has to be closed by then, as
        // the loop through the pool at the end of the file does.
        device_ = SmartPointer<TestLocalDevice>(new TestLocalDevice(tag_));
        // Runs between construction and FinishConstruction, so the product switches are in force
        // before the finishing step, where a later change might come too late.
        if (configure_)
            configure_(*device_);
        device_->FinishConstruction();
        return *device_;
    }
    GC_ERROR Open(DEVICE_ACCESS_FLAGS access)
    {
        // Open takes no argument and works from the stored request, so the access has to be set
        // first. Code that registers a device with a pool must do the same before Register,
        // because the pool performs the open.
        device_->SetRequestedAccess(access);
        return device_->Open();
    }
    // As the pool closes a device: its open streams and its remote port first.
    void Close()
    {
        // Empty entries and streams that are already closed are skipped, so a test may close some
        // of them itself before it calls this helper.
        for (const SmartPointer<gentl_test::TestDataStream>& stream : device_->last_streams)
            if (stream && stream->IsOpen())
                stream->Close();
        // last_remote still points to the port after a close, so the check for an open port keeps
        // a second Close of the device from closing it twice.
        if (device_->last_remote && device_->last_remote->IsOpen())
            device_->last_remote->Close();
        device_->Close();
    }

    std::string Text(DEVICE_INFO_CMD cmd)
    {
        char buffer[256] = {};
        // Carries the capacity of the buffer into the call. The zeroed buffer keeps the text
        // terminated, and the type starts as unknown so that a call that leaves it unset fails the
        // check.
        size_t size = sizeof(buffer);
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        EXPECT_EQ(device_->GetDeviceInfo(cmd, &type, buffer, &size), GC_ERR_SUCCESS) << "command " << cmd;
        EXPECT_EQ(type, INFO_DATATYPE_STRING) << "command " << cmd;
        return std::string(buffer);
    }
    int32_t AccessStatus()
    {
        // Starts at a value that no test expects, so a call that reports success without writing
        // the status is noticed.
        int32_t status = -1;
        size_t size = sizeof(status);
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        EXPECT_EQ(device_->GetDeviceInfo(DEVICE_INFO_ACCESS_STATUS, &type, &status, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(type, INFO_DATATYPE_INT32);
        return status;
    }

    gentl_test::ScopedBranding branding_;
    // The device keeps this same object. A test that changes a field after Make therefore changes
    // the device's next answer.
    SmartPointer<TestDeviceTag> tag_;
    // Empty unless a test or a derived fixture sets it. Assigning it replaces the earlier function
    // as a whole, including the switches that function would have set.
    std::function<void(TestLocalDevice&)> configure_;
    SmartPointer<TestLocalDevice> device_;
};

// ---------------------------------------------------------------------------------------------------
// Access and open

TEST_F(LocalDevice, AccessStatusFollowsTheTagWhileClosed)
{
    Make();
    struct Case {
        bool not_accessible;
        bool available;
        int32_t status;
    };
    // Inaccessibility outranks availability: with not_accessible set the status is 3 whatever
    // available says. With it clear, available decides between 1 and 4.
    const Case cases[] = {{false, true, 1}, {true, true, 3}, {true, false, 3}, {false, false, 4}};
    for (const Case& c : cases) {
        tag_->not_accessible = c.not_accessible;
        tag_->available = c.available;
        EXPECT_EQ(AccessStatus(), c.status) << c.not_accessible << c.available;
    }
}

TEST_F(LocalDevice, OpensWithEachAccessFlagTheProductAccepts)
{
    Make();
    struct Case {
        DEVICE_ACCESS_FLAGS flags;
        GC_ERROR result;
        int32_t status;
    };
    // Control and exclusive access both report status 5 and read-only reports 6. A refused open
    // leaves the status at 1, the same as before the attempt.
    const Case cases[] = {
        {DEVICE_ACCESS_READONLY, GC_ERR_SUCCESS, 6},
        {DEVICE_ACCESS_CONTROL, GC_ERR_SUCCESS, 5},
        {DEVICE_ACCESS_EXCLUSIVE, GC_ERR_SUCCESS, 5},
        {DEVICE_ACCESS_NONE, GC_ERR_INVALID_PARAMETER, 1},
        {DEVICE_ACCESS_UNKNOWN, GC_ERR_INVALID_PARAMETER, 1},
        {1000, GC_ERR_INVALID_PARAMETER, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Open(c.flags), c.result) << "flags " << c.flags;
        EXPECT_EQ(device_->IsOpen(), c.result == GC_ERR_SUCCESS);
        EXPECT_EQ(AccessStatus(), c.status) << "flags " << c.flags;
        if (device_->IsOpen()) {
            ASSERT_TRUE(device_->last_remote);
            // Closing after each accepted open brings the status back to 1, so the next case
            // starts from a closed device. The same object is opened again and again.
            Close();
            EXPECT_EQ(AccessStatus(), 1) << "closed again";
        }
    }
    // A refused open leaves nothing to undo: only accepted opens were closed.
    EXPECT_EQ(device_->Calls(),
              Calls({"OpenDevice 2", "CreateRemoteDevice", "CloseDevice tag", "OpenDevice 3",
                     "CreateRemoteDevice", "CloseDevice tag", "OpenDevice 4", "CreateRemoteDevice",
                     "CloseDevice tag", "OpenDevice 1", "OpenDevice 0", "OpenDevice 1000"}));
}

TEST_F(LocalDevice, InaccessibleDeviceIsNotOpened)
{
    Make();
    tag_->not_accessible = true;
    EXPECT_EQ(Open(DEVICE_ACCESS_CONTROL), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(LastError().text, "DeviceOpen: the device is currently not accessible");
    // The tag is consulted before the product. Unlike a flag the product refuses, this attempt
    // leaves no OpenDevice entry in the log.
    EXPECT_TRUE(device_->Calls().empty());
    EXPECT_FALSE(device_->IsOpen());
}

TEST_F(LocalDevice, MissingRemoteDeviceRollsTheOpenBack)
{
    configure_ = [](TestLocalDevice& d) { d.null_remote = true; };
    Make();
    // Works as a marker: any error recorded by the failing open or by its roll-back would replace
    // this text. The caller learns of the failure through the return code alone.
    ReportError(GC_ERR_TIMEOUT, "earlier failure");
    EXPECT_EQ(Open(DEVICE_ACCESS_CONTROL), GC_ERR_OUT_OF_MEMORY);
    EXPECT_FALSE(device_->IsOpen());
    // OpenDevice had succeeded before the remote device failed to appear, so CloseDevice has to
    // follow once to balance it.
    EXPECT_EQ(device_->Calls(), Calls({"OpenDevice 3", "CreateRemoteDevice", "CloseDevice null"}));
    EXPECT_EQ(LastError().text, "earlier failure") << "the roll-back reports nothing";
    EXPECT_EQ(AccessStatus(), 1);

    // The product answers again: the device opens.
    device_->null_remote = false;
    // The same object opens after the roll-back, so the failed attempt must have left no state
    // behind that blocks a retry.
    EXPECT_EQ(Open(DEVICE_ACCESS_CONTROL), GC_ERR_SUCCESS);
}

// ---------------------------------------------------------------------------------------------------
// Information

TEST_F(LocalDevice, DeviceInformation)
{
    Make();
    ASSERT_EQ(Open(DEVICE_ACCESS_CONTROL), GC_ERR_SUCCESS);
    const std::pair<DEVICE_INFO_CMD, const char*> texts[] = {
        {DEVICE_INFO_ID, "TST_DEV_dev1"},
        {DEVICE_INFO_VENDOR, "V"},
        {DEVICE_INFO_MODEL, "M"},
        {DEVICE_INFO_TLTYPE, "Custom"},
        {DEVICE_INFO_DISPLAYNAME, "V M (TST_DEV_dev1)"},
        {DEVICE_INFO_USER_DEFINED_NAME, "my-sensor"},
        {DEVICE_INFO_SERIAL_NUMBER, "SN-dev1"},
        {DEVICE_INFO_VERSION, "2.0"},
    };
    for (const auto& [cmd, expected] : texts)
        EXPECT_EQ(Text(cmd), expected) << "command " << cmd;
    EXPECT_EQ(AccessStatus(), 5);

    uint64_t frequency = 0;
    size_t size = sizeof(frequency);
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    ASSERT_EQ(device_->GetDeviceInfo(DEVICE_INFO_TIMESTAMP_FREQUENCY, &type, &frequency, &size),
              GC_ERR_SUCCESS);
    EXPECT_EQ(type, INFO_DATATYPE_UINT64);
    EXPECT_EQ(frequency, 1000000000u);
    // A failure in the product comes back with its own code and its own text; the device does not
    // replace them with a general error.
    device_->timestamp_result = GC_ERR_IO;
    EXPECT_EQ(device_->GetDeviceInfo(DEVICE_INFO_TIMESTAMP_FREQUENCY, &type, &frequency, &size), GC_ERR_IO);
    EXPECT_EQ(LastError().text, "GetTimestampFrequency: refused by the test");

    // Takes in negative values and the lowest 32-bit value, so the choice of command must cope
    // with numbers on both sides of the known ones.
    for (const DEVICE_INFO_CMD cmd : {10, -1, 999, 1000, INT32_MIN}) {
        char buffer[16];
        // The size is both input and output, so it is set again before each call and does not rely
        // on what the previous one left there.
        size = sizeof(buffer);
        EXPECT_EQ(device_->GetDeviceInfo(cmd, &type, buffer, &size), GC_ERR_NOT_IMPLEMENTED)
            << "command " << cmd;
        EXPECT_EQ(LastError().text, "GetDeviceInfo: unknown device info command requested");
    }

    // The command is known but this device has no such name, hence GC_ERR_NOT_AVAILABLE. An
    // unknown command gives GC_ERR_NOT_IMPLEMENTED instead.
    tag_->supports_user_id = false;
    char buffer[16];
    size = sizeof(buffer);
    EXPECT_EQ(device_->GetDeviceInfo(DEVICE_INFO_USER_DEFINED_NAME, &type, buffer, &size),
              GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(LastError().text, "GetDeviceInfo: user defined name not supported by the device");
}

TEST_F(LocalDevice, DisplayNameFromTheBrandingWhenItGivesOne)
{
    Make();
    EXPECT_EQ(device_->GetDisplayName(), "V M (TST_DEV_dev1)");
    branding_.Get().device_display_name = "Sensor {id}";
    // The placeholder receives dev1, the bare ID of the tag, and not the prefixed device ID. The
    // change shows on the next call, so the name is not kept from the call before.
    EXPECT_EQ(device_->GetDisplayName(), "Sensor dev1");
}

// ---------------------------------------------------------------------------------------------------
// Remote port

TEST_F(LocalDevice, RemotePortIsTheSameObjectWhileOpen)
{
    Make();
    {
        // A caller that found the device before another thread closed it gets here; nothing asserts.
        SmartPointer<GenTLRemoteDevice> none;
        EXPECT_EQ(device_->DevGetPort(none), GC_ERR_INVALID_HANDLE) << "closed: no remote device";
        EXPECT_EQ(LastError().text, "DevGetPort: the device was closed");
        EXPECT_FALSE(none);
    }
    ASSERT_EQ(Open(DEVICE_ACCESS_CONTROL), GC_ERR_SUCCESS);
    SmartPointer<GenTLRemoteDevice> first;
    SmartPointer<GenTLRemoteDevice> second;
    ASSERT_EQ(device_->DevGetPort(first), GC_ERR_SUCCESS);
    ASSERT_EQ(device_->DevGetPort(second), GC_ERR_SUCCESS);
    // Handing out one object for repeated calls is what lets the pool recognise a port it already
    // has and return the same handle.
    EXPECT_EQ(first.Get(), second.Get());
    EXPECT_EQ(first.Get(), static_cast<GenTLRemoteDevice*>(device_->last_remote.Get()));
    EXPECT_EQ(first->GetID(), device_->GetID());

    // The device stays open and the two earlier references stay valid; the mark turns away new
    // requests for the port.
    device_->MarkInaccessible();
    SmartPointer<GenTLRemoteDevice> refused;
    EXPECT_EQ(device_->DevGetPort(refused), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(LastError().text,
              "DevGetPort: the device is marked as inaccessible, refusing to open the remote port");
    EXPECT_FALSE(refused);
}

TEST_F(LocalDevice, PoolHandsTheRemotePortOutTwice)
{
    // The pool of this library takes over from the fixture's Open and Close. The device goes in
    // directly below the system, since the pool does not ask for an interface in between.
    gentl_test::TestLibrary library;
    ASSERT_EQ(library.InitLib(), GC_ERR_SUCCESS);
    SmartPointer<GenTLSystem> system;
    ASSERT_EQ(library.SysOpen(system), GC_ERR_SUCCESS);
    void* hsys = nullptr;
    ASSERT_EQ(library.Register(system, GENTL_INVALID_HANDLE, &hsys), GC_ERR_SUCCESS);
    Make();
    // The request has to be in place before Register, which opens the device as part of adding it.
    device_->SetRequestedAccess(DEVICE_ACCESS_CONTROL);
    void* hdev = nullptr;
    ASSERT_EQ(library.Register(device_, hsys, &hdev), GC_ERR_SUCCESS);

    void* ports[2] = {};
    for (void*& port : ports) {
        SmartPointer<GenTLRemoteDevice> candidate;
        ASSERT_EQ(device_->DevGetPort(candidate), GC_ERR_SUCCESS);
        // The second registration of the same port succeeds, where a second registration of the
        // system is refused as in use. It returns the existing handle and does not open the port
        // again, as the single open counted below shows.
        ASSERT_EQ(library.Register(candidate, hdev, &port), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(ports[0], ports[1]);
    EXPECT_EQ(device_->last_remote->opens.load(), 1);

    // Closing the device closes its port first.
    ASSERT_EQ(library.Unregister<GenTLLocalDevice>(hdev), GC_ERR_SUCCESS);
    EXPECT_FALSE(device_->IsOpen());
    // One close suffices although the port was handed out twice. The pool does not count
    // hand-outs, so a client that closes the handle once closes it for every user of it.
    EXPECT_EQ(device_->last_remote->closes.load(), 1);
    EXPECT_EQ(library.CloseLib(), GC_ERR_SUCCESS);
}

// ---------------------------------------------------------------------------------------------------
// Device events

class DeviceEvents : public LocalDevice {
protected:
    // Registers the remote-device event as the call layer does: the event source's registration, then
    // the open the pool performs.
    GC_ERROR Register(SmartPointer<GenTLEvent>& event)
    {
        // RegisterEvent makes the event and starts the engine, but the event still has to be
        // opened. The caller then owns the closing too, because these events are not in a pool.
        const GC_ERROR result = device_->RegisterEvent(EVENT_REMOTE_DEVICE, event);
        if (result == GC_ERR_SUCCESS) {
            EXPECT_EQ(event->Open(), GC_ERR_SUCCESS);
        }
        return result;
    }
    // The event's next item, or an empty vector after the wait.
    std::vector<uint8_t> Next(GenTLEvent& event)
    {
        std::vector<uint8_t> item(256);
        size_t size = item.size();
        // The wait is in milliseconds, so a lost event costs thirty seconds and then fails the
        // comparison, as an empty vector equals no expected packet.
        if (event.GetEventData(item.data(), &size, 30000) != GC_ERR_SUCCESS)
            return {};
        // The call reports how many bytes it wrote. Cutting the vector to that length makes the
        // later comparison cover the length as well as the content.
        item.resize(size);
        return item;
    }
};

TEST_F(DeviceEvents, RegisteredEventReceivesWhatTheEngineFires)
{
    Make();
    ASSERT_EQ(Open(DEVICE_ACCESS_CONTROL), GC_ERR_SUCCESS);
    SmartPointer<GenTLEvent> event;
    ASSERT_EQ(Register(event), GC_ERR_SUCCESS);
    EXPECT_EQ(device_->Calls().back(), "StartEventEngine");

    device_->RequestFire(3);
    // The engine fires on its own thread, so the request alone proves nothing. WaitFired takes a
    // running total: 3 here, and 4 after one further event.
    ASSERT_TRUE(device_->WaitFired(3));
    EXPECT_EQ(device_->accepted.load(), 3);
    for (uint32_t n = 0; n < 3; ++n) {
        const std::vector<uint8_t> item = Next(*event);
        // The payload is the running number of the event, so comparing whole packets also proves
        // that events arrive in the order 0, 1, 2 with none lost.
        const std::vector<uint8_t> expected = MakeVirtualRemoteDeviceEventPacket(&n, sizeof(n));
        EXPECT_EQ(item, expected) << "event " << n;
    }

    // A second registration is refused and leaves the running engine alone.
    SmartPointer<GenTLEvent> again;
    EXPECT_EQ(device_->RegisterEvent(EVENT_REMOTE_DEVICE, again), GC_ERR_RESOURCE_IN_USE);
    // This fourth event is never fetched. It stays in the queue and gives the unregistration below
    // something to drop.
    device_->RequestFire(1);
    ASSERT_TRUE(device_->WaitFired(4));
    EXPECT_EQ(device_->accepted.load(), 4);
    EXPECT_EQ(device_->Calls(), Calls({"OpenDevice 3", "CreateRemoteDevice", "StartEventEngine"}));

    // Unregistration stops the engine and drops what was not delivered.
    SmartPointer<GenTLEvent> unregistered;
    EXPECT_EQ(device_->UnregisterEvent(EVENT_REMOTE_DEVICE, unregistered), GC_ERR_SUCCESS);
    EXPECT_EQ(device_->Calls().back(), "StopEventEngine");
    // Starts at a value the queue does not hold, so the zero below must have been written by the
    // call. The event object still answers after its unregistration because the test holds a
    // reference.
    uint64_t queued = 99;
    size_t size = sizeof(queued);
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    ASSERT_EQ(event->GetEventInfo(EVENT_NUM_IN_QUEUE, &type, &queued, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(queued, 0u);
    event->Close();
}

TEST_F(DeviceEvents, CloseStopsTheEngineBeforeTheProductClosesTheDevice)
{
    Make();
    ASSERT_EQ(Open(DEVICE_ACCESS_CONTROL), GC_ERR_SUCCESS);
    SmartPointer<GenTLEvent> event;
    ASSERT_EQ(Register(event), GC_ERR_SUCCESS);
    // The pool closes the event (a child) before the device.
    event->Close();
    Close();
    // The last two entries carry the point. If CloseDevice came first, the engine could still be
    // firing for a device the product had already closed.
    EXPECT_EQ(device_->Calls(), Calls({"OpenDevice 3", "CreateRemoteDevice", "StartEventEngine",
                                       "StopEventEngine", "CloseDevice tag"}));

    // An unregistration after the close finds no engine running: nothing stops, and it succeeds.
    EXPECT_TRUE(device_->OnUnregisterEvent(EVENT_REMOTE_DEVICE));
    // Five is the length of the list just compared, so the late unregistration added neither a
    // second stop nor anything else.
    EXPECT_EQ(device_->Calls().size(), 5u);
}

TEST_F(DeviceEvents, RefusedWithoutEventInterfaceOrWhenTheEngineFails)
{
    configure_ = [](TestLocalDevice& d) { d.has_event_interface = false; };
    Make();
    ASSERT_EQ(Open(DEVICE_ACCESS_CONTROL), GC_ERR_SUCCESS);
    SmartPointer<GenTLEvent> event;
    EXPECT_EQ(device_->RegisterEvent(EVENT_REMOTE_DEVICE, event), GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(LastError().text, "RegisterEvent: the message channel not available on this device.");
    EXPECT_FALSE(event);

    // The same device now offers the message channel, so the next attempt gets past the first
    // check and fails in the start of the engine.
    device_->has_event_interface = true;
    device_->start_result = GC_ERR_IO;
    // The engine's own code is passed on and the output stays empty, so a caller never receives an
    // event that nothing would feed.
    EXPECT_EQ(device_->RegisterEvent(EVENT_REMOTE_DEVICE, event), GC_ERR_IO);
    EXPECT_FALSE(event);
    Close();
    // StartEventEngine appears once although two registrations were tried: the first was refused
    // before it reached the engine.
    EXPECT_EQ(device_->Calls(),
              Calls({"OpenDevice 3", "CreateRemoteDevice", "StartEventEngine", "CloseDevice tag"}))
        << "an engine that did not start is not stopped";
}

TEST_F(DeviceEvents, FiringWhileTheEventIsNotRegisteredIsDropped)
{
    Make();
    ASSERT_EQ(Open(DEVICE_ACCESS_CONTROL), GC_ERR_SUCCESS);
    gentl_test::ScopedAssertionHandler handler(gentl_test::CountingHandler);
    const uint32_t n = 1;
    const std::vector<uint8_t> packet = MakeVirtualRemoteDeviceEventPacket(&n, sizeof(n));
    // An engine thread may fire just before a registration or just after its end, so this is an
    // ordinary outcome: the call returns false and raises no assertion.
    EXPECT_FALSE(device_->FireDeviceEvent(packet.data(), packet.size()));
    EXPECT_EQ(gentl_test::g_assertions_seen.load(), 0);
}

TEST_F(DeviceEvents, DeviceWithoutRemoteDeviceEventHasNone)
{
    configure_ = [](TestLocalDevice& d) { d.has_event = false; };
    Make();
    SmartPointer<GenTLEvent> event;
    // A device without this event type answers GC_ERR_NOT_IMPLEMENTED, while one that has the type
    // but no message channel answers GC_ERR_NOT_AVAILABLE. The device is still closed here, and
    // the error event can be registered all the same.
    EXPECT_EQ(device_->RegisterEvent(EVENT_REMOTE_DEVICE, event), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(device_->RegisterEvent(EVENT_ERROR, event), GC_ERR_SUCCESS) << "the standard events exist";
}

// ---------------------------------------------------------------------------------------------------
// Registers

uint32_t ReadU32(GenTLPort& port, uint64_t address)
{
    // Prefilled with a pattern that no test expects, so a read that reports success without
    // writing cannot pass for a register holding 0.
    uint32_t value = 0xDEADBEEF;
    size_t size = 4;
    EXPECT_EQ(port.ReadPort(address, &value, &size), GC_ERR_SUCCESS) << std::hex << address;
    return value;
}

std::string ReadText(GenTLPort& port, uint64_t address, size_t length)
{
    // Filled with x so that a register without zero padding shows up as trailing letters. The
    // bounded length search also copes with a text that fills the whole range and has no
    // terminator.
    std::vector<char> text(length, 'x');
    size_t size = length;
    EXPECT_EQ(port.ReadPort(address, text.data(), &size), GC_ERR_SUCCESS) << std::hex << address;
    return std::string(text.data(), ::strnlen(text.data(), length));
}

TEST_F(LocalDevice, RegistersAnswerTheDevice)
{
    Make();
    ASSERT_EQ(Open(DEVICE_ACCESS_READONLY), GC_ERR_SUCCESS);
    const std::pair<uint64_t, const char*> texts[] = {
        {0x0, "TST_DEV_dev1"},
        {0x80, "SN-dev1"},
        {0xC0, "my-sensor"},
        {0x100, "V"},
        {0x140, "M"},
        {0x180, "2.0"},
        {0x1C0, "Test manufacturer info"},
        {0x200, "V M (TST_DEV_dev1)"},
    };
    for (const auto& [address, expected] : texts)
        EXPECT_EQ(ReadText(*device_, address, 64), expected) << std::hex << address;
    // The same 6 that the access status command reports for a read-only open; register and command
    // must agree.
    EXPECT_EQ(ReadU32(*device_, 0x280), 6u);
    EXPECT_EQ(ReadU32(*device_, 0x284), 1u);
    EXPECT_EQ(ReadU32(*device_, 0x20000000), 0u) << "the branding has no engine control";
    EXPECT_EQ(ReadU32(*device_, 0x0F000000), 0u);

    tag_->supports_user_id = false;
    // The register differs from the information command here: the read succeeds with an empty
    // text, where GetDeviceInfo answers GC_ERR_NOT_AVAILABLE.
    EXPECT_EQ(ReadText(*device_, 0xC0, 64), "") << "no user id: an empty text";
    EXPECT_EQ(ReadU32(*device_, 0x284), 0u);

    // The thread priority: not set until written; the default engine cannot say, which is logged.
    gentl_test::ScopedLogLevel level(kLogLevelError);
    gentl_test::CapturedOutput out;
    // INT_MAX marks a priority that nobody has set. The failed query still yields a successful
    // read of that value, so a client sees the mark and not an error.
    EXPECT_EQ(static_cast<int32_t>(ReadU32(*device_, 0x2000000C)), INT_MAX);
    bool logged = false;
    for (const std::string& line : out.Lines())
        logged = logged || line.find("Failed to query thread priority parameters") != std::string::npos;
    EXPECT_TRUE(logged);
    const int32_t priority = -5;
    size_t size = 4;
    ASSERT_EQ(device_->WritePort(0x2000000C, &priority, &size), GC_ERR_SUCCESS);
    // The written value is kept and returned although the engine still cannot be asked. The
    // register travels as 32 raw bits, so the sign returns through the cast.
    EXPECT_EQ(static_cast<int32_t>(ReadU32(*device_, 0x2000000C)), -5);
    const uint32_t one = 1;
    size = 4;
    EXPECT_EQ(device_->WritePort(0x20000010, &one, &size), GC_ERR_SUCCESS) << "applying does nothing here";
    size = 4;
    EXPECT_EQ(device_->WritePort(0x0E000000, &one, &size), GC_ERR_SUCCESS);
    size = 4;
    EXPECT_EQ(device_->WritePort(0x0E000004, &one, &size), GC_ERR_SUCCESS);

    // Closing forgets the written priority.
    Close();
    ASSERT_EQ(Open(DEVICE_ACCESS_READONLY), GC_ERR_SUCCESS);
    EXPECT_EQ(static_cast<int32_t>(ReadU32(*device_, 0x2000000C)), INT_MAX);

    // The document.
    const std::string& document = branding_.Get().local_device_xml;
    // The length is taken from the branding's text, so the read covers exactly the document and no
    // terminator is needed behind it.
    const std::string read = ReadText(*device_, 0xF0000000, document.size());
    EXPECT_EQ(read, document);
}

TEST_F(LocalDevice, UnknownTypedRegisterAccessIsAnInternalError)
{
    gentl_test::ExpectAssertion("false && \"Unknown register\"", "UnknownRegister");
    Make();
    gentl_test::ScopedAssertionHandler handler(gentl_test::CountingHandler);
    uint32_t u = 0;
    int32_t i = 0;
    std::string s;
    // Calls the typed accessors directly with a number the device has no register for. The device
    // stays closed, so the answer depends on the number and not on an open.
    EXPECT_EQ(device_->ReadUInt32(4711, u), GC_ERR_ERROR);
    EXPECT_EQ(LastError().text,
              "Internal error: cannot identify the local device uint32 register to be read");
    EXPECT_EQ(device_->ReadInt32(4711, i), GC_ERR_ERROR);
    EXPECT_EQ(LastError().text, "Internal error: cannot identify the local device int32 register to be read");
    EXPECT_EQ(device_->ReadString(4711, s), GC_ERR_ERROR);
    EXPECT_EQ(LastError().text,
              "Internal error: cannot identify the local device string register to be read");
    EXPECT_EQ(device_->WriteUInt32(4711, 0), GC_ERR_ERROR);
    EXPECT_EQ(LastError().text,
              "Internal error: cannot identify the local device uint32 register to be written");
    EXPECT_EQ(device_->WriteInt32(4711, 0), GC_ERR_ERROR);
    EXPECT_EQ(LastError().text,
              "Internal error: cannot identify the local device int32 register to be written");
    // Three reads and two writes make five calls, and each raises one assertion besides returning
    // its error.
    EXPECT_EQ(gentl_test::g_assertions_seen.load(), 5);
    EXPECT_EQ(gentl_test::g_last_assertion, "false && \"Unknown register\"");
}

// The event engine's thread parameters, for a branding with engine control features.
class EngineControl : public LocalDevice {
protected:
    EngineControl()
    {
        // The base constructor has already created the branding, so it can be changed here. The
        // function below is merely stored and takes effect when a test calls Make.
        branding_.Get().events_engine_control_features = true;
        configure_ = [](TestLocalDevice& d) {
            d.engine_control = true;
            d.engine_policy = 1;
            d.engine_priority = 7;
        };
    }
    void WriteU32(uint64_t address, uint32_t value)
    {
        size_t size = 4;
        EXPECT_EQ(device_->WritePort(address, &value, &size), GC_ERR_SUCCESS) << std::hex << address;
    }
    Calls PriorityCalls()
    {
        Calls calls;
        // The search word matches the Get and the Set call alike and leaves out opening, closing
        // and engine starts, so the tests can compare the priority traffic on its own.
        for (const std::string& call : device_->Calls())
            if (call.find("ThreadPriority") != std::string::npos)
                calls.push_back(call);
        return calls;
    }
};

TEST_F(EngineControl, ApplyAsksTheEngineOnceThenSetsTheStoredValues)
{
    Make();
    ASSERT_EQ(Open(DEVICE_ACCESS_CONTROL), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadU32(*device_, 0x20000000), 1u);

    // Nothing stored yet: the engine's priority is taken, the policy stays unset.
    WriteU32(0x20000010, 1);
    // The first figure is the policy and the second the priority. 2147483647 is INT_MAX, the mark
    // for unset, passed on although the engine's policy is 1; the 7 is the engine's own priority.
    EXPECT_EQ(PriorityCalls(),
              Calls({"GetEventEngineThreadPriority", "SetEventEngineThreadPriority 2147483647 7"}));

    // A written priority is applied as it is; so is it at the end of register streaming.
    WriteU32(0x2000000C, static_cast<uint32_t>(-3));
    WriteU32(0x20000008, 2);
    WriteU32(0x20000010, 1);
    WriteU32(0x0E000008, 1);
    WriteU32(0x0E00000C, 1);
    // Two further settings and no further query. The write to 0x20000010 causes one, and the two
    // writes at the end of streaming together cause the other. The -3 went in as 4294967293 and is
    // applied as a signed number.
    EXPECT_EQ(PriorityCalls(),
              Calls({"GetEventEngineThreadPriority", "SetEventEngineThreadPriority 2147483647 7",
                     "SetEventEngineThreadPriority 2 -3", "SetEventEngineThreadPriority 2 -3"}));

    // Reading a register asks the engine and keeps what it says.
    device_->engine_priority = 11;
    // The engine's current answer replaces the written -3, so a later apply would use 11. The
    // policy still reads as the written 2.
    EXPECT_EQ(static_cast<int32_t>(ReadU32(*device_, 0x2000000C)), 11);
    EXPECT_EQ(static_cast<int32_t>(ReadU32(*device_, 0x20000008)), 2);

    // A refusal of the engine is logged only.
    device_->engine_priority_ok = false;
    gentl_test::ScopedLogLevel level(kLogLevelError);
    gentl_test::CapturedOutput out;
    // The helper expects a successful write, so the engine's refusal must not reach the client
    // that writes the register; the log is the one place where it shows.
    WriteU32(0x20000010, 1);
    bool logged = false;
    for (const std::string& line : out.Lines())
        logged = logged || line.find("Failed to configure thread priority parameters") != std::string::npos;
    EXPECT_TRUE(logged);
    // The query now fails, so the register falls back to the 11 stored by the read above.
    EXPECT_EQ(static_cast<int32_t>(ReadU32(*device_, 0x2000000C)), 11)
        << "the stored value after a failed query";
}

TEST_F(EngineControl, NothingIsAppliedWithoutEventInterfaceOrWithoutTheSwitch)
{
    // Replaces the function set by the fixture, so engine_control has to be switched on again
    // here. The event interface is then the one condition that fails.
    configure_ = [](TestLocalDevice& d) {
        d.engine_control = true;
        d.has_event_interface = false;
    };
    Make();
    ASSERT_EQ(Open(DEVICE_ACCESS_CONTROL), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadU32(*device_, 0x20000000), 0u);
    WriteU32(0x20000010, 1);
    // Now the other way round: the interface is there and the branding's switch is off. Either
    // condition alone makes the register read 0 and turns the apply into a successful write
    // without effect.
    device_->has_event_interface = true;
    branding_.Get().events_engine_control_features = false;
    EXPECT_EQ(ReadU32(*device_, 0x20000000), 0u);
    WriteU32(0x20000010, 1);
    EXPECT_TRUE(PriorityCalls().empty());
}

TEST_F(EngineControl, DefaultsReachedWithTheSwitchOnAreAnInternalError)
{
    gentl_test::ExpectAssertion("Attempt to use event engine control features but proper support for that "
                                "functonality not implemented",
                                "EngineControlMissing");
    // The branding's switch stays on from the fixture's constructor while the product stops
    // supplying the engine calls, which is the contradiction the assertion reports.
    configure_ = [](TestLocalDevice& d) { d.engine_control = false; };
    Make();
    ASSERT_EQ(Open(DEVICE_ACCESS_CONTROL), GC_ERR_SUCCESS);
    gentl_test::ScopedAssertionHandler handler(gentl_test::CountingHandler);
    // Even in this state the write itself succeeds, since the helper expects success; the two
    // assertions are the sign of the wrong set-up.
    WriteU32(0x20000010, 1);
    EXPECT_EQ(gentl_test::g_assertions_seen.load(), 2) << "the query and the setting";
    EXPECT_EQ(gentl_test::g_last_assertion,
              "Attempt to use event engine control features but proper support for "
              "that functonality not implemented");
}

// ---------------------------------------------------------------------------------------------------
// Identity questions of the interface

TEST_F(LocalDevice, AlternativeKeysSameDeviceAndUpdate)
{
    Make();
    tag_->keys["ip"] = "10.0.0.7";
    tag_->keys["mac"] = "00:11";
    EXPECT_TRUE(device_->MatchesAlternativeKey("ip", "10.0.0.7"));
    EXPECT_FALSE(device_->MatchesAlternativeKey("ip", "10.0.0.8"));
    // Taken as a base value, so the check below does not depend on how often the two questions
    // before it went to the tag.
    const int asked = tag_->key_questions;
    // The tag does hold this key with this very value, yet the answer is no, because the
    // branding's list of keys is consulted first.
    EXPECT_FALSE(device_->MatchesAlternativeKey("mac", "00:11")) << "a key the branding does not list";
    EXPECT_EQ(tag_->key_questions, asked) << "the tag is not asked";

    SmartPointer<TestDeviceTag> newer(new TestDeviceTag("dev1"));
    newer->address = "10.0.0.9";
    // The two tags differ in address but share the ID, so the ID decides. The tag with ID dev2 is
    // turned down on the next line.
    EXPECT_TRUE(device_->IsSameDevice(newer));
    EXPECT_FALSE(device_->IsSameDevice(SmartPointer<DeviceTag>(new TestDeviceTag("dev2"))));
    device_->UpdateTag(newer);
    EXPECT_EQ(tag_->updates, 1);
    // The new address appears in the original tag object, so the update copies into the tag the
    // device already has and does not swap the pointer. Others who share that tag see the change.
    EXPECT_EQ(tag_->address, "10.0.0.9");
}

// ---------------------------------------------------------------------------------------------------
// Threads

TEST_F(DeviceEvents, FiringWhileTheDeviceClosesThroughThePool)
{
    gentl_test::TestLibrary library;
    ASSERT_EQ(library.InitLib(), GC_ERR_SUCCESS);
    SmartPointer<GenTLSystem> system;
    ASSERT_EQ(library.SysOpen(system), GC_ERR_SUCCESS);
    void* hsys = nullptr;
    ASSERT_EQ(library.Register(system, GENTL_INVALID_HANDLE, &hsys), GC_ERR_SUCCESS);
    for (int round = 0; round < 20; ++round) {
        // Each round needs a fresh device with empty counters and an empty call log. The device of
        // the round before has been closed by the pool at this point.
        Make();
        device_->SetRequestedAccess(DEVICE_ACCESS_CONTROL);
        void* hdev = nullptr;
        ASSERT_EQ(library.Register(device_, hsys, &hdev), GC_ERR_SUCCESS);
        SmartPointer<GenTLEvent> event;
        ASSERT_EQ(device_->RegisterEvent(EVENT_REMOTE_DEVICE, event), GC_ERR_SUCCESS);
        void* hevt = nullptr;
        // The pool opens the event and files it below the device, so closing the device handle
        // later closes the event first without a separate call.
        ASSERT_EQ(library.Register(event, hdev, &hevt), GC_ERR_SUCCESS);

        // The engine fires on its own thread while the pool closes the event and then the device.
        device_->RequestFire(200);
        // One fired event proves that the engine thread is running. The rest of the 200 then
        // compete with the close, and how many get through varies from round to round.
        ASSERT_TRUE(device_->WaitFired(1));
        ASSERT_EQ(library.Unregister<GenTLLocalDevice>(hdev), GC_ERR_SUCCESS);
        EXPECT_FALSE(device_->IsOpen());
        const Calls calls = device_->Calls();
        // Must come before the index below: with fewer than two entries the unsigned subtraction
        // would wrap round to a huge index.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[calls.size() - 2], "StopEventEngine");
        EXPECT_EQ(calls.back(), "CloseDevice tag");
        // Events fired after the event has closed are counted as fired but not as accepted, so
        // accepted may be smaller. The first event came while the registration stood, which gives
        // the lower limit of 1.
        EXPECT_LE(device_->accepted.load(), device_->fired.load());
        EXPECT_GE(device_->accepted.load(), 1);
    }
    EXPECT_EQ(library.CloseLib(), GC_ERR_SUCCESS);
}

TEST(LocalDeviceConstruction, NullTagLeavesAnInaccessibleDeviceWithoutId)
{
    gentl_test::ExpectAssertion("dev_tag", "GenTLLocalDevice");
    // There is no fixture here, so the test sets up its own branding, and does so before the
    // device so that it is also destroyed after it.
    gentl_test::ScopedBranding branding(new gentl_test::TestBranding());
    gentl_test::ScopedAssertionHandler handler(gentl_test::CountingHandler);
    gentl_test::ScopedLogLevel level(kLogLevelInfo);
    gentl_test::CapturedOutput out;
    SmartPointer<TestLocalDevice> device(new TestLocalDevice(SmartPointer<DeviceTag>()));
    // Construction runs to its end after the assertion; it does not throw. The caller gets a real
    // object and has to learn of the failure from its state.
    device->FinishConstruction();
    EXPECT_EQ(gentl_test::g_last_assertion, "dev_tag");
    bool logged = false;
    for (const std::string& line : out.Lines())
        logged = logged || line.find("Local device not fully constructed due to an internal error.") !=
                               std::string::npos;
    EXPECT_TRUE(logged);
    // A half-built device carries the same mark as one that was lost, so the check that refuses an
    // inaccessible device's port also covers it.
    EXPECT_TRUE(device->IsInaccessible());
    EXPECT_EQ(device->GetID(), "");
}

} // namespace
