// ctest-labels: tsan
// The interface module's device part: the device list and its queries, opening devices by id and by key
// (listed, unpublished, probed, found again by a discovery, refused), the failures of the discovery engine
// and of the probe passed on unchanged, the registers 2001-2024 (identity, document, selector clamping,
// the selected device's answers, update-list time-outs), the close releasing the list, and device-list
// updates racing register reads and device opens.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "tests/gentl_product/TestLibrary.h"
#include "tests/gentl_product/TestLocalDevice.h"
#include "tests/gentl_product/TestSystem.h"
#include "tests/gentl_product/TestTags.h"
#include "vezer_izov/modules/GenTLInterface.h"
#include "vezer_izov/modules/GenTLLibrary.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLRegisterMap.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace {

using namespace GenTLCore;
using gentl_test::TestDeviceTag;
using gentl_test::TestInterface;
using gentl_test::TestInterfaceTag;
using gentl_test::TestLocalDevice;
using DevicePtr = SmartPointer<GenTLLocalDevice>;

// Register addresses of the interface.
constexpr uint64_t kInterfaceID = 0x0;
constexpr uint64_t kDisplayName = 0x80;
// Reads 0 when the branding's type is exactly "Custom" and 1 otherwise.
constexpr uint64_t kTLVersionsAvailable = 0x100;
constexpr uint64_t kTLVersionMajor = 0x104;
constexpr uint64_t kTLVersionMinor = 0x108;
// Writing 1 here runs a discovery and publishes its result; the time-out comes from
// kDeviceUpdateTimeout.
constexpr uint64_t kDeviceUpdateList = 0x10000000;
constexpr uint64_t kNrDevices = 0x10000004;
// Index, among the published devices, of the one that the device registers describe. A value past
// the last device is clamped.
constexpr uint64_t kDeviceSelector = 0x10000008;
constexpr uint64_t kDeviceAccessStatus = 0x1000000C;
constexpr uint64_t kDeviceID = 0x10000010;
constexpr uint64_t kDeviceVendorName = 0x10000090;
constexpr uint64_t kDeviceModelName = 0x100000D0;
constexpr uint64_t kDeviceSerialNumber = 0x10000110;
constexpr uint64_t kDeviceUserID = 0x10000150;
constexpr uint64_t kDeviceUserIDAvail = 0x10000190;
constexpr uint64_t kDeviceTLVersionMajor = 0x10000194;
constexpr uint64_t kDeviceTLVersionMinor = 0x10000198;
// Holds what was written, while the discovery reads 0 as its default of 500 and 0xFFFFFFFF as no
// limit.
constexpr uint64_t kDeviceUpdateTimeout = 0x1000019C;
constexpr uint64_t kMagicReadZero = 0x0F000000;

using gentl_test::LastError;

// A device tag; with an address, the tag answers the key "ip" with it.
SmartPointer<TestDeviceTag> DevTag(const std::string& id, const std::string& ip = std::string())
{
    SmartPointer<TestDeviceTag> tag(new TestDeviceTag(id));
    if (!ip.empty()) {
        tag->address = ip;
        tag->keys["ip"] = ip;
    }
    return tag;
}

// The id that a device gets under the test branding, for example "TST_DEV_dev1" for the tag
// "dev1".
std::string DevID(const std::string& tag_id)
{
    return "TST_DEV_" + tag_id;
}

// Reads and writes of an interface's registers through its port.
struct PortAccess {
    // Only a reference: the interface has to outlive this helper.
    GenTLInterface& itf;

    uint32_t ReadU32(uint64_t address)
    {
        // Starts with a value that no test expects, so a read that reports success but writes
        // nothing is noticed.
        uint32_t value = 0xDEADBEEF;
        size_t size = sizeof value;
        EXPECT_EQ(itf.ReadPort(address, &value, &size), GC_ERR_SUCCESS) << std::hex << address;
        return value;
    }
    // Hands back the code instead of checking it, because some tests write to registers that must
    // refuse.
    GC_ERROR WriteU32(uint64_t address, uint32_t value)
    {
        size_t size = sizeof value;
        return itf.WritePort(address, &value, &size);
    }
    std::string ReadText(uint64_t address, size_t length)
    {
        // One byte longer than the read. That last byte is set to zero afterwards, so a register
        // filled to its full length still ends as a string, and a shorter text ends at its own
        // zero.
        std::vector<char> buffer(length + 1, 'x');
        size_t size = length;
        EXPECT_EQ(itf.ReadPort(address, buffer.data(), &size), GC_ERR_SUCCESS) << std::hex << address;
        buffer[length] = 0;
        return buffer.data();
    }
};

// Gives each test an open interface named "eth0" under the test branding, with no devices yet.
// Tests script what the engine reports, publish it, and open devices through helpers that imitate
// the order in which the pool works.
class InterfaceModule : public testing::Test {
protected:
    InterfaceModule()
        : branding_(new gentl_test::TestBranding()),
          itf_(new TestInterface(SmartPointer<InterfaceTag>(new TestInterfaceTag("eth0")))), port_{*itf_}
    {
        itf_->FinishConstruction();
        // The handle rules apply here as well: it must be finished before it can be opened.
        EXPECT_EQ(itf_->Open(), GC_ERR_SUCCESS);
    }
    ~InterfaceModule() override
    {
        // As the pool closes an interface: its open devices first.
        for (const DevicePtr& dev : opened_)
            CloseDevice(dev);
        // Comes after the devices, which belong to this interface and must not be left open when
        // it closes.
        itf_->Close();
    }

    // Publishes devices found by the engine, in this order.
    void Publish(const std::vector<SmartPointer<TestDeviceTag>>& tags)
    {
        // Only sets what the next discovery will find; the update below is what brings it into the
        // published list.
        itf_->ScriptDevices(TestInterface::DeviceTagList(tags.begin(), tags.end()));
        bool changed = false;
        ASSERT_EQ(itf_->UpdatePublishedDeviceList(&changed, 100), GC_ERR_SUCCESS);
    }
    void Publish(const std::vector<std::string>& ids)
    {
        std::vector<SmartPointer<TestDeviceTag>> tags;
        for (const std::string& id : ids)
            tags.push_back(DevTag(id));
        // Builds plain tags without an address and hands them to the other overload, so both ways
        // publish alike.
        Publish(tags);
    }
    // DevOpen, then the open the pool would run.
    DevicePtr OpenDevice(const char* id, DEVICE_ACCESS_FLAGS flags = DEVICE_ACCESS_CONTROL)
    {
        DevicePtr dev;
        EXPECT_EQ(itf_->DevOpen(id, flags, dev), GC_ERR_SUCCESS) << id;
        // After a failed DevOpen there is nothing to open or to remember, and the caller gets an
        // empty pointer to check.
        if (!dev)
            return dev;
        EXPECT_EQ(dev->Open(), GC_ERR_SUCCESS) << id;
        // Remembered so that the fixture can close the device even when a test stops early.
        opened_.push_back(dev);
        return dev;
    }
    // As the pool closes a device: its remote port first.
    static void CloseDevice(const DevicePtr& dev)
    {
        // Makes a second close harmless, so a test may close a device itself and still leave it in
        // the fixture's list.
        if (!dev->IsOpen())
            return;
        // Valid because the test interface creates its devices as TestLocalDevice. The cast is
        // needed to reach the remote port that the device opened last.
        auto* test_device = static_cast<TestLocalDevice*>(dev.Get());
        if (test_device->last_remote && test_device->last_remote->IsOpen())
            test_device->last_remote->Close();
        dev->Close();
    }
    // The device DevOpen hands out, without opening it.
    DevicePtr Listed(const char* id)
    {
        DevicePtr dev;
        EXPECT_EQ(itf_->DevOpen(id, DEVICE_ACCESS_CONTROL, dev), GC_ERR_SUCCESS) << id;
        return dev;
    }
    uint32_t NumDevices()
    {
        // A wrong number on purpose, so a call that leaves the output alone cannot look like an
        // empty list.
        uint32_t count = 99;
        EXPECT_EQ(itf_->GetNumDevices(&count), GC_ERR_SUCCESS);
        return count;
    }
    std::string DeviceIdAt(uint32_t index)
    {
        char buffer[256] = {};
        size_t size = sizeof buffer;
        EXPECT_EQ(itf_->GetDeviceID(index, buffer, &size), GC_ERR_SUCCESS) << index;
        return buffer;
    }
    std::vector<std::string> PublishedIds()
    {
        std::vector<std::string> ids;
        // Read once before the loop, which suits the fixture's tests because no other thread
        // changes the list while they run.
        const uint32_t count = NumDevices();
        for (uint32_t i = 0; i < count; ++i)
            ids.push_back(DeviceIdAt(i));
        return ids;
    }

    // Members are built in this order and destroyed in reverse, so the branding is installed
    // before the interface is created and stays until the interface is gone. The port helper
    // refers to the interface and therefore follows it.
    gentl_test::ScopedBranding branding_;
    SmartPointer<TestInterface> itf_;
    PortAccess port_;
    std::vector<DevicePtr> opened_;
};

// ---------------------------------------------------------------------------------------------------
// Device list

TEST_F(InterfaceModule, DeviceListQueriesSeeOnlyThePublishedDevices)
{
    EXPECT_EQ(NumDevices(), 0u);
    char buffer[128] = {};
    size_t size = sizeof buffer;
    EXPECT_EQ(itf_->GetDeviceID(0, buffer, &size), GC_ERR_INVALID_INDEX);
    EXPECT_EQ(LastError().text, "GetDeviceID: invalid device index, exceeding number of devices");
    EXPECT_EQ(itf_->GetNumDevices(nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "GetNumDevices: invalid num_devices pointer");

    Publish(std::vector<std::string>{"dev1", "dev2", "dev3"});
    EXPECT_EQ(PublishedIds(), std::vector<std::string>({DevID("dev1"), DevID("dev2"), DevID("dev3")}));
    // Set again before each call because the size is also an output.
    size = sizeof buffer;
    // With three devices the last valid index is 2, so 3 is the first to be refused.
    EXPECT_EQ(itf_->GetDeviceID(3, buffer, &size), GC_ERR_INVALID_INDEX);
    size = 0;
    // A null buffer asks for the size alone, which counts the terminating zero.
    EXPECT_EQ(itf_->GetDeviceID(0, nullptr, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, DevID("dev1").size() + 1);

    // Information by id: the device answers.
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    size = sizeof buffer;
    ASSERT_EQ(itf_->GetDeviceInfo(DevID("dev2").c_str(), DEVICE_INFO_SERIAL_NUMBER, &type, buffer, &size),
              GC_ERR_SUCCESS);
    EXPECT_STREQ(buffer, "SN-dev2");
    EXPECT_EQ(type, INFO_DATATYPE_STRING);

    // A device found without publication is listed but not published.
    itf_->ScriptDevices({DevTag("dev1"), DevTag("dev2"), DevTag("dev3"), DevTag("dev4")});
    // The false keeps the result out of the published list, so the count below stays at three
    // although four devices are known.
    ASSERT_EQ(itf_->UpdateDeviceList(false, 100), GC_ERR_SUCCESS);
    EXPECT_EQ(NumDevices(), 3u);
    const struct {
        const char* id;
        GC_ERROR result;
        const char* text;
    } refused[] = {
        {"TST_DEV_dev4", GC_ERR_INVALID_ID, "GetDeviceInfo: invalid device ID, no such device exists"},
        {"TST_DEV_dev", GC_ERR_INVALID_ID, "GetDeviceInfo: invalid device ID, no such device exists"},
        {"#ip#10.0.0.1", GC_ERR_INVALID_ID, "GetDeviceInfo: invalid device ID, no such device exists"},
        {nullptr, GC_ERR_INVALID_PARAMETER, "GetDeviceInfo: invalid device ID pointer"},
    };
    // An unpublished device, a mere beginning of an id and a composite id all get the same answer:
    // information is given by the full id of a published device.
    for (const auto& r : refused) {
        size = sizeof buffer;
        EXPECT_EQ(itf_->GetDeviceInfo(r.id, DEVICE_INFO_ID, &type, buffer, &size), r.result);
        EXPECT_EQ(LastError().text, r.text);
    }

    // The change report: the same devices again change nothing; the fourth published changes the list.
    bool changed = true;
    itf_->ScriptDevices({DevTag("dev1"), DevTag("dev2"), DevTag("dev3")});
    // The flag went in as true, so false afterwards means that the update wrote it.
    ASSERT_EQ(itf_->UpdatePublishedDeviceList(&changed, 100), GC_ERR_SUCCESS);
    EXPECT_FALSE(changed);
    itf_->ScriptDevices({DevTag("dev1"), DevTag("dev2"), DevTag("dev3"), DevTag("dev4")});
    // The fourth device was already known from the unpublished run, yet it counts as a change
    // because the published list is what is compared.
    ASSERT_EQ(itf_->UpdatePublishedDeviceList(&changed, 100), GC_ERR_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(NumDevices(), 4u);
}

// ---------------------------------------------------------------------------------------------------
// Opening devices

TEST_F(InterfaceModule, OpensListedDevicesWithoutDiscoveryAndHandsOverTheFlags)
{
    Publish({DevTag("dev1", "10.0.0.1"), DevTag("dev2", "10.0.0.2")});
    itf_->ScriptDevices({DevTag("dev1", "10.0.0.1"), DevTag("dev2", "10.0.0.2"), DevTag("dev3", "10.0.0.3")});
    ASSERT_EQ(itf_->UpdateDeviceList(false, 100), GC_ERR_SUCCESS);
    // Taken after the set-up, which ran discoveries of its own, so that later checks can compare
    // against it.
    const int discoveries = itf_->discover_device_calls;

    // Each row names a device in a different way: by a published id, by the id of an unpublished
    // device, and by its address key. Control and exclusive access both end in the read-write
    // status, read-only access in its own.
    const struct {
        const char* id;
        std::string opened;
        DEVICE_ACCESS_FLAGS flags;
        DEVICE_ACCESS_STATUS status;
    } cases[] = {
        {"TST_DEV_dev2", DevID("dev2"), DEVICE_ACCESS_READONLY, DEVICE_ACCESS_STATUS_OPEN_READONLY},
        {"TST_DEV_dev3", DevID("dev3"), DEVICE_ACCESS_CONTROL,
         DEVICE_ACCESS_STATUS_OPEN_READWRITE}, // unpublished
        {"#ip#10.0.0.1", DevID("dev1"), DEVICE_ACCESS_EXCLUSIVE,
         DEVICE_ACCESS_STATUS_OPEN_READWRITE}, // probe key
    };
    for (const auto& c : cases) {
        const DevicePtr dev = OpenDevice(c.id, c.flags);
        ASSERT_TRUE(dev) << c.id;
        EXPECT_EQ(dev->GetID(), c.opened);
        EXPECT_EQ(dev->GetAccessStatus(), c.status) << c.id;
    }
    EXPECT_EQ(itf_->discover_device_calls, discoveries) << "all listed and accessible";
    EXPECT_TRUE(itf_->probes.empty()) << "a listed device is not probed";

    DevicePtr dev;
    EXPECT_EQ(itf_->DevOpen(nullptr, DEVICE_ACCESS_CONTROL, dev), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "DevOpen: invalid device ID pointer");
    // A refused request leaves the output empty.
    EXPECT_FALSE(dev);

    // DevOpen leaves the flags to the device: the product refuses flags it does not support at the open.
    CloseDevice(Listed("TST_DEV_dev3"));
    DevicePtr refused;
    ASSERT_EQ(itf_->DevOpen("TST_DEV_dev3", DEVICE_ACCESS_NONE, refused), GC_ERR_SUCCESS);
    // The same device opened with control access in the loop above, so the flags alone are the
    // reason for the refusal.
    EXPECT_EQ(refused->Open(), GC_ERR_INVALID_PARAMETER);
    EXPECT_FALSE(refused->IsOpen());
}

TEST_F(InterfaceModule, ProbeAddsTheDeviceUnpublishedAndLeavesTheOtherClosedDevicesInaccessible)
{
    Publish({DevTag("dev1", "10.0.0.1"), DevTag("dev2", "10.0.0.2"), DevTag("dev3", "10.0.0.3")});
    // One device is open and two are merely handed out, because a probe treats open and closed
    // devices differently.
    const DevicePtr dev1 = OpenDevice("TST_DEV_dev1");
    const DevicePtr dev2 = Listed("TST_DEV_dev2");
    const DevicePtr dev3 = Listed("TST_DEV_dev3");
    itf_->probe_answers["ip/10.0.0.9"] = DevTag("dev9", "10.0.0.9");
    const int discoveries = itf_->discover_device_calls;

    const DevicePtr dev9 = OpenDevice("#ip#10.0.0.9");
    ASSERT_TRUE(dev9);
    EXPECT_EQ(dev9->GetID(), DevID("dev9"));
    EXPECT_EQ(itf_->probes, std::vector<std::string>({"ip/10.0.0.9"}));
    EXPECT_EQ(itf_->discover_device_calls, discoveries) << "a probe, not a discovery";
    // The device found by the probe can be opened but does not appear among the published ones.
    EXPECT_EQ(PublishedIds(), std::vector<std::string>({DevID("dev1"), DevID("dev2"), DevID("dev3")}));
    EXPECT_TRUE(dev2->IsInaccessible());
    EXPECT_TRUE(dev3->IsInaccessible());
    EXPECT_FALSE(dev1->IsInaccessible()) << "an open device stays usable";
    EXPECT_FALSE(dev9->IsInaccessible());

    // Listed now: by id or by key, no second probe.
    CloseDevice(dev9);
    // The pointers are compared, not just the ids: the list must hand out the existing object and
    // not create a second one.
    EXPECT_EQ(Listed("TST_DEV_dev9").Get(), dev9.Get());
    EXPECT_EQ(Listed("#ip#10.0.0.9").Get(), dev9.Get());
    EXPECT_EQ(itf_->probes.size(), 1u);
    EXPECT_EQ(itf_->discover_device_calls, discoveries);

    // An inaccessible device opened by id: one discovery with the default time-out finds it again.
    itf_->device_timeouts.clear();
    // dev3 is left out on purpose: it stays inaccessible after this discovery, and the last part
    // of the test relies on that.
    itf_->SetSteadyDevices(
        {DevTag("dev1", "10.0.0.1"), DevTag("dev2", "10.0.0.2"), DevTag("dev9", "10.0.0.9")});
    EXPECT_EQ(Listed("TST_DEV_dev2").Get(), dev2.Get());
    EXPECT_FALSE(dev2->IsInaccessible());
    // The discovery restores every device it reports, not just the one that was asked for.
    EXPECT_FALSE(dev9->IsInaccessible());
    // One entry of 500: a single discovery ran, with the default time-out.
    EXPECT_EQ(itf_->device_timeouts, std::vector<uint64_t>({500}));
    EXPECT_EQ(itf_->probes.size(), 1u);

    // A probe that finds nothing: -1007, and every closed device is left inaccessible.
    DevicePtr dev;
    EXPECT_EQ(itf_->DevOpen("#ip#10.0.0.77", DEVICE_ACCESS_CONTROL, dev), GC_ERR_INVALID_ID);
    EXPECT_EQ(LastError().text, "DevOpen: invalid device ID, no such device exists");
    EXPECT_EQ(itf_->probes.back(), "ip/10.0.0.77");
    // Even a probe without a result marks the closed devices, so dev2 and dev9, found again a
    // moment ago, are inaccessible once more.
    EXPECT_TRUE(dev2->IsInaccessible());
    EXPECT_TRUE(dev9->IsInaccessible());
    EXPECT_FALSE(dev1->IsInaccessible());
    EXPECT_FALSE(dev);

    // One the engine no longer reports stays refused after the discovery its open runs.
    const int before = itf_->discover_device_calls;
    // The device is still in the list, hence access denied and not an invalid id. The open tries
    // one discovery before it gives up.
    EXPECT_EQ(itf_->DevOpen("TST_DEV_dev3", DEVICE_ACCESS_CONTROL, dev), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(LastError().text,
              "DevOpen: the requested device exists in the list, but is marked as inaccessible");
    EXPECT_EQ(itf_->discover_device_calls, before + 1);
    EXPECT_FALSE(dev);
}

TEST_F(InterfaceModule, KeysThatAreNotProbeKeysRunTheDiscovery)
{
    // The tag answers two keys, but the branding lists only "sn". "mac" is there to show that a
    // key on the tag alone is not enough.
    SmartPointer<TestDeviceTag> listed = DevTag("dev1");
    listed->keys["sn"] = "S1";
    listed->keys["mac"] = "00:11";
    Publish({listed});
    SmartPointer<TestDeviceTag> dev5 = DevTag("dev5");
    dev5->keys["sn"] = "S5";
    // Stays in force for several discoveries, since more than one open below runs its own.
    itf_->SetSteadyDevices({DevTag("dev1"), dev5});
    const int discoveries = itf_->discover_device_calls;

    // A listed device by a listed key: neither discovery nor probe.
    EXPECT_EQ(Listed("#sn#S1")->GetID(), DevID("dev1"));
    EXPECT_EQ(itf_->discover_device_calls, discoveries);
    // An unlisted one: the discovery (not the probe) finds it.
    EXPECT_EQ(Listed("#sn#S5")->GetID(), DevID("dev5"));
    EXPECT_EQ(itf_->discover_device_calls, discoveries + 1);
    // No device with the value, or a key the branding does not list: one discovery, then -1007.
    for (const char* id : {"#sn#S9", "#mac#00:11"}) {
        DevicePtr dev;
        const int before = itf_->discover_device_calls;
        EXPECT_EQ(itf_->DevOpen(id, DEVICE_ACCESS_CONTROL, dev), GC_ERR_INVALID_ID) << id;
        // The count rises by one although the result is a refusal, so the discovery did run and
        // did not help.
        EXPECT_EQ(itf_->discover_device_calls, before + 1) << id;
        EXPECT_FALSE(dev);
    }
    // Across the whole test no key led to a probe.
    EXPECT_TRUE(itf_->probes.empty());
}

TEST_F(InterfaceModule, FailuresOfTheEngineAndTheProbeArePassedOnUnchanged)
{
    Publish({DevTag("dev1", "10.0.0.1"), DevTag("dev2", "10.0.0.2")});
    // Held closed through all cases to show whether a failed open marks the other devices.
    const DevicePtr dev2 = Listed("TST_DEV_dev2");
    // The engine and the probe would both find dev9, so each refusal below comes from the failure
    // set by its case.
    itf_->SetSteadyDevices(
        {DevTag("dev1", "10.0.0.1"), DevTag("dev2", "10.0.0.2"), DevTag("dev9", "10.0.0.9")});
    itf_->probe_answers["ip/10.0.0.9"] = DevTag("dev9", "10.0.0.9");

    // Each row sets one failure, names the id that leads to it and gives the expected code and
    // text. A null text means that the failing step reports no error text of its own.
    const struct {
        const char* what;
        std::function<void(TestInterface&)> set;
        const char* id;
        GC_ERROR result;
        const char* text;
    } cases[] = {
        {"discovery fails", [](TestInterface& i) { i.discover_devices_result = GC_ERR_IO; }, "TST_DEV_dev9",
         GC_ERR_IO, "DiscoverDevices: refused by the test"},
        {"probe fails", [](TestInterface& i) { i.probe_result = GC_ERR_TIMEOUT; }, "#ip#10.0.0.9",
         GC_ERR_TIMEOUT, "ProbeSpecificDevice: refused by the test"},
        {"no probe in the product", [](TestInterface& i) { i.default_probe = true; }, "#ip#10.0.0.9",
         GC_ERR_ERROR, "Attempt to direct probe a device, but direct probing not fully implemented."},
        {"device not created",
         [](TestInterface& i) { i.create_device_null_at = i.create_device_calls.load() + 1; }, "TST_DEV_dev9",
         GC_ERR_OUT_OF_MEMORY, nullptr},
    };
    for (const auto& c : cases) {
        c.set(*itf_);
        // Puts a known text in place, so the case without its own text can prove that the earlier
        // error was left alone.
        ReportError(GC_ERR_ERROR, "before");
        DevicePtr dev;
        EXPECT_EQ(itf_->DevOpen(c.id, DEVICE_ACCESS_CONTROL, dev), c.result) << c.what;
        EXPECT_EQ(LastError().text, c.text != nullptr ? c.text : "before") << c.what;
        EXPECT_FALSE(dev) << c.what;
        // The list is as it was: nothing added, nothing marked.
        EXPECT_EQ(PublishedIds(), std::vector<std::string>({DevID("dev1"), DevID("dev2")})) << c.what;
        EXPECT_FALSE(dev2->IsInaccessible()) << c.what;
        // Undoes the failure before the next case. The refused creation needs no undoing, because
        // it was tied to the number of a single call.
        itf_->discover_devices_result = GC_ERR_SUCCESS;
        itf_->probe_result = GC_ERR_SUCCESS;
        itf_->default_probe = false;
    }
    // The created-null case kept nothing either: dev9 is made by the next open.
    EXPECT_EQ(Listed("TST_DEV_dev9")->GetID(), DevID("dev9"));

    // IFUpdateDeviceList: the engine's code, the changed flag and the list untouched.
    itf_->discover_devices_result = GC_ERR_NOT_AVAILABLE;
    bool changed = true;
    EXPECT_EQ(itf_->UpdatePublishedDeviceList(&changed, 100), GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(LastError().text, "DiscoverDevices: refused by the test");
    // It went in as true and must come out as true: a failed update does not write the flag.
    EXPECT_TRUE(changed);
    EXPECT_EQ(PublishedIds(), std::vector<std::string>({DevID("dev1"), DevID("dev2")}));
}

// ---------------------------------------------------------------------------------------------------
// Registers

TEST_F(InterfaceModule, IdentityAndDocumentRegisters)
{
    // Set after the interface was opened, so the registers must take the version from the branding
    // later than that.
    branding_.Get().tl_version_major = 2;
    branding_.Get().tl_version_minor = 5;
    EXPECT_EQ(port_.ReadText(kInterfaceID, 128), "TST_ITF_eth0");
    EXPECT_EQ(port_.ReadText(kDisplayName, 128), "Test interface eth0 (TST_ITF_eth0)");
    EXPECT_EQ(port_.ReadU32(kTLVersionMajor), 2u);
    EXPECT_EQ(port_.ReadU32(kTLVersionMinor), 5u);
    EXPECT_EQ(port_.ReadU32(kMagicReadZero), 0u);

    const std::string document = branding_.Get().interface_xml;
    EXPECT_EQ(port_.ReadText(DOCUMENT_REGADDR, document.size()), document);
    // One byte more than the document has. Such a read is refused as a whole and not shortened to
    // what is there.
    std::vector<char> beyond(document.size() + 1);
    size_t size = beyond.size();
    EXPECT_NE(itf_->ReadPort(DOCUMENT_REGADDR, beyond.data(), &size), GC_ERR_SUCCESS);
    char url[256] = {};
    size = sizeof url;
    INFO_DATATYPE type;
    ASSERT_EQ(itf_->GetPortURLInfo(0, URL_INFO_URL, &type, url, &size), GC_ERR_SUCCESS);
    // The URL is built from the same document text, so its size field has to match what the port
    // can deliver.
    EXPECT_EQ(std::string(url), MakeLocalURL("Test_Interface_1_0_0.xml", document));
    uint8_t digest[20] = {};
    size = sizeof digest;
    // A SHA-1 digest has 20 bytes, and it is compared with one computed here over the branding's
    // own text.
    ASSERT_EQ(itf_->GetPortURLInfo(0, URL_INFO_FILE_SHA1_HASH, &type, digest, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(digest, digest + 20), gentl_test::Sha1Of(document));

    // Read-only registers refuse writes before the interface is asked; the module operations answer.
    EXPECT_NE(port_.WriteU32(kTLVersionMajor, 7), GC_ERR_SUCCESS);
    EXPECT_NE(port_.WriteU32(kNrDevices, 7), GC_ERR_SUCCESS);
    for (uint64_t address : {0x0E000000u, 0x0E000004u, 0x0E000008u, 0x0E00000Cu})
        EXPECT_EQ(port_.WriteU32(address, 1), GC_ERR_SUCCESS) << std::hex << address;
}

TEST_F(InterfaceModule, TLVersionsAvailableIsZeroOnlyForTheCustomType)
{
    // The comparison is exact: a different case, a trailing blank or an empty type all count as
    // not custom and read 1.
    const struct {
        const char* tl_type;
        uint32_t available;
    } cases[] = {{"Custom", 0}, {"GEV", 1}, {"custom", 1}, {"Custom ", 1}, {"", 1}};
    for (const auto& c : cases) {
        // Changed between two reads on an open interface, so the register must ask the branding
        // each time.
        branding_.Get().tl_type = c.tl_type;
        EXPECT_EQ(port_.ReadU32(kTLVersionsAvailable), c.available) << '"' << c.tl_type << '"';
    }
}

TEST_F(InterfaceModule, WithoutPublishedDevicesTheSelectedDeviceRegistersReadEmpty)
{
    EXPECT_EQ(port_.ReadU32(kNrDevices), 0u);
    ASSERT_EQ(port_.WriteU32(kDeviceSelector, 3), GC_ERR_SUCCESS);
    // With no device there is no last index to clamp to, so the selector falls to 0.
    EXPECT_EQ(port_.ReadU32(kDeviceSelector), 0u);
    // Text registers answer with an empty text and numeric ones with 0, instead of failing the
    // read.
    for (uint64_t address :
         {kDeviceID, kDeviceVendorName, kDeviceModelName, kDeviceSerialNumber, kDeviceUserID})
        EXPECT_EQ(port_.ReadText(address, 64), "") << std::hex << address;
    for (uint64_t address :
         {kDeviceAccessStatus, kDeviceUserIDAvail, kDeviceTLVersionMajor, kDeviceTLVersionMinor})
        EXPECT_EQ(port_.ReadU32(address), 0u) << std::hex << address;
    EXPECT_EQ(itf_->GetSelectedDevice(), nullptr);

    // An unpublished device is never selected.
    itf_->ScriptDevices({DevTag("dev1")});
    ASSERT_EQ(itf_->UpdateDeviceList(false, 100), GC_ERR_SUCCESS);
    // The device is known to the interface after this run, but the selector looks at the published
    // list only.
    EXPECT_EQ(port_.ReadText(kDeviceID, 128), "");
}

TEST_F(InterfaceModule, SelectorIsClampedAndTheRegistersDescribeTheSelectedDevice)
{
    std::vector<SmartPointer<TestDeviceTag>> tags = {DevTag("dev1"), DevTag("dev2"), DevTag("dev3")};
    // The tags are reached through smart pointers, so they can still be changed here, as long as
    // it happens before they are published.
    tags[1]->supports_user_id = false;
    tags[1]->not_accessible = true;
    tags[2]->vendor = "V3";
    tags[2]->model = "M3";
    tags[2]->tl_version_major = 2;
    tags[2]->tl_version_minor = 4;
    // Set before publishing, because the devices are created then and the name has to be in place
    // when they are made.
    itf_->on_create_device = [](TestLocalDevice& dev) { dev.user_defined_name = "user-" + dev.GetID(); };
    Publish(tags);

    ASSERT_EQ(port_.WriteU32(kDeviceSelector, 9), GC_ERR_SUCCESS);
    // Index 9 is past the end of three devices and becomes 2, the last one.
    EXPECT_EQ(port_.ReadU32(kDeviceSelector), 2u);
    EXPECT_EQ(port_.ReadText(kDeviceID, 128), DevID("dev3"));
    EXPECT_EQ(port_.ReadText(kDeviceVendorName, 64), "V3");
    EXPECT_EQ(port_.ReadText(kDeviceModelName, 64), "M3");
    EXPECT_EQ(port_.ReadText(kDeviceSerialNumber, 64), "SN-dev3");
    EXPECT_EQ(port_.ReadText(kDeviceUserID, 64), "user-TST_DEV_dev3");
    EXPECT_EQ(port_.ReadU32(kDeviceUserIDAvail), 1u);
    EXPECT_EQ(port_.ReadU32(kDeviceTLVersionMajor), 2u);
    EXPECT_EQ(port_.ReadU32(kDeviceTLVersionMinor), 4u);
    // The closed and accessible device reads 1. Further down, the one called not accessible reads
    // 3 and the one opened read-only reads 6.
    EXPECT_EQ(port_.ReadU32(kDeviceAccessStatus), 1u);
    EXPECT_EQ(itf_->GetSelectedDevice()->GetID(), DevID("dev3"));

    // A device whose tag has no user id reads an empty text; one the tag calls not accessible reads 3.
    ASSERT_EQ(port_.WriteU32(kDeviceSelector, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(port_.ReadText(kDeviceID, 128), DevID("dev2"));
    EXPECT_EQ(port_.ReadText(kDeviceUserID, 64), "");
    // The availability register is what tells a device without a user id from one whose user id is
    // merely empty.
    EXPECT_EQ(port_.ReadU32(kDeviceUserIDAvail), 0u);
    EXPECT_EQ(port_.ReadU32(kDeviceAccessStatus), 3u);

    // An open device answers from its open flags.
    OpenDevice("TST_DEV_dev1", DEVICE_ACCESS_READONLY);
    ASSERT_EQ(port_.WriteU32(kDeviceSelector, 0), GC_ERR_SUCCESS);
    // Read-only flags gave this value; the tag alone would have let the device read as accessible.
    EXPECT_EQ(port_.ReadU32(kDeviceAccessStatus), 6u);

    // The clamped value is stored: it survives the list growing again.
    ASSERT_EQ(port_.WriteU32(kDeviceSelector, 9), GC_ERR_SUCCESS);
    EXPECT_EQ(port_.ReadText(kDeviceID, 128), DevID("dev3"));
    Publish(std::vector<std::string>{"dev1", "dev2", "dev3", "dev4"});
    // Had the written 9 been kept, it would now clamp to 3, the index of the new last device.
    // Reading 2 shows that the clamped value replaced it.
    EXPECT_EQ(port_.ReadU32(kDeviceSelector), 2u);
}

TEST_F(InterfaceModule, UpdateListRegisterTakesItsTimeOutAndPublishes)
{
    itf_->SetSteadyDevices({DevTag("dev1")});
    // 0 stands for the default of 500, the largest 32-bit value for no limit, and 250 is passed on
    // as it is.
    const struct {
        uint32_t timeout_register;
        uint64_t timeout;
    } cases[] = {{0, 500}, {0xFFFFFFFF, GENTL_INFINITE}, {250, 250}};
    for (const auto& c : cases) {
        ASSERT_EQ(port_.WriteU32(kDeviceUpdateTimeout, c.timeout_register), GC_ERR_SUCCESS);
        // The register gives back what was written, not the time-out derived from it.
        EXPECT_EQ(port_.ReadU32(kDeviceUpdateTimeout), c.timeout_register);
        // Emptied for each case, so the comparison below also proves that one write runs exactly
        // one discovery.
        itf_->device_timeouts.clear();
        ASSERT_EQ(port_.WriteU32(kDeviceUpdateList, 1), GC_ERR_SUCCESS);
        EXPECT_EQ(itf_->device_timeouts, std::vector<uint64_t>({c.timeout}));
    }
    // The count covers published devices, so the register write publishes what it finds.
    EXPECT_EQ(port_.ReadU32(kNrDevices), 1u);
    // A failing discovery does not fail the write and leaves the list.
    itf_->discover_devices_result = GC_ERR_IO;
    // The write reports success although the engine failed, so a client can notice the failure
    // only by the unchanged list.
    EXPECT_EQ(port_.WriteU32(kDeviceUpdateList, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(port_.ReadU32(kNrDevices), 1u);
}

TEST_F(InterfaceModule, UnknownRegisterIdsAreInternalErrors)
{
    gentl_test::ExpectAssertion("false && \"Unknown interface uint32 register read\"", "ReadUInt32");
    gentl_test::ExpectAssertion("false && \"Unknown interface uint32 register write\"", "WriteUInt32");
    gentl_test::ExpectAssertion("false && \"Unknown interface string register read\"", "ReadString");
    // Counting lets each call return its error code after the assertion.
    gentl_test::ScopedAssertionHandler handler(gentl_test::CountingHandler);
    uint32_t number = 0;
    std::string text;
    // The interface's methods are called directly with register ids, because through the port a
    // refused write would never get this far. 2999 is unknown; 2001 and 2003 belong to the
    // interface but do not fit the kind of access.
    const struct {
        std::function<GC_ERROR()> call;
        const char* message;
    } cases[] = {
        {[&] { return itf_->ReadUInt32(2999, number); },
         "Internal error: cannot identify the interface uint32 register to be read"},
        {[&] { return itf_->WriteUInt32(2001, 1); },
         "Internal error: cannot identify the interface uint32 register to be written"},
        {[&] { return itf_->ReadString(2003, text); },
         "Internal error: cannot identify the interface string register to be read"},
    };
    for (const auto& c : cases) {
        // Compared as a difference, because the counter goes on across the cases.
        const int before = gentl_test::g_assertions_seen;
        EXPECT_EQ(c.call(), GC_ERR_ERROR) << c.message;
        EXPECT_EQ(LastError().text, c.message);
        EXPECT_EQ(gentl_test::g_assertions_seen, before + 1) << c.message;
    }
}

// ---------------------------------------------------------------------------------------------------
// Close

TEST_F(InterfaceModule, CloseReleasesTheDeviceListAndTheNextOpenStartsEmpty)
{
    // Declared before the tags are made, since each tag keeps the address and reports its own
    // destruction there.
    std::atomic<int> destroyed{0};
    Publish({SmartPointer<TestDeviceTag>(new TestDeviceTag("dev1", &destroyed)),
             SmartPointer<TestDeviceTag>(new TestDeviceTag("dev2", &destroyed))});
    // Moves the selector off 0, so that reading 0 after the close shows it was reset.
    ASSERT_EQ(port_.WriteU32(kDeviceSelector, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(destroyed, 0) << "the devices hold their tags";

    ASSERT_EQ(itf_->Close(), GC_ERR_SUCCESS);
    EXPECT_EQ(itf_->closes, 1);
    // The close gave up the last references, so nothing outside the device list was keeping the
    // devices or their tags.
    EXPECT_EQ(destroyed, 2) << "the devices were released with their tags";
    // The port still answers while the interface is closed, now from an empty list.
    EXPECT_EQ(port_.ReadU32(kNrDevices), 0u);
    EXPECT_EQ(port_.ReadU32(kDeviceSelector), 0u);

    ASSERT_EQ(itf_->Open(), GC_ERR_SUCCESS);
    // Counts the open made by the fixture as well.
    EXPECT_EQ(itf_->opens, 2);
    EXPECT_EQ(NumDevices(), 0u);
}

// ---------------------------------------------------------------------------------------------------
// Threads

// IFUpdateDeviceList on one thread, register reads and writes on another and IFOpenDevice with the pool's
// open and close on a third, a bounded number of rounds each.  The engine alternates between two lists
// (dev2 comes and goes); dev2 is also opened by its probe key, so probes mark the other closed devices
// inaccessible and later opens find them again.
TEST(InterfaceThreads, DeviceListUpdatesRaceRegisterReadsAndDeviceOpens)
{
    gentl_test::ScopedBranding branding(new gentl_test::TestBranding());
    gentl_test::TestLibrary library;
    ASSERT_EQ(library.InitLib(), GC_ERR_SUCCESS);
    SmartPointer<GenTLSystem> system;
    ASSERT_EQ(library.SysOpen(system), GC_ERR_SUCCESS);
    // Handles are registered from the top down: each registration names its parent, so the system
    // comes before the interface and the interface before its devices.
    void* hsys = nullptr;
    ASSERT_EQ(library.Register(system, GENTL_INVALID_HANDLE, &hsys), GC_ERR_SUCCESS);
    library.System()->SetSteady({SmartPointer<InterfaceTag>(new TestInterfaceTag("eth0"))});
    SmartPointer<GenTLInterface> itf_base;
    ASSERT_EQ(system->ItfOpen("TST_ITF_eth0", itf_base), GC_ERR_SUCCESS);
    void* hitf = nullptr;
    ASSERT_EQ(library.Register(itf_base, hsys, &hitf), GC_ERR_SUCCESS);
    // Needed to script the engine. It holds because the test system creates its interfaces as
    // TestInterface.
    auto& itf = static_cast<TestInterface&>(*itf_base);

    // Builds new tags on each call, so no round changes or shares the tag objects of an earlier
    // one.
    auto all = [] {
        return TestInterface::DeviceTagList{DevTag("dev1"), DevTag("dev2", "10.0.0.2"), DevTag("dev3")};
    };
    auto without_dev2 = [] { return TestInterface::DeviceTagList{DevTag("dev1"), DevTag("dev3")}; };
    // This is what the engine reports when no scripted list applies, so opening dev2 by its key
    // depends on the probe or on what the updater found.
    itf.SetSteadyDevices(without_dev2());
    itf.probe_answers["ip/10.0.0.2"] = DevTag("dev2", "10.0.0.2");
    // The empty text is included because the reader may look before the first list has been
    // published.
    const std::set<std::string> known = {"", DevID("dev1"), DevID("dev2"), DevID("dev3")};

    constexpr int kRounds = 150;
    // Holds all three threads until the last is ready, so that their rounds overlap and one does
    // not finish before another starts.
    std::latch start(3);
    // Failures are counted in the threads and judged after the joins.
    std::atomic<int> update_failures{0};
    std::atomic<int> open_failures{0};
    std::atomic<int> read_failures{0};

    std::thread updater([&] {
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
            // Scripting and updating are two separate steps, and a discovery run by another thread
            // may fall between them. The update still has to succeed, so only its result is
            // checked, not which list it found.
            itf.ScriptDevices(round % 2 == 0 ? all() : without_dev2());
            bool changed = false;
            if (itf.UpdatePublishedDeviceList(&changed, 100) != GC_ERR_SUCCESS)
                update_failures.fetch_add(1);
        }
    });
    std::thread reader([&] {
        PortAccess port{itf};
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
            // Runs through 0 to 3. Three devices at most are published, so 3 always has to be
            // clamped.
            uint32_t value = static_cast<uint32_t>(round % 4);
            size_t size = sizeof value;
            bool ok = itf.WritePort(kDeviceSelector, &value, &size) == GC_ERR_SUCCESS;
            // Every tenth round the reader starts a publishing run as well, in competition with
            // the updater thread.
            if (round % 10 == 0)
                ok = ok && port.WriteU32(kDeviceUpdateList, 1) == GC_ERR_SUCCESS;
            // Each value is judged alone against everything it may be at any time. Two reads may
            // see different lists, so they are not compared with each other.
            ok = ok && port.ReadU32(kNrDevices) <= 3;
            ok = ok && port.ReadU32(kDeviceSelector) <= 2;
            ok = ok && known.count(port.ReadText(kDeviceID, 128)) == 1;
            // Read even when an earlier check failed; an empty text is allowed because there may
            // be no published device at that moment.
            const std::string vendor = port.ReadText(kDeviceVendorName, 64);
            ok = ok && (vendor.empty() || vendor == "TestVendor");
            const uint32_t status = port.ReadU32(kDeviceAccessStatus);
            // 0 without a device, 1 for a closed one and 5 for one that the opener thread holds
            // open at this moment.
            ok = ok && (status == 0 || status == 1 || status == 5);
            if (!ok)
                read_failures.fetch_add(1);
        }
    });
    std::thread opener([&] {
        const char* ids[] = {"TST_DEV_dev1", "#ip#10.0.0.2", "TST_DEV_dev3"};
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
            // As IFOpenDevice does: the library's and the interface's locks through the open.
            DevicePtr dev;
            void* hdev = nullptr;
            // The library's lock is taken before the interface's and released after it. Keeping
            // one order everywhere is what prevents two threads from waiting for each other.
            library.Lock();
            itf.Lock();
            // The second id is a key, so it may lead to a probe that marks closed devices
            // inaccessible; the plain ids in the next rounds must then find theirs again.
            GC_ERROR result = itf.DevOpen(ids[round % 3], DEVICE_ACCESS_CONTROL, dev);
            if (result == GC_ERR_SUCCESS)
                result = library.Register(dev, hitf, &hdev);
            itf.Unlock();
            library.Unlock();
            // The order matters: the device is looked at only when the open succeeded, and
            // registering has opened it by then. Unregistering closes it again, which the last
            // condition confirms.
            if (result != GC_ERR_SUCCESS || dev->GetAccessStatus() != DEVICE_ACCESS_STATUS_OPEN_READWRITE ||
                library.Unregister<GenTLLocalDevice>(hdev) != GC_ERR_SUCCESS || dev->IsOpen())
                open_failures.fetch_add(1);
        }
    });
    // The counters are read after all three joins, when no thread can change them any more.
    updater.join();
    reader.join();
    opener.join();
    EXPECT_EQ(update_failures, 0);
    EXPECT_EQ(read_failures, 0);
    EXPECT_EQ(open_failures, 0);

    // Quiet again: one publishing run leaves exactly what the engine reports.
    itf.ScriptDevices(all());
    // The changed flag may be left out: a null pointer is accepted here.
    ASSERT_EQ(itf.UpdatePublishedDeviceList(nullptr, 100), GC_ERR_SUCCESS);
    uint32_t count = 0;
    ASSERT_EQ(itf.GetNumDevices(&count), GC_ERR_SUCCESS);
    // Exactly three: the many probes and alternating lists have left neither duplicates nor stale
    // entries behind.
    EXPECT_EQ(count, 3u);
    // The interface is given back before the library closes, the reverse of the order in which
    // they were set up.
    ASSERT_EQ(library.Unregister<GenTLInterface>(hitf), GC_ERR_SUCCESS);
    EXPECT_EQ(library.CloseLib(), GC_ERR_SUCCESS);
}

} // namespace
