// ctest-labels: tsan
// The product's local device against an emulated sensor: the open's refusals and texts, the connection
// and its reuse from a probe tag, the connection monitor's device-lost event (exactly one per loss, also
// for a loss before the first poll), a fault escaping a poll that ends the monitor and nothing else, the
// custom registers, open-close-open, an open failing after the connection, the remote-device event
// packets, and the forced network configuration through the emulated sensor's discovery responder.  SDK
// calls are read from the seam's call log.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "gentl_producers/GenTessarune/GenTLInterfaceQV.h"
#include "gentl_producers/GenTessarune/SensorConnection.h"
#include "gentl_producers/GenTessarune/network_interfaces.h"
#include "platform/NetworkAdapters.h"
#include "sdk/control/Discovery.h"
#include "sdk/control/NetworkSetupCredentials.h"
#include "tests/producer/ProductDeviceFixture.h"
#include "tests/support/LogCapture.h"
#include "tools/emulator/DiscoveryResponder.h"
#include "tools/emulator/LoopbackAddress.h"

namespace {

using namespace GenTLCore;
using GenTLCore::Quorvel::DeviceParts;
using GenTLCore::Quorvel::GenTLInterfaceQV;
using GenTLCore::Quorvel::GenTLRemoteDeviceEventQV;
using GenTLCore::Quorvel::InstallDeviceParts;
using GenTLCore::Quorvel::SensorConnection;
using GenTLCore::Quorvel::SensorInterface;
using producer_test::DeviceTagQV;
using producer_test::GenTLLocalDeviceQV;
using producer_test::LastError;
using producer_test::LogTexts;
using producer_test::ProductDeviceFixture;
using producer_test::RealSdkFunctions;

// Upper limit for the polling waits in these tests; a wait ends as soon as its condition holds, so
// the long limit costs time just when something fails.
constexpr auto kDeviceWait = std::chrono::seconds(20);
// The same twenty seconds in milliseconds, the unit NextEvent takes. A timeout of 0 is used
// instead where a test checks that no event is queued.
constexpr uint64_t kEventWaitMs = 20000;
// Register addresses on the local device's own port. This one is read-only and reads 1 while the
// sensor is connected and 0 after a loss.
constexpr uint64_t kConnectionStatus = 0x50000000;
// Write-only trigger: writing 1 makes the device ask the SDK for the sensor's status at once,
// without waiting for the monitor's next poll.
constexpr uint64_t kUpdateConnectionStatus = 0x50000004;
// Readable and writable flag that is 1 on a new device. A nonzero write such as 5 reads back as 1.
constexpr uint64_t kEventNotification = 0x50000114;

// The device-lost packet: tag "zoqa" and id 0xBBBBBB01, little-endian, no data.
const std::vector<uint8_t> kDeviceLostPacket = {0x61, 0x71, 0x6F, 0x7A, 0x01, 0xBB, 0xBB, 0xBB};

// Compares whole texts, not substrings, so an expected log text must match the captured one from
// its first to its last character.
bool Contains(const std::vector<std::string>& texts, const std::string& text)
{
    for (const std::string& t : texts)
        if (t == text)
            return true;
    return false;
}

// Adds two views of a connection to the shared fixture: what the SDK says about a handle, and
// whether the device has let go of its handle. The loss tests need both, because the SDK notices a
// loss before the device has acted on it.
class ProductLocalDevice : public ProductDeviceFixture {
protected:
    // The status word the SDK itself reports for a handle: nullopt once the handle is gone.
    std::optional<uint32_t> SdkStatus(SensorHandle_t* h)
    {
        // A start value that is neither 0 (lost) nor 1 (connected), so a successful call that left
        // the output untouched would not pass for a status.
        uint32_t status = 7;
        // Goes to the SDK function directly and not through the seam. The call therefore stays out
        // of the call log and is not stopped by a Hold on GetSensorStatus; the tests that count or
        // hold polls depend on this.
        if (RealSdkFunctions().GetSensorStatus(h, &status) != 0)
            return std::nullopt;
        return status;
    }
    // Waits until the device has dealt with a loss: it holds no connection any more.
    bool LossHandled(GenTLLocalDeviceQV& device)
    {
        // The handle becomes null when the device gives its connection up, so tests that count
        // Disconnect calls or read the handle's SDK status after a loss wait here first.
        return sdktest::eventually([&] { return device.GetSdkHandle() == nullptr; }, kDeviceWait);
    }
};

// ---------------------------------------------------------------------------------------------------
// Open

TEST_F(ProductLocalDevice, RefusedOpensMakeNoConnection)
{
    gentl_test::ScopedLogLevel level(kLogLevelAlways);
    gentl_test::CapturedOutput out;
    // The same text is expected twice: as the last error of the two in-use cases and as a line in
    // the device's log.
    const std::string busy_text =
        "QV-3D-1200-01_" + address + " is being used by others. Device connecting will not be carried out.";
    // One refused open: the flags asked for, whether the tag reports the sensor as used elsewhere,
    // and the expected code and error text.
    struct Case {
        DEVICE_ACCESS_FLAGS flags;
        bool in_use;
        GC_ERROR result;
        std::string text;
    };
    // The first five rows fail on the flags with the sensor free; the last two use flags that are
    // otherwise accepted and fail on in_use. The values 5 and 1000 show that numbers without a
    // named flag are refused as well.
    const Case cases[] = {
        {DEVICE_ACCESS_READONLY, false, GC_ERR_NOT_IMPLEMENTED,
         "Read-only device access not implemented by this example"},
        {DEVICE_ACCESS_NONE, false, GC_ERR_INVALID_PARAMETER, "Invalid device-open access flag requested"},
        {DEVICE_ACCESS_UNKNOWN, false, GC_ERR_INVALID_PARAMETER, "Invalid device-open access flag requested"},
        {5, false, GC_ERR_INVALID_PARAMETER, "Invalid device-open access flag requested"},
        {1000, false, GC_ERR_INVALID_PARAMETER, "Invalid device-open access flag requested"},
        // Another host uses the sensor: busy, reported as a time-out.
        {DEVICE_ACCESS_CONTROL, true, GC_ERR_TIMEOUT, busy_text},
        {DEVICE_ACCESS_EXCLUSIVE, true, GC_ERR_TIMEOUT, busy_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags) + (c.in_use ? " in use" : ""));
        // A new tag and device for each row, so that no state of an earlier refusal can affect the
        // next one.
        auto tag = SensorTag();
        tag->in_use = c.in_use;
        auto device = MakeDevice(tag);
        void* hdev = nullptr;
        EXPECT_EQ(Open(device, hdev, c.flags), c.result);
        EXPECT_EQ(LastError().text, c.text);
        EXPECT_FALSE(device->IsOpen());
        EXPECT_FALSE(device->HasMonitor());
        EXPECT_EQ(device->GetSdkHandle(), nullptr);
    }
    // Counted after the loop, so one zero covers the seven refusals together: they are decided
    // before the SDK is asked to connect.
    EXPECT_EQ(seam.Count("Connect"), 0u);
    EXPECT_TRUE(Contains(LogTexts(out, "Locdev"), busy_text));
}

TEST_F(ProductLocalDevice, AddressWithoutSensorFailsTheConnection)
{
    gentl_test::ScopedLogLevel level(kLogLevelAlways);
    gentl_test::CapturedOutput out;
    auto tag = SensorTag();
    tag->ip_address = emu::uniqueLoopbackAddress(); // nothing listens there
    // A scoped object that has to outlive the Open below; it shortens the connection timeouts so
    // that the failure comes quickly.
    const producer_test::ShortConnectTimeouts failing_fast;
    auto device = MakeDevice(tag);
    void* hdev = nullptr;
    EXPECT_EQ(Open(device, hdev), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "Connection attempt failed");
    EXPECT_FALSE(device->IsOpen());
    EXPECT_EQ(device->GetSdkHandle(), nullptr);
    EXPECT_FALSE(device->HasMonitor());
    const auto lines = LogTexts(out, "Locdev");
    EXPECT_TRUE(Contains(lines, "Connecting to: " + tag->ip_address));
    EXPECT_TRUE(Contains(lines, "Connection attempt failed: " + tag->ip_address));
    // One call in the log means that the failed connection was not tried a second time.
    EXPECT_EQ(seam.Count("Connect"), 1u);
}

// Follows one device through a whole life: open, monitor polls, register access, device
// information and close. The seam's counts are cumulative over the test, so the single Connect,
// Disconnect and UnregisterFrameCallback hold for the entire life.
TEST_F(ProductLocalDevice, OpenConnectsAndServesItsRegisters)
{
    gentl_test::ScopedLogLevel level(kLogLevelAlways);
    gentl_test::CapturedOutput out;
    auto tag = SensorTag();
    auto device = MakeDevice(tag);
    void* hdev = nullptr;
    ASSERT_EQ(Open(device, hdev), GC_ERR_SUCCESS);
    const auto lines = LogTexts(out, "Locdev");
    EXPECT_TRUE(Contains(lines, "Connecting to: " + address));
    EXPECT_TRUE(Contains(lines, address + " Connected succesfully"));
    EXPECT_EQ(seam.Count("Connect"), 1u);
    ASSERT_NE(device->GetSdkHandle(), nullptr);
    // Asks the SDK itself, so the connection is confirmed independently of what the device reports
    // about it.
    EXPECT_EQ(SdkStatus(device->GetSdkHandle()), 1u);
    EXPECT_TRUE(device->HasMonitor());
    ASSERT_TRUE(device->GetSensorInterface());
    // The device and its sensor interface must work on the same handle; otherwise commands and the
    // connection check would concern different connections.
    EXPECT_EQ(device->GetSensorInterface()->GetSensorHandle(), device->GetSdkHandle());
    SmartPointer<GenTLRemoteDevice> remote;
    EXPECT_EQ(device->DevGetPort(remote), GC_ERR_SUCCESS);
    EXPECT_TRUE(remote);
    EXPECT_EQ(device->GetAccessStatus(), DEVICE_ACCESS_STATUS_OPEN_READWRITE);

    // The monitor polls; a connection check on a connected sensor changes nothing and fires nothing.
    ASSERT_TRUE(seam.WaitForCall("GetSensorStatus", kDeviceWait));
    auto module_event = RegisterEvent(device, hdev, EVENT_MODULE);
    ASSERT_TRUE(module_event);
    EXPECT_EQ(ReadU32(*device, kConnectionStatus), 1u);
    // The count is taken just before the forced check. The monitor may poll in between on its own
    // thread, so the test can ask for at least one more call but not for exactly one.
    const size_t polls = seam.Count("GetSensorStatus");
    EXPECT_EQ(WriteU32(*device, kUpdateConnectionStatus, 1), GC_ERR_SUCCESS);
    EXPECT_GE(seam.Count("GetSensorStatus"), polls + 1);
    EXPECT_EQ(ReadU32(*device, kConnectionStatus), 1u);
    EXPECT_TRUE(NextEvent(*module_event, 0).empty());
    EXPECT_EQ(seam.Count("Disconnect"), 0u);

    // Read-only and write-only registers.
    uint32_t value = 0;
    // The size goes in as the buffer's capacity and may be changed by the call, so it is set again
    // before each use.
    size_t size = sizeof value;
    EXPECT_NE(device->WritePort(kConnectionStatus, &value, &size), GC_ERR_SUCCESS);
    size = sizeof value;
    EXPECT_NE(device->ReadPort(kUpdateConnectionStatus, &value, &size), GC_ERR_SUCCESS);

    // The timestamp frequency is not available.
    uint64_t frequency = 77;
    size = sizeof frequency;
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    EXPECT_EQ(device->GetDeviceInfo(DEVICE_INFO_TIMESTAMP_FREQUENCY, &type, &frequency, &size),
              GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(LastError().text, "Timestamp not handled in this example.");
    EXPECT_EQ(frequency, 77u);
    char name[64] = {};
    size = sizeof name;
    EXPECT_EQ(device->GetDeviceInfo(DEVICE_INFO_USER_DEFINED_NAME, &type, name, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(name, "emulated sensor");

    // The close releases the sensor interface, stops the monitor and disconnects (the remote device holds
    // the sensor interface too: a consumer holds only its handle, which the close releases).
    SensorHandle_t* const h = device->GetSdkHandle();
    remote = SmartPointer<GenTLRemoteDevice>();
    Close(hdev);
    EXPECT_FALSE(device->IsOpen());
    EXPECT_FALSE(device->HasMonitor());
    EXPECT_FALSE(device->GetSensorInterface());
    EXPECT_EQ(device->GetSdkHandle(), nullptr);
    EXPECT_EQ(seam.Count("Disconnect"), 1u);
    EXPECT_EQ(seam.Count("UnregisterFrameCallback"), 1u);
    // No status at all, rather than status 0: the SDK has released the handle, whereas after a
    // mere loss it still knows the handle and reports it as not connected.
    EXPECT_EQ(SdkStatus(h), std::nullopt);
}

// The flag belongs to the device object and not to one open, so a consumer's choice outlives a
// close. The register starts at 1, hence the table ends with a write of 0: reading 0 after the
// second open cannot come from a reset to the start value.
TEST_F(ProductLocalDevice, EventNotificationIsKeptAcrossCloseAndOpen)
{
    auto device = MakeDevice(SensorTag());
    void* hdev = nullptr;
    ASSERT_EQ(Open(device, hdev), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadU32(*device, kEventNotification), 1u);
    // Written and read values differ on purpose: 5 and 0xFFFFFFFF both read back as 1, so the
    // register keeps a yes or no and not the number. The zero between them makes the second 1 a
    // real change.
    const struct {
        uint32_t written;
        uint32_t read;
    } cases[] = {{5, 1}, {0, 0}, {0xFFFFFFFF, 1}, {0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(WriteU32(*device, kEventNotification, c.written), GC_ERR_SUCCESS);
        EXPECT_EQ(ReadU32(*device, kEventNotification), c.read) << c.written;
    }
    Close(hdev);
    ASSERT_EQ(Open(device, hdev), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadU32(*device, kEventNotification), 0u);
}

// ---------------------------------------------------------------------------------------------------
// Losing the sensor

TEST_F(ProductLocalDevice, DroppedConnectionFiresExactlyOneDeviceLostEvent)
{
    auto device = MakeDevice(SensorTag());
    void* hdev = nullptr;
    ASSERT_EQ(Open(device, hdev), GC_ERR_SUCCESS);
    // Registered before the loss, because an event registered afterwards receives nothing of a
    // loss that is already over.
    auto module_event = RegisterEvent(device, hdev, EVENT_MODULE);
    ASSERT_TRUE(module_event);
    // Lets the monitor make a poll on the connected sensor first, so this test covers the change
    // from connected to lost. The next test covers a loss that comes before any poll has finished.
    ASSERT_TRUE(seam.WaitForCall("GetSensorStatus", kDeviceWait)) << "the monitor never polled";
    EXPECT_EQ(ReadU32(*device, kConnectionStatus), 1u);

    emulator->dropControlConnection();
    EXPECT_EQ(NextEvent(*module_event, kEventWaitMs), kDeviceLostPacket);
    // The event can arrive before the device has finished giving up the connection, so the status
    // and the Disconnect count are read after this wait.
    ASSERT_TRUE(LossHandled(*device));
    EXPECT_EQ(ReadU32(*device, kConnectionStatus), 0u);
    EXPECT_EQ(seam.Count("Disconnect"), 1u);

    // Later checks find nothing more to report.
    EXPECT_EQ(WriteU32(*device, kUpdateConnectionStatus, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadU32(*device, kConnectionStatus), 0u);
    EXPECT_TRUE(NextEvent(*module_event, 0).empty()) << "a second device-lost event";
    // The device stays open until the consumer closes it; the close disconnects nothing more.
    EXPECT_TRUE(device->IsOpen());
    Close(hdev);
    // Still 1: the one Disconnect came from handling the loss, and the close found no connection
    // to end.
    EXPECT_EQ(seam.Count("Disconnect"), 1u);
    EXPECT_FALSE(device->HasMonitor());
}

TEST_F(ProductLocalDevice, LossBeforeTheFirstPollFiresTheEventToo)
{
    // The monitor's first poll waits in the seam while the sensor goes away.
    seam.Hold("GetSensorStatus");
    auto device = MakeDevice(SensorTag());
    void* hdev = nullptr;
    ASSERT_EQ(Open(device, hdev), GC_ERR_SUCCESS);
    auto module_event = RegisterEvent(device, hdev, EVENT_MODULE);
    ASSERT_TRUE(module_event);
    // Returns once the poll has reached the seam, where it is then held. From here on the monitor
    // cannot see the sensor as connected.
    ASSERT_TRUE(seam.WaitForCall("GetSensorStatus", kDeviceWait));
    // (The device's own answer waits for the held poll.)
    SensorHandle_t* const h = device->GetSensorInterface()->GetSensorHandle();
    emulator->dropControlConnection();
    // The poll may go on only after the SDK itself reports 0. Released earlier, it could still see
    // status 1, and the loss would be found by a second poll.
    ASSERT_TRUE(sdktest::eventually([&] { return SdkStatus(h) == 0u; }, kDeviceWait))
        << "the SDK never saw the loss";
    seam.Unhold();

    EXPECT_EQ(NextEvent(*module_event, kEventWaitMs), kDeviceLostPacket);
    ASSERT_TRUE(LossHandled(*device));
    // The held poll alone found the loss, and no other poll followed it. The direct status queries
    // above are not in this log.
    EXPECT_EQ(seam.Count("GetSensorStatus"), 1u);
    EXPECT_TRUE(NextEvent(*module_event, 0).empty());
    EXPECT_EQ(ReadU32(*device, kConnectionStatus), 0u);
}

TEST_F(ProductLocalDevice, AFaultEscapingAPollEndsTheMonitorAndNotTheProcess)
{
    gentl_test::ScopedLogLevel level(kLogLevelError);
    gentl_test::CapturedOutput out;
    // Set before the open so that the monitor's very first poll throws.
    seam.Throw("GetSensorStatus");
    auto device = MakeDevice(SensorTag());
    void* hdev = nullptr;
    ASSERT_EQ(Open(device, hdev), GC_ERR_SUCCESS);
    // The thread's log line is the sign that it has ended. The fault is reported as "unknown", and
    // the test process must still be running to read it.
    ASSERT_TRUE(sdktest::eventually(
        [&] { return Contains(LogTexts(out, "Thread"), "Thread ended at a fault: unknown"); }, kDeviceWait))
        << "the monitor's thread did not end at the fault";
    // An empty name switches the throwing off again, so the remaining calls run normally.
    seam.Throw("");
    // Only the monitor ended: the device keeps its connection and closes as usual.
    EXPECT_EQ(seam.Count("GetSensorStatus"), 1u);
    EXPECT_NE(device->GetSdkHandle(), nullptr);
    // HasMonitor tells that the device holds a monitor, not that its thread still runs. The object
    // stays until the close, which must cope with a thread that has already ended.
    EXPECT_TRUE(device->HasMonitor());
    Close(hdev);
    EXPECT_FALSE(device->HasMonitor());
    EXPECT_EQ(seam.Count("Disconnect"), 1u);
}

// The disconnection must not depend on somebody listening: with no event registered, the loss has
// to release the handle just the same.
TEST_F(ProductLocalDevice, LossWithoutRegisteredEventStillDisconnects)
{
    auto device = MakeDevice(SensorTag());
    void* hdev = nullptr;
    ASSERT_EQ(Open(device, hdev), GC_ERR_SUCCESS);
    SensorHandle_t* const h = device->GetSdkHandle();
    emulator->dropControlConnection();
    ASSERT_TRUE(LossHandled(*device));
    EXPECT_EQ(seam.Count("Disconnect"), 1u);
    EXPECT_EQ(SdkStatus(h), std::nullopt);
    // Registered afterwards, the event holds nothing of the past loss.
    auto module_event = RegisterEvent(device, hdev, EVENT_MODULE);
    ASSERT_TRUE(module_event);
    EXPECT_TRUE(NextEvent(*module_event, 0).empty());
}

// The SDK may hand a lost sensor's handle value to the next sensor that connects (the seam does it here):
// the lost device's remote port and its close must then reach neither the SDK nor that other sensor.
TEST_F(ProductLocalDevice, LostDeviceNeverReachesTheSensorThatGetsItsHandleValue)
{
    constexpr uint64_t kSerialNumberRegister = 0x50000190;
    constexpr uint64_t kExposureTimeRegister = 0x50000054;
    // A second emulator on its own address plays sensor B, so commands and feature values can be
    // told apart by the emulator they reach.
    const std::string address_b = emu::uniqueLoopbackAddress();
    auto emulator_b = sdktest::startEmulator(address_b, 400.0);

    auto device_a = MakeDevice(SensorTag());
    void* hdev_a = nullptr;
    ASSERT_EQ(Open(device_a, hdev_a), GC_ERR_SUCCESS);
    SmartPointer<GenTLRemoteDevice> remote_a;
    // Taken while A is still connected, because this is how a consumer comes to hold a port that
    // outlives the connection.
    ASSERT_EQ(device_a->DevGetPort(remote_a), GC_ERR_SUCCESS);
    SensorHandle_t* const lost = device_a->GetSdkHandle();
    ASSERT_NE(lost, nullptr);
    emulator->dropControlConnection();
    ASSERT_TRUE(LossHandled(*device_a));

    // Makes the next connection return A's old handle value. It is set after A's loss has been
    // handled and before B opens.
    seam.ReuseHandleValue(lost);
    auto tag_b = SensorTag();
    tag_b->ip_address = address_b;
    tag_b->serial_number = "22110043";
    auto device_b = MakeDevice(tag_b);
    void* hdev_b = nullptr;
    ASSERT_EQ(Open(device_b, hdev_b), GC_ERR_SUCCESS);
    // The precondition of the whole test: with two different handle values, a stray call through A
    // could not reach B and the checks below would prove nothing.
    ASSERT_EQ(device_b->GetSdkHandle(), lost) << "sensor B did not get the lost handle's value";
    const SmartPointer<SensorInterface> sensor_b = device_b->GetSensorInterface();
    ASSERT_TRUE(sensor_b);
    // B must be delivering frames, since that is how the end of the test sees whether A's close
    // removed B's frame callback.
    ASSERT_TRUE(sensor_b->SetAcquisitionStart().Succeeded());
    ASSERT_TRUE(sdktest::eventually([&] { return seam.DeliveredCount() >= 5; }, kDeviceWait))
        << "sensor B delivers nothing";
    // Clears what B's open and start left in both logs, so that any command or unregistration
    // found from here on was caused by the accesses through A.
    emulator_b->clearCommands();
    seam.ClearCalls();

    // Through A's remote port: the answers of a sensor that is not connected, and no SDK call.
    const std::string serial_b = emulator_b->featureValue("DeviceSerialNumber").value_or("");
    const std::string exposure_b = emulator_b->featureValue("ExposureTime").value_or("");
    // Each access goes through A's remote port, with the error text it must leave. Two reads and a
    // write are covered, because a write that slipped through would change B while a read would
    // return B's data.
    struct Case {
        const char* what;
        std::function<GC_ERROR()> access;
        const char* text;
    };
    char serial[64] = {};
    const Case cases[] = {
        {"DeviceSerialNumber read",
         [&] {
             size_t size = sizeof serial;
             return remote_a->ReadPort(kSerialNumberRegister, serial, &size);
         },
         "Command GetDeviceSerialNumber failed with code -2 (NOT_CONNECTED)"},
        {"ExposureTime write", [&] { return WriteU32(*remote_a, kExposureTimeRegister, 777); },
         "Command SetExposureTime=777 failed with code -2 (NOT_CONNECTED)"},
        {"ExposureTime read",
         [&] {
             uint32_t value = 0;
             size_t size = sizeof value;
             return remote_a->ReadPort(kExposureTimeRegister, &value, &size);
         },
         "Command GetExposureTime failed with code -2 (NOT_CONNECTED)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.access(), GC_ERR_NOT_AVAILABLE);
        EXPECT_EQ(LastError().text, c.text);
    }
    // The buffer began as zeros; if it held B's serial number, the read would have been answered
    // by the wrong sensor.
    EXPECT_NE(std::string(serial), serial_b);
    // (B's monitor polls and B's full frame queue gives frames back meanwhile: those calls carry no
    // command.)
    for (const std::string& call : seam.Calls())
        EXPECT_TRUE(call.rfind("WriteData", 0) != 0 && call.rfind("ReadData", 0) != 0) << call;
    // The streamed front() is evaluated only when the check fails, which means that the list has
    // an entry, so an empty list is not accessed.
    EXPECT_TRUE(emulator_b->commands().empty()) << emulator_b->commands().front();
    EXPECT_EQ(emulator_b->featureValue("ExposureTime").value_or(""), exposure_b);

    // Closing A unregisters nothing: B keeps delivering.
    remote_a = SmartPointer<GenTLRemoteDevice>();
    Close(hdev_a);
    EXPECT_EQ(seam.Count("UnregisterFrameCallback"), 0u);
    // A's own Disconnect came with its loss, before the log was cleared, so zero is the right
    // count here and a 1 would mean B's connection was ended.
    EXPECT_EQ(seam.Count("Disconnect"), 0u);
    // Five further frames after A's close are required; frames that arrived earlier are already
    // contained in this starting value.
    const size_t delivered = seam.DeliveredCount();
    EXPECT_TRUE(sdktest::eventually([&] { return seam.DeliveredCount() >= delivered + 5; }, kDeviceWait))
        << "sensor B stopped delivering when A closed";
    Close(hdev_b);
    // These single calls come from B's close and show that the counters above would have caught
    // such calls.
    EXPECT_EQ(seam.Count("UnregisterFrameCallback"), 1u);
    EXPECT_EQ(seam.Count("Disconnect"), 1u);
}

TEST_F(ProductLocalDevice, OpenCloseOpenRunsANewMonitor)
{
    auto device = MakeDevice(SensorTag());
    void* hdev = nullptr;
    ASSERT_EQ(Open(device, hdev), GC_ERR_SUCCESS);
    ASSERT_TRUE(device->HasMonitor());
    Close(hdev);
    EXPECT_FALSE(device->HasMonitor());
    EXPECT_EQ(seam.Count("Disconnect"), 1u);
    // Waits until the emulator has seen the first connection end, so the control client awaited
    // after the second open cannot be the old one.
    ASSERT_TRUE(sdktest::eventually([&] { return !emulator->controlClientConnected(); }, kDeviceWait));

    // Without this, the first monitor's polls would satisfy the wait for GetSensorStatus below,
    // and the Connect count would be 2.
    seam.ClearCalls();
    ASSERT_EQ(Open(device, hdev), GC_ERR_SUCCESS);
    EXPECT_EQ(seam.Count("Connect"), 1u);
    EXPECT_TRUE(device->HasMonitor());
    auto module_event = RegisterEvent(device, hdev, EVENT_MODULE);
    ASSERT_TRUE(module_event);
    ASSERT_TRUE(seam.WaitForCall("GetSensorStatus", kDeviceWait)) << "the second monitor never polled";
    // There must be a client on the emulator's side before its connection can be dropped.
    ASSERT_TRUE(emulator->waitForControlClient(kDeviceWait));
    emulator->dropControlConnection();
    EXPECT_EQ(NextEvent(*module_event, kEventWaitMs), kDeviceLostPacket);
    ASSERT_TRUE(LossHandled(*device));
    EXPECT_TRUE(NextEvent(*module_event, 0).empty());
}

// ---------------------------------------------------------------------------------------------------
// Sharing the connection with probe tags

TEST_F(ProductLocalDevice, OpenTakesOverTheProbeConnection)
{
    gentl_test::ScopedLogLevel level(kLogLevelAlways);
    gentl_test::CapturedOutput out;
    auto tag = SensorTag();
    // Builds the state that a probe leaves behind: a tag that holds an established connection.
    tag->probe_handle = SensorConnection::Connect(address, producer_test::kConnectTimeoutMs);
    ASSERT_TRUE(tag->probe_handle);
    // The bare value is kept for comparison, because the open empties the tag's holder.
    SensorHandle_t* const probe = tag->probe_handle.Get();
    // Removes the probe's own Connect from the log, so the zero below speaks of the open alone.
    seam.ClearCalls();

    auto device = MakeDevice(tag);
    void* hdev = nullptr;
    ASSERT_EQ(Open(device, hdev), GC_ERR_SUCCESS);
    EXPECT_EQ(seam.Count("Connect"), 0u);
    EXPECT_FALSE(tag->probe_handle) << "the tag still holds the connection";
    EXPECT_EQ(device->GetSdkHandle(), probe);
    // One holder means that the connection was moved and not shared: had the tag kept its hold,
    // the close below would not be the end of the connection.
    EXPECT_EQ(SensorConnection::Holders(probe), 1u);
    EXPECT_TRUE(
        Contains(LogTexts(out, "Locdev"), "Reusing already-established probe connection: " + address));

    Close(hdev);
    EXPECT_EQ(seam.Count("Disconnect"), 1u);
    EXPECT_EQ(SdkStatus(probe), std::nullopt);
}

TEST_F(ProductLocalDevice, DroppedProbeTagLeavesTheOpenDeviceConnected)
{
    auto device = MakeDevice(SensorTag());
    void* hdev = nullptr;
    ASSERT_EQ(Open(device, hdev), GC_ERR_SUCCESS);
    auto module_event = RegisterEvent(device, hdev, EVENT_MODULE);
    ASSERT_TRUE(module_event);

    // A probe by IP of the open sensor shares its handle; then the probe's tag is dropped.
    SmartPointer<DeviceTagQV> probed;
    // Probing a sensor that is already open must join the existing connection, which the equal
    // handle on the next lines shows.
    ASSERT_EQ(GenTLInterfaceQV::ProbeDeviceByIP(address, probed), GC_ERR_SUCCESS);
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->probe_handle.Get(), device->GetSdkHandle());
    // Gives up the probe's share. The device's own share keeps the connection alive, so the SDK
    // must not see a Disconnect.
    probed.Reset();
    EXPECT_EQ(seam.Count("Disconnect"), 0u);
    EXPECT_EQ(SdkStatus(device->GetSdkHandle()), 1u);
    EXPECT_EQ(WriteU32(*device, kUpdateConnectionStatus, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadU32(*device, kConnectionStatus), 1u);
    EXPECT_TRUE(NextEvent(*module_event, 0).empty());
    EXPECT_TRUE(emulator->controlClientConnected());
}

// ---------------------------------------------------------------------------------------------------
// An open that fails after the connection

SmartPointer<GenTLRemoteDevice> NoRemoteDevice(const SmartPointer<DeviceTagQV>&,
                                               const SmartPointer<SensorInterface>&)
{
    // A null result makes the open fail at the step that creates the remote device, when the
    // connection already exists.
    return SmartPointer<GenTLRemoteDevice>();
}

// Two failures at different points behind a successful Connect. Both must return the same code and
// undo the connection, leaving the device as if it had not been opened.
TEST_F(ProductLocalDevice, OpenFailingAfterTheConnectionLeavesNothingBehind)
{
    const DeviceParts without_remote = {&NoRemoteDevice, nullptr};
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"no remote device", [&] { InstallDeviceParts(&without_remote); }},
        {"sensor interface out of memory", [&] { seam.ThrowAfterRegistering(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counts below are per case, so the log starts empty for each one.
        seam.ClearCalls();
        c.arrange();
        auto device = MakeDevice(SensorTag());
        void* hdev = nullptr;
        EXPECT_EQ(Open(device, hdev), GC_ERR_OUT_OF_MEMORY);
        EXPECT_FALSE(device->IsOpen());
        EXPECT_FALSE(device->HasMonitor());
        EXPECT_FALSE(device->GetSensorInterface());
        EXPECT_EQ(device->GetSdkHandle(), nullptr);
        EXPECT_EQ(seam.Count("Connect"), 1u);
        EXPECT_EQ(seam.Count("Disconnect"), 1u);
        // Also keeps the cases apart: the next one connects to the same emulator after this client
        // has gone.
        EXPECT_TRUE(sdktest::eventually([&] { return !emulator->controlClientConnected(); }, kDeviceWait));
        // Puts the standard parts back before the next case and before without_remote, whose
        // address was installed, goes out of scope. The checks in the loop do not return early, so
        // this line is reached after a failed check too.
        InstallDeviceParts(nullptr);
    }
}

// A call racing the close (DevGetPort making the remote device) may hold the sensor interface past the
// device's end.  The frame callback is unregistered at the close, while the connection is still held:
// later, the SDK no longer knows the handle, the unregistration would miss, and the SDK's stream thread
// would call back into the freed interface.
TEST_F(ProductLocalDevice, FramesStopAtTheCloseWhoeverStillHoldsTheSensorInterface)
{
    auto device = MakeDevice(SensorTag());
    void* hdev = nullptr;
    ASSERT_EQ(Open(device, hdev), GC_ERR_SUCCESS);
    // Stands for the racing call: this reference keeps the sensor interface alive beyond the
    // device's close.
    SmartPointer<SensorInterface> held = device->GetSensorInterface();
    ASSERT_TRUE(held);
    seam.ClearCalls();
    Close(hdev);
    std::vector<std::string> calls = seam.Calls();
    // Positions in the log show the order of the calls, which counts alone would not. Both must be
    // found before their positions are compared.
    const auto unregistered = std::find(calls.begin(), calls.end(), "UnregisterFrameCallback");
    const auto disconnected = std::find(calls.begin(), calls.end(), "Disconnect");
    ASSERT_NE(unregistered, calls.end());
    ASSERT_NE(disconnected, calls.end());
    EXPECT_LT(unregistered - calls.begin(), disconnected - calls.begin());
    // Its end later does not unregister again (the handle may belong to a new connection by then).
    held.Reset();
    EXPECT_EQ(seam.Count("UnregisterFrameCallback"), 1u);
}

// ---------------------------------------------------------------------------------------------------
// Remote-device events

TEST_F(ProductLocalDevice, RemoteDeviceEventPacketsUpTo136Bytes)
{
    gentl_test::ScopedLogLevel level(kLogLevelError);
    gentl_test::CapturedOutput out;
    auto device = MakeDevice(SensorTag());
    void* hdev = nullptr;
    ASSERT_EQ(Open(device, hdev), GC_ERR_SUCCESS);
    // Kept for the whole test so that the event sink can be watched before, during and after the
    // registration.
    const auto shared = device->GetSensorInterface();
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->GetEventSink().callback, nullptr);

    auto remote_event = RegisterEvent(device, hdev, EVENT_REMOTE_DEVICE);
    ASSERT_TRUE(remote_event);
    // The test calls this pair itself in place of the SDK's event delivery, which gives it full
    // control over the length of the text.
    const Quorvel::EventSink sink = shared->GetEventSink();
    ASSERT_EQ(sink.callback, &GenTLLocalDeviceQV::DeviceEventCallback);
    EXPECT_EQ(sink.owner, device.Get());

    // The ends of the accepted range and one value near the lower end. A packet is a 12-byte head
    // plus the text, so 124 characters give 12 + 124 = 136 bytes.
    for (size_t length : {size_t{0}, size_t{1}, size_t{124}}) {
        const std::string text(length, 'e');
        sink.callback(text, sink.owner);
        const std::vector<uint8_t> packet = NextEvent(*remote_event, kEventWaitMs);
        // Has to stop the test on a mismatch, because the lines below read the first 12 bytes
        // without checking again.
        ASSERT_EQ(packet.size(), 12 + length) << length;
        // The head is the 4-byte tag, the id 0x0000F001 and the text length, the numbers being
        // little-endian 32-bit values. For 124 characters the length bytes are 7C 00 00 00.
        const std::vector<uint8_t> head = {
            0x61, 0x71, 0x6F, 0x7A, 0x01, 0xF0, 0x00, 0x00, static_cast<uint8_t>(length), 0, 0, 0};
        EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + 12), head);
        EXPECT_EQ(std::string(packet.begin() + 12, packet.end()), text);
    }
    // 137 bytes are more than the event takes: dropped with the framework's log line.
    sink.callback(std::string(125, 'e'), sink.owner);
    EXPECT_TRUE(NextEvent(*remote_event, 0).empty());
    bool rejected = false;
    // Searches for a part of the line, since the framework's line may carry more text around it.
    for (const std::string& line : out.Lines())
        rejected = rejected || line.find("Rejected invalid device event packet") != std::string::npos;
    EXPECT_TRUE(rejected);
    // A null device is ignored.
    GenTLLocalDeviceQV::DeviceEventCallback("x", nullptr);

    // Unregistering takes the callback out of the sensor interface.
    EXPECT_EQ(device->UnregisterEvent(EVENT_REMOTE_DEVICE, remote_event), GC_ERR_SUCCESS);
    // With the callback gone, the sensor interface no longer refers to the device through its
    // sink.
    EXPECT_EQ(shared->GetEventSink().callback, nullptr);
}

// ---------------------------------------------------------------------------------------------------
// Force values and the forced network configuration

TEST_F(ProductLocalDevice, ForceValuesFollowTheTag)
{
    auto tag = SensorTag();
    tag->ip_address = "192.168.0.1";
    tag->subnet_mask = "255.255.255.0";
    tag->gateway = "not an address";
    auto device = MakeDevice(tag);
    EXPECT_EQ(device->GetForceIPAddress(), 0xC0A80001u);
    EXPECT_EQ(device->GetForceSubnetMask(), 0xFFFFFF00u);
    EXPECT_EQ(device->GetForceGateway(), 0u);

    // Small values that cannot come from the tag, so the later checks show that the update
    // replaced them.
    device->SetForceIPAddress(1);
    device->SetForceSubnetMask(2);
    device->SetForceGateway(3);
    EXPECT_EQ(device->GetForceIPAddress(), 1u);

    // A rediscovery brings the tag's addresses back as the force values.
    SmartPointer<DeviceTagQV> newer(new DeviceTagQV(*tag));
    newer->ip_address = "10.1.2.3";
    newer->gateway = "10.1.2.254";
    device->UpdateTag(newer);
    EXPECT_EQ(device->GetForceIPAddress(), 0x0A010203u);
    EXPECT_EQ(device->GetForceSubnetMask(), 0xFFFFFF00u);
    EXPECT_EQ(device->GetForceGateway(), 0x0A0102FEu);
    EXPECT_EQ(device->GetIPAddress(), "10.1.2.3");
}

// Runs the forced configuration against a discovery responder on the loopback interface, with a
// second emulator that answers at the address the sensor is moved to. The credentials variable,
// the discovery network and the probe port are settings outside the fixture object, so TearDown
// has to put them back.
class ForcedConfiguration : public ProductLocalDevice {
protected:
    // Given to the product through the environment and required by the responder, so the two must
    // agree for a configuration to be accepted.
    static constexpr const char* kCredential = "QkJCQkJCQkJCQkJCQkJCQg==";

    void SetUp() override
    {
        ProductLocalDevice::SetUp();
        setenv(kSetupCredentialsVariable, kCredential, 1);
        emu::DiscoveryResponderConfig config;
        config.bindAddress = "127.0.0.1";
        // Port 0 lets the system choose a free port; the chosen one is read from the responder
        // after its start.
        config.port = 0;
        // The serial number matches the tag from SensorTag, which is how a setup request finds its
        // sensor. One test changes the tag's number to get no answer.
        config.identity.articleNumber = "QV-3D-1200-01";
        config.identity.serialNumber = "22110042";
        config.identity.ip = address;
        config.identity.userDefinedName = "emulated sensor";
        config.requiredCredential = kCredential;
        responder = std::make_unique<emu::DiscoveryResponder>(config);
        ASSERT_TRUE(responder->start());
        platform::AdapterAddress local;
        local.interfaceName = "test1";
        local.interfaceIndex = 1;
        local.address = 0x7F000001;
        local.mask = 0xFF000000;
        local.up = true;
        DiscoveryNetwork network;
        network.adapters =
            std::make_shared<platform::FixedAdapterSource>(std::vector<platform::AdapterAddress>{local});
        // Sends the requests to the address and port where the responder listens.
        network.target = 0x7F000001;
        network.port = responder->port();
        network.collectMs = 600;
        setDiscoveryNetwork(network);

        // Where the sensor is moved to: an address whose probe listener answers.
        new_address = emu::uniqueLoopbackAddress();
        emu::EmulatorConfig moved;
        moved.address = new_address;
        moved.probePort = kProbePort;
        listener = std::make_unique<emu::SensorEmulator>(moved);
        listener->start();
        ASSERT_TRUE(listener->probeListening());
        // The product's reachability probe now tries the port on which the listener answers, so an
        // address counts as reachable because of this emulator.
        Quorvel::SetReachabilityProbePort(kProbePort);
    }
    void TearDown() override
    {
        Quorvel::SetReachabilityProbePort(Quorvel::kDefaultReachabilityProbePort);
        listener->stop();
        responder->stop();
        // An empty adapter list is left behind, so a later discovery in this process does not go
        // out through the host's own interfaces.
        DiscoveryNetwork none;
        none.adapters =
            std::make_shared<platform::FixedAdapterSource>(std::vector<platform::AdapterAddress>{});
        setDiscoveryNetwork(none);
        unsetenv(kSetupCredentialsVariable);
        ProductLocalDevice::TearDown();
    }

    // Used for the listener and for the product's probe; the two must be the same port.
    static constexpr uint16_t kProbePort = 18090;
    std::unique_ptr<emu::DiscoveryResponder> responder;
    std::unique_ptr<emu::SensorEmulator> listener;
    std::string new_address;
};

// The setup request carries the name along with the addresses, so without a known name the
// sensor's own one would be lost. The refusal must come before the SDK call, which both the seam
// and the responder confirm.
TEST_F(ForcedConfiguration, SensorWithoutKnownNameIsRefusedWithoutACall)
{
    gentl_test::ScopedLogLevel level(kLogLevelAlways);
    gentl_test::CapturedOutput out;
    for (const char* name : {"", "unknown"}) {
        SCOPED_TRACE(std::string("name '") + name + "'");
        auto tag = SensorTag();
        tag->user_defined_name = name;
        auto device = MakeDevice(tag);
        device->SetForceIPAddress(Quorvel::IpStringToInt(new_address));
        EXPECT_EQ(device->ApplyForcedNetworkConfig(), -1);
        EXPECT_EQ(tag->ip_address, address);
    }
    EXPECT_EQ(seam.Count("SetupDeviceNetwork"), 0u);
    EXPECT_TRUE(responder->requests().empty());
    EXPECT_TRUE(Contains(LogTexts(out, "Locdev"),
                         address +
                             ": refusing to apply forced network config - the device's user-defined name is "
                             "unknown and would be overwritten with the placeholder \"unknown\""));
}

TEST_F(ForcedConfiguration, AcceptedConfigurationMovesTheTagAndProbesAgain)
{
    // The most detailed level used in these tests, so that the search for the credential at the
    // end covers the trace lines too.
    gentl_test::ScopedLogLevel level(kLogLevelTrace);
    gentl_test::CapturedOutput out;
    LogCapture sdk_log("forced");
    auto tag = SensorTag();
    // Starts as false, so the true found later can only come from a probe made after the move.
    tag->reachable = false;
    auto device = MakeDevice(tag);
    device->SetForceIPAddress(Quorvel::IpStringToInt(new_address));
    device->SetForceSubnetMask(0xFFFF0000);
    device->SetForceGateway(0x7F0000FE);
    EXPECT_EQ(device->ApplyForcedNetworkConfig(), 0);
    EXPECT_EQ(seam.Count("SetupDeviceNetwork"), 1u);
    // The tag is changed in place through the shared pointer, so other holders of the tag see the
    // new address as well.
    EXPECT_EQ(tag->ip_address, new_address);
    EXPECT_EQ(tag->subnet_mask, "255.255.0.0");
    EXPECT_EQ(tag->gateway, "127.0.0.254");
    EXPECT_TRUE(tag->reachable) << "the new address was not probed";
    EXPECT_EQ(tag->user_defined_name, "emulated sensor");
    // The responder took the new address over and kept its name, so the request carried the name
    // unchanged.
    EXPECT_EQ(responder->identity().ip, new_address);
    EXPECT_EQ(responder->identity().userDefinedName, "emulated sensor");
    // Waits because the emulator may count the connection a little later than the product sees it
    // succeed.
    EXPECT_TRUE(sdktest::eventually([&] { return listener->probeConnections() >= 1; }, kDeviceWait));

    // Neither log shows the credential.
    for (const std::string& line : out.Lines())
        EXPECT_EQ(line.find(kCredential), std::string::npos) << line;
    EXPECT_FALSE(sdk_log.Contains(kCredential));
}

TEST_F(ForcedConfiguration, RefusalsKeepTheTagAndTheirCodes)
{
    // Each status is a JSON string with its own quotes, handed to the responder as it stands. The
    // sensor's answer must come back as a distinct code and not as one general failure.
    const struct {
        const char* status;
        int32_t code;
    } cases[] = {{"\"BUSY\"", -108},
                 {"\"ERROR\"", -4},
                 {"\"NOT_AUTHORIZED\"", -203},
                 {"\"INVALID_NETWORK_CONFIG\"", -102}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        responder->setSetupStatus(c.status);
        auto tag = SensorTag();
        auto device = MakeDevice(tag);
        device->SetForceIPAddress(Quorvel::IpStringToInt(new_address));
        EXPECT_EQ(device->ApplyForcedNetworkConfig(), c.code);
        EXPECT_EQ(tag->ip_address, address);
        EXPECT_EQ(tag->gateway, "127.0.0.254");
        // The failed call leaves the force address set, while the tag keeps the old one.
        EXPECT_EQ(device->GetForceIPAddress(), Quorvel::IpStringToInt(new_address))
            << "the caller resets them";
    }
    // Another sensor's serial number: nobody answers.
    auto tag = SensorTag();
    tag->serial_number = "99999999";
    auto device = MakeDevice(tag);
    // The responder still has the last refused status set, which would give -102. Getting -201
    // shows that it did not answer at all for a foreign serial number.
    EXPECT_EQ(device->ApplyForcedNetworkConfig(), -201);
    EXPECT_EQ(tag->ip_address, address);
}

} // namespace
