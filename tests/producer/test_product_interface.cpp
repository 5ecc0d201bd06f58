// ctest-labels: tsan
// The product's interface module in process: device discovery through the SDK (its discovery network a
// fixed adapter list and a unicast loopback target), the product's own adapter list fixed, the
// reachability probe on a port the test gives; sensors, probe listeners and discovery answers on
// loopback addresses of their own.  Nothing broadcasts.  Covers the device list with access states and
// log lines, the probe by IP address, opening by "#ip#" and the interface's network registers.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/control/NetworkSetupCredentials.h"
#include "tests/producer/ProductDeviceFixture.h"
#include "tests/producer/ProductInterfaceFixture.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace {

using namespace GenTLCore;
using GenTLCore::Quorvel::GenTLInterfaceQV;
using GenTLCore::Quorvel::InterfaceTagQV;
using GenTLCore::Quorvel::IpStringToInt;
using producer_test::DeviceTagQV;
using producer_test::GenTLLocalDeviceQV;
using producer_test::Ip;
using producer_test::kAuthentication;
using producer_test::kDeviceAccessStatus;
using producer_test::kDeviceForceGateway;
using producer_test::kDeviceForceIP;
using producer_test::kDeviceForceIPAddress;
using producer_test::kDeviceForceSubnetMask;
using producer_test::kDeviceGateway;
using producer_test::kDeviceIPAddress;
using producer_test::kDeviceMACAddress;
using producer_test::kDeviceSubnetMask;
using producer_test::kWait;
using producer_test::LastError;
using producer_test::Listener;
using producer_test::LogTexts;
using producer_test::ProductInterface;
using producer_test::Record;

// ---------------------------------------------------------------------------------------------------
// Discovery

TEST_F(ProductInterface, NoAnswerGivesAnEmptyListAndAFailedDiscoveryAnError)
{
    // With no scripted answer the discovery succeeds and lists nothing. An empty network is a
    // valid result, unlike the failed SDK call further down, which is an error with a text.
    EXPECT_EQ(Update(), GC_ERR_SUCCESS);
    EXPECT_EQ(NumDevices(), 0u);
    EXPECT_EQ(seam.Count("UpdateDeviceList"), 1u);

    seam.Fail("UpdateDeviceList", -201);
    EXPECT_EQ(Update(), GC_ERR_ERROR);
    EXPECT_EQ(LastError().text, "No devices found");
    // After a failed discovery the SDK is not asked for any device record. The count covers both
    // updates, as the first one had no device to ask about either.
    EXPECT_EQ(seam.Count("GetDeviceInfo"), 0u);
}

// Four sensors cover the four outcomes: free and answering, answering but on an adapter's address,
// silent, and used by another host. Access status, probe connections and log lines must tell the
// same story for each.
TEST_F(ProductInterface, DiscoveryMarksConflictsProbesFreeSensorsAndLogs)
{
    gentl_test::ScopedLogLevel level(kLogLevelDebug);
    gentl_test::CapturedOutput out;
    const std::string conflict = emu::uniqueLoopbackAddress();
    const std::string silent = emu::uniqueLoopbackAddress();
    const std::string used = emu::uniqueLoopbackAddress();
    Listener conflict_listener(conflict); // answers the probe, yet conflicts
    Listener used_listener(used);         // would answer, but is never probed
    // A third-party host in connectedTo is what makes this record count as in use.
    emu::DiscoveryIdentity in_use = Record("A4", "S4", used);
    in_use.connectedTo = "10.0.0.99";
    // The order of the script is the order in which the test expects the devices in the list and
    // in the log.
    peer.Script({SensorRecord(), Record("A2", "S2", conflict), Record("A3", "S3", silent), in_use});
    SetLocalAdapters({"192.168.7.1", conflict});

    ASSERT_EQ(Update(), GC_ERR_SUCCESS);
    ASSERT_EQ(NumDevices(), 4u);
    // A2 gets 3 although it answers, because its address equals that of a local adapter; A3 gets 3
    // because nothing answers there. A4 gets 4 because another host holds it, and the free sensor
    // gets 1.
    const struct {
        const char* article;
        std::string ip;
        uint32_t status;
    } expected[] = {
        {"QV-3D-1200-01", sensor_address, 1}, {"A2", conflict, 3}, {"A3", silent, 3}, {"A4", used, 4}};
    for (uint32_t i = 0; i < 4; ++i) {
        // Selecting comes first: the access status register read below shows whichever device is
        // selected at that moment.
        GenTLLocalDeviceQV* device = Selected(i);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->GetModel(), expected[i].article);
        EXPECT_EQ(device->GetIPAddress(), expected[i].ip);
        EXPECT_EQ(ReadU32(kDeviceAccessStatus), expected[i].status) << expected[i].article;
    }
    EXPECT_TRUE(conflict_listener.Connected()) << "the conflicting sensor was not probed";
    EXPECT_FALSE(used_listener.Connected()) << "a sensor another host uses was probed";

    const std::vector<std::string> lines = LogTexts(out, "Interface");
    // The parentheses matter: with braces the string would hold two characters, the one with code
    // 44 and a hyphen, instead of 44 hyphens.
    const std::string hyphens(44, '-');
    // The conflict line comes before all device blocks, and a row of hyphens closes each block.
    // The silent A3 has no line about its use, while A4 is logged as reachable without having been
    // probed.
    const std::vector<std::string> want = {
        "Device " + conflict + " ip conflicts with NIC ip:" + conflict,
        "QV-3D-1200-01_" + sensor_address + " | device reachable",
        "QV-3D-1200-01_" + sensor_address + ": device NOT InUse",
        hyphens,
        "A2_" + conflict + " | device reachable",
        "A2_" + conflict + ": device NOT InUse",
        hyphens,
        "A3_" + silent + " | device NOT reachable",
        hyphens,
        "A4_" + used + " | device reachable",
        "A4_" + used + ": device in use",
        hyphens,
    };
    // Comparing the whole list catches extra lines and a changed order, not just missing text.
    EXPECT_EQ(lines, want);
}

TEST_F(ProductInterface, SecondUpdateKeepsTheDevicesAndRefreshesTheirTags)
{
    peer.Script({SensorRecord()});
    ASSERT_EQ(Update(), GC_ERR_SUCCESS);
    GenTLLocalDeviceQV* const first = Selected(0);
    ASSERT_NE(first, nullptr);
    // The force gateway starts out as the gateway the sensor reported; its last byte 0xFE is 254.
    EXPECT_EQ(first->GetForceGateway(), 0x7F0000FEu);
    // These two values are written so that the next update has something to overwrite.
    EXPECT_EQ(WriteU32(kDeviceForceGateway, 0x0A000001), GC_ERR_SUCCESS);
    EXPECT_EQ(WriteU32(kDeviceForceIPAddress, 0x0A000002), GC_ERR_SUCCESS);

    // The same identity with a new gateway, name and authentication flag. Since the identity is
    // unchanged, the update must find the listed device and refresh its tag.
    emu::DiscoveryIdentity moved = SensorRecord();
    moved.gateway = "127.0.0.253";
    moved.userDefinedName = "renamed";
    moved.authentication = true;
    peer.Script({moved});
    ASSERT_EQ(Update(), GC_ERR_SUCCESS);
    ASSERT_EQ(NumDevices(), 1u);
    // Consumers may hold a pointer to a listed device across updates, so the object has to stay
    // the same and not merely look alike.
    EXPECT_EQ(Selected(0), first) << "the listed device was made anew";
    EXPECT_EQ(first->GetGateway(), "127.0.0.253");
    EXPECT_EQ(first->GetUserDefinedNameLocked(), "renamed");
    // The written 0x0A000001 is gone: the refresh derives the force values from the new record,
    // where the gateway ends in 253, or 0xFD.
    EXPECT_EQ(first->GetForceGateway(), 0x7F0000FDu);
    EXPECT_EQ(first->GetForceIPAddress(), IpStringToInt(sensor_address));
    EXPECT_EQ(ReadU32(kAuthentication), 1u);
}

// ---------------------------------------------------------------------------------------------------
// Probe by IP address

TEST_F(ProductInterface, UnlistedSensorOpensByItsAddress)
{
    gentl_test::ScopedLogLevel level(kLogLevelDebug);
    gentl_test::CapturedOutput out;
    void* hdev = nullptr;
    // The leading #ip# tells the open that an address follows instead of a device id.
    const SmartPointer<GenTLLocalDevice> dev = OpenDevice("#ip#" + sensor_address, hdev);
    ASSERT_TRUE(dev);
    auto* device = dynamic_cast<GenTLLocalDeviceQV*>(dev.Get());
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->IsOpen());
    // The probe has already connected to read the sensor's data. The open takes that connection
    // over, so the count stays at one.
    EXPECT_EQ(seam.Count("Connect"), 1u) << "the open did not take the probe's connection";
    EXPECT_EQ(seam.Count("UpdateDeviceList"), 0u);
    EXPECT_EQ(device->GetModel(), sensor_config.modelName);
    EXPECT_EQ(device->GetSerialNumber(), sensor_config.serialNumber);
    // The id is composed from model and serial number joined by an underscore, the same parts the
    // probe read from the sensor.
    EXPECT_EQ(device->GetID(), MakeDeviceID(sensor_config.modelName + "_" + sensor_config.serialNumber,
                                            "Zentrov", sensor_config.modelName));
    // A direct probe has no discovery record behind it, so what only discovery reports stays empty
    // and the force values derived from it are 0.
    EXPECT_EQ(device->GetMACAddress(), "");
    EXPECT_EQ(device->GetSubnetMask(), "");
    EXPECT_EQ(device->GetGateway(), "");
    EXPECT_EQ(device->GetUserDefinedNameLocked(), "");
    EXPECT_EQ(device->GetForceSubnetMask(), 0u);
    EXPECT_EQ(device->GetForceGateway(), 0u);
    EXPECT_EQ(device->GetAuthentication(), 0);
    EXPECT_EQ(NumDevices(), 0u) << "a probed device is not published";
    bool logged = false;
    // The line is searched for among all captured ones, so other log output from the open does not
    // disturb the check.
    for (const std::string& line : LogTexts(out, "Interface"))
        logged =
            logged || line == "ProbeSpecificDevice: created direct-probe device for IP " + sensor_address;
    EXPECT_TRUE(logged);
    // Unregistering closes the single connection, even though dev still points to the device until
    // the test ends.
    EXPECT_EQ(library->Unregister<GenTLLocalDevice>(hdev), GC_ERR_SUCCESS);
    EXPECT_EQ(seam.Count("Disconnect"), 1u);
}

TEST_F(ProductInterface, ProbeKeysAndProbeFailures)
{
    // The key in any case; the tag keeps the connection until it is dropped.
    SmartPointer<DeviceTag> tag;
    ASSERT_EQ(itf->ProbeSpecificDevice("IP", sensor_address, tag), GC_ERR_SUCCESS);
    // The cast yields a second owner of the same tag. Both pointers have to be reset below before
    // the connection is given up and the disconnect is counted.
    auto probed = DynamicPointerCast<DeviceTagQV>(tag);
    ASSERT_TRUE(probed);
    EXPECT_TRUE(probed->probe_handle);
    EXPECT_TRUE(probed->reachable);
    EXPECT_FALSE(probed->IsNotAccessible());
    EXPECT_TRUE(probed->IsAvailable());
    EXPECT_EQ(probed->firmware_version, sensor_config.firmwareVersion);
    tag.Reset();
    probed.Reset();
    EXPECT_EQ(seam.Count("Disconnect"), 1u);

    // Another key: refused before any connection.
    seam.ClearCalls();
    // Shared by the remaining probes of this test; they all fail and must leave it null.
    SmartPointer<DeviceTag> none;
    EXPECT_EQ(itf->ProbeSpecificDevice("mac", "x", none), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "Unsupported probe key: mac");
    EXPECT_FALSE(none);
    EXPECT_EQ(seam.Count("Connect"), 0u);
    // Through IFOpenDevice another key is no probe key: a discovery runs and finds nothing.
    SmartPointer<GenTLLocalDevice> dev;
    // The same unknown key has two outcomes: called directly the probe refuses it as a parameter,
    // while DevOpen treats the whole text as an id, searches for it and ends with
    // GC_ERR_INVALID_ID.
    EXPECT_EQ(itf->DevOpen("#mac#x", DEVICE_ACCESS_CONTROL, dev), GC_ERR_INVALID_ID);
    EXPECT_EQ(seam.Count("UpdateDeviceList"), 1u);
    EXPECT_EQ(seam.Count("Connect"), 0u);

    // A sensor that fails a read is disconnected.
    seam.Fail("ReadData GetDeviceSerialNumber", -3);
    EXPECT_EQ(itf->ProbeSpecificDevice("ip", sensor_address, none), GC_ERR_ERROR);
    EXPECT_EQ(LastError().text, "Failed to read info from device at IP " + sensor_address);
    EXPECT_FALSE(none);
    // The calls were cleared above and nothing connected since, so one connect and one disconnect
    // both belong to this failed probe.
    EXPECT_EQ(seam.Count("Connect"), 1u);
    EXPECT_EQ(seam.Count("Disconnect"), 1u);
    // The sensor side notices the closed connection a little later, so the state is polled up to
    // the time limit instead of read once.
    EXPECT_TRUE(sdktest::eventually([&] { return !sensor->controlClientConnected(); }, kWait));
    // The read works again from here on. The next failure carries the same kind of text, and it
    // must stem from the missing sensor alone.
    seam.Pass("ReadData GetDeviceSerialNumber");

    // No sensor at the address: the connection fails.
    const std::string nobody = emu::uniqueLoopbackAddress();
    // A named object, so the short timeouts hold until the end of the test; a temporary would be
    // gone before the probe runs.
    const producer_test::ShortConnectTimeouts failing_fast;
    EXPECT_EQ(itf->ProbeSpecificDevice("ip", nobody, none), GC_ERR_ERROR);
    EXPECT_EQ(LastError().text, "Failed to read info from device at IP " + nobody);
}

TEST_F(ProductInterface, ListedSensorOpensByAddressWithoutAProbe)
{
    peer.Script({SensorRecord()});
    ASSERT_EQ(Update(), GC_ERR_SUCCESS);
    // The discovery's own calls are dropped, so the counts below belong to the open alone.
    seam.ClearCalls();
    void* hdev = nullptr;
    const SmartPointer<GenTLLocalDevice> dev = OpenDevice("#ip#" + sensor_address, hdev);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev.Get(), itf->GetSelectedDevice());
    EXPECT_EQ(seam.Count("Connect"), 1u);
    // Reading the model name is part of a probe. No such read means that the address was matched
    // against the list.
    EXPECT_EQ(seam.Count("ReadData GetDeviceModelName"), 0u);

    // A probe of the open sensor that fails releases only its own hold.
    seam.Fail("ReadData GetDeviceSerialNumber", -3);
    SmartPointer<DeviceTag> none;
    EXPECT_EQ(itf->ProbeSpecificDevice("ip", sensor_address, none), GC_ERR_ERROR);
    // The open device still uses the connection, so a failed probe must give back its own share
    // without disconnecting the sensor.
    EXPECT_EQ(seam.Count("Disconnect"), 0u);
    auto* device = dynamic_cast<GenTLLocalDeviceQV*>(dev.Get());
    ASSERT_NE(device, nullptr);
    uint32_t status = 0;
    // This asks the real SDK about the device's handle and so bypasses the seam: status 1 shows
    // that the connection itself survived, not just that no disconnect was counted.
    EXPECT_EQ(producer_test::RealSdkFunctions().GetSensorStatus(device->GetSdkHandle(), &status), 0);
    EXPECT_EQ(status, 1u);
}

// Another spelling of an open sensor's address names the open device: it answers, refusing the second
// open as in use, and nothing reaches the sensor (a connect with the new text would start the sensor
// anew and cut the open device off).
class RespelledAddress : public ProductInterface {
protected:
    // Every number of the address written with three digits: "127.0.0.2" -> "127.000.000.002".
    static std::string ThreeDigits(const std::string& address)
    {
        std::string out;
        size_t from = 0;
        for (;;) {
            const size_t dot = address.find('.', from);
            // Without a further dot the count is npos and substr takes the rest of the text, which
            // is the last number.
            const std::string part = address.substr(from, dot == std::string::npos ? dot : dot - from);
            // A part of one digit gets two zeros and one of three digits none. A part must not be
            // longer than three characters, because the unsigned subtraction would wrap around.
            out += std::string(3 - part.size(), '0') + part;
            if (dot == std::string::npos)
                return out;
            out += '.';
            from = dot + 1;
        }
    }
    // The argument decides how the sensor is opened first, by address or by list id. The second
    // open uses the padded address in both cases, and the first device must come out of it
    // undisturbed.
    void OpenTwice(const std::string& first_id)
    {
        void* hdev = nullptr;
        const SmartPointer<GenTLLocalDevice> dev = OpenDevice(first_id, hdev);
        ASSERT_TRUE(dev);
        auto* device = dynamic_cast<GenTLLocalDeviceQV*>(dev.Get());
        ASSERT_NE(device, nullptr);
        const SmartPointer<Quorvel::SensorInterface> shared = device->GetSensorInterface();
        // A value to recognise later: a sensor that was started anew would not show this exposure
        // time.
        ASSERT_TRUE(shared->SetExposureTime(3333).Succeeded());
        ASSERT_TRUE(shared->SetAcquisitionStart().Succeeded());
        // Three further scans prove that the acquisition runs before the second open is tried.
        ASSERT_TRUE(sensor->waitForScansSent(sensor->scansSent() + 3, kWait));
        // Remembered instead of fixed, because a probed device is not published while a listed one
        // counts as 1.
        const uint32_t published = NumDevices();
        // Both records are emptied after the set-up, the SDK calls as well as the commands the
        // sensor received, so whatever appears in them afterwards comes from the second open.
        seam.ClearCalls();
        sensor->clearCommands();

        const std::string padded = "#ip#" + ThreeDigits(sensor_address);
        SmartPointer<GenTLLocalDevice> again;
        // Finding the device succeeds and returns the one already open. The refusal comes with the
        // registration below, which answers GC_ERR_RESOURCE_IN_USE.
        EXPECT_EQ(itf->DevOpen(padded.c_str(), DEVICE_ACCESS_CONTROL, again), GC_ERR_SUCCESS);
        EXPECT_EQ(again.Get(), dev.Get()) << "another device for the same sensor";
        void* hagain = nullptr;
        if (again) {
            EXPECT_EQ(library->Register(again, hitf, &hagain), GC_ERR_RESOURCE_IN_USE);
        }
        EXPECT_EQ(NumDevices(), published);
        EXPECT_EQ(seam.Count("Connect"), 0u);
        // The message is built only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(sensor->commands().empty()) << sensor->commands().front();
        EXPECT_TRUE(sensor->acquiring());
        EXPECT_EQ(sensor->featureValue("ExposureTime").value_or(""), "3333");
        EXPECT_TRUE(device->IsConnected());
        // Counted afresh after the second open, so scans sent before it cannot make the wait
        // succeed.
        const uint64_t sent = sensor->scansSent();
        EXPECT_TRUE(sensor->waitForScansSent(sent + 3, kWait)) << "the acquisition stopped";
        EXPECT_EQ(library->Unregister<GenTLLocalDevice>(hdev), GC_ERR_SUCCESS);
    }
};

TEST_F(RespelledAddress, ProbedSensorIsNotConnectedAgain)
{
    OpenTwice("#ip#" + sensor_address);
}

TEST_F(RespelledAddress, ListedSensorIsNotProbed)
{
    peer.Script({SensorRecord()});
    ASSERT_EQ(Update(), GC_ERR_SUCCESS);
    ASSERT_EQ(NumDevices(), 1u);
    // The first open goes by the listed id, so the padded address has to be matched with a device
    // that came from discovery, not from a probe.
    OpenTwice(DeviceIdAt(0));
}

// ---------------------------------------------------------------------------------------------------
// Registers

TEST_F(ProductInterface, RegistersShowTheSelectedDevice)
{
    peer.Script({SensorRecord(), Record("A2", "S2", "10.1.2.3")});
    ASSERT_EQ(Update(), GC_ERR_SUCCESS);
    ASSERT_NE(Selected(0), nullptr);
    EXPECT_EQ(ReadU32(kDeviceIPAddress), IpStringToInt(sensor_address));
    // Shifting right by 24 bits leaves the top byte, which has to be the first octet of the
    // address, here 127.
    EXPECT_EQ(ReadU32(kDeviceIPAddress) >> 24, 127u) << "first octet most significant";
    EXPECT_EQ(ReadU32(kDeviceSubnetMask), 0xFF000000u);
    EXPECT_EQ(ReadU32(kDeviceGateway), 0x7F0000FEu);
    // The MAC address has six bytes and does not fit a 32-bit register, so it is read through
    // ReadPort as the lower 48 bits of a 64-bit value.
    uint64_t mac = 0;
    size_t size = sizeof mac;
    EXPECT_EQ(itf->ReadPort(kDeviceMACAddress, &mac, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(mac, 0x02005E100042u);
    EXPECT_EQ(ReadU32(kAuthentication), 0u);
    EXPECT_EQ(ReadU32(kDeviceForceIP), 0u) << "a command register reads 0";
    ASSERT_NE(Selected(1), nullptr);
    EXPECT_EQ(ReadU32(kDeviceIPAddress), 0x0A010203u);

    // Force values are stored per device.
    EXPECT_EQ(WriteU32(kDeviceForceIPAddress, 0x0A0000C8), GC_ERR_SUCCESS);
    EXPECT_EQ(WriteU32(kDeviceForceSubnetMask, 0xFFFF0000), GC_ERR_SUCCESS);
    EXPECT_EQ(WriteU32(kDeviceForceGateway, 0x0A000001), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadU32(kDeviceForceIPAddress), 0x0A0000C8u);
    EXPECT_EQ(ReadU32(kDeviceForceSubnetMask), 0xFFFF0000u);
    EXPECT_EQ(ReadU32(kDeviceForceGateway), 0x0A000001u);
    // Selecting the first device again shows its own force address: the values written above went
    // to the second device only.
    Selected(0);
    EXPECT_EQ(ReadU32(kDeviceForceIPAddress), IpStringToInt(sensor_address));
    // Back to the second device, on which the remaining checks and the restored force values
    // depend.
    Selected(1);

    // Shown registers refuse writes.
    const struct {
        uint64_t address;
        const char* text;
    } refused[] = {
        {kDeviceIPAddress,
         "Internal error: cannot identify the interface custom uint32 register to be written"},
        {kDeviceSubnetMask,
         "Internal error: cannot identify the interface custom uint32 register to be written"},
        {kDeviceGateway,
         "Internal error: cannot identify the interface custom uint32 register to be written"},
    };
    // From here on an assertion in the library would throw. The refusals below speak of an
    // internal error in their text, yet they must be plain error returns, which the counter at the
    // end confirms.
    gentl_test::ScopedAssertionHandler handler(gentl_test::ThrowingHandler);
    for (const auto& r : refused) {
        EXPECT_EQ(WriteU32(r.address, 1), GC_ERR_ERROR) << std::hex << r.address;
        EXPECT_EQ(LastError().text, r.text);
    }
    // The earlier read may have changed the size, so it is set again before the write.
    size = sizeof mac;
    EXPECT_EQ(itf->WritePort(kDeviceMACAddress, &mac, &size), GC_ERR_ERROR);
    EXPECT_EQ(LastError().text, "Internal error: unexpected uint64 custom register write access");
    // Just a failure is required here, whichever code it has; the read below shows that the value
    // stayed 0.
    EXPECT_NE(WriteU32(kAuthentication, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadU32(kAuthentication), 0u);

    // A forced configuration that fails puts the force values back to the tag's addresses.
    EXPECT_EQ(WriteU32(kDeviceForceIP, 1), GC_ERR_ERROR);
    EXPECT_EQ(LastError().text, "Setting Network Config failed");
    // The forced 0x0A0000C8 is gone and the sensor's reported address 0x0A010203 stands again, so
    // a later attempt does not start from values that failed.
    EXPECT_EQ(ReadU32(kDeviceForceIPAddress), 0x0A010203u);
    EXPECT_EQ(ReadU32(kDeviceForceSubnetMask), 0xFF000000u);
    EXPECT_EQ(ReadU32(kDeviceForceGateway), 0x7F0000FEu);
    EXPECT_EQ(gentl_test::g_assertions_seen.load(), 0);
}

TEST_F(ProductInterface, EmptyListAnswersInvalidDeviceWithoutInternalErrors)
{
    ASSERT_EQ(Update(), GC_ERR_SUCCESS);
    ASSERT_EQ(NumDevices(), 0u);
    gentl_test::ScopedAssertionHandler handler(gentl_test::ThrowingHandler);
    for (uint64_t address :
         {kDeviceIPAddress, kDeviceSubnetMask, kDeviceGateway, kDeviceForceIP, kDeviceForceIPAddress,
          kDeviceForceSubnetMask, kDeviceForceGateway, kAuthentication}) {
        // The result code is what matters here, so this uses the helper that returns it instead of
        // the one that returns the value.
        EXPECT_EQ(ReadU32Result(address), GC_ERR_ERROR) << std::hex << address;
        EXPECT_EQ(LastError().text, "Invalid Device");
    }
    for (uint64_t address :
         {kDeviceIPAddress, kDeviceForceIPAddress, kDeviceForceSubnetMask, kDeviceForceGateway}) {
        EXPECT_EQ(WriteU32(address, 1), GC_ERR_ERROR) << std::hex << address;
        EXPECT_EQ(LastError().text, "Invalid Device");
    }
    uint64_t mac = 0;
    size_t size = sizeof mac;
    EXPECT_EQ(itf->ReadPort(kDeviceMACAddress, &mac, &size), GC_ERR_ERROR);
    EXPECT_EQ(LastError().text, "Invalid Device");
    size = sizeof mac;
    EXPECT_EQ(itf->WritePort(kDeviceMACAddress, &mac, &size), GC_ERR_ERROR);
    EXPECT_EQ(LastError().text, "Invalid Device");
    // The command register is kept out of the write loop because it fails with a text of its own
    // when no device is selected.
    EXPECT_EQ(WriteU32(kDeviceForceIP, 1), GC_ERR_ERROR);
    EXPECT_EQ(LastError().text, "Setting Network Config failed");
}

TEST_F(ProductInterface, ForcedConfigurationThroughTheResponderMovesTheDevice)
{
    constexpr const char* kCredential = "QkJCQkJCQkJCQkJCQkJCQg==";
    // The variable has to be set before the command is written, and the responder is given the
    // same value as the credential it requires.
    setenv(kSetupCredentialsVariable, kCredential, 1);
    emu::DiscoveryResponderConfig config;
    config.bindAddress = "127.0.0.1";
    // Port 0 lets the system pick a free port. The real number is known only after start(), which
    // is why the discovery is pointed at it afterwards.
    config.port = 0;
    config.identity = SensorRecord();
    config.requiredCredential = kCredential;
    emu::DiscoveryResponder responder(config);
    ASSERT_TRUE(responder.start());
    UseDiscoveryPort(responder.port());

    ASSERT_EQ(Update(), GC_ERR_SUCCESS);
    ASSERT_EQ(NumDevices(), 1u);
    ASSERT_NE(Selected(0), nullptr);
    const std::string target = emu::uniqueLoopbackAddress();
    // Listening starts before the address is forced, because the new address is probed as part of
    // the change and has to answer for the device to count as accessible.
    Listener target_listener(target);
    // These three writes just store the values; the write of 1 to the command register is what
    // sends them to the sensor.
    EXPECT_EQ(WriteU32(kDeviceForceIPAddress, IpStringToInt(target)), GC_ERR_SUCCESS);
    EXPECT_EQ(WriteU32(kDeviceForceSubnetMask, 0xFFFF0000), GC_ERR_SUCCESS);
    EXPECT_EQ(WriteU32(kDeviceForceGateway, 0x7F0000FD), GC_ERR_SUCCESS);
    EXPECT_EQ(WriteU32(kDeviceForceIP, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(responder.identity().ip, target);
    // The registers show the new configuration at once, without another discovery in between.
    EXPECT_EQ(ReadU32(kDeviceIPAddress), IpStringToInt(target));
    EXPECT_EQ(ReadU32(kDeviceSubnetMask), 0xFFFF0000u);
    EXPECT_EQ(ReadU32(kDeviceGateway), 0x7F0000FDu);
    EXPECT_EQ(ReadU32(kDeviceAccessStatus), 1u) << "the new address answered the probe";

    // The next discovery lists the sensor at its new address, as the same device.
    GenTLLocalDevice* const before = itf->GetSelectedDevice();
    ASSERT_EQ(Update(), GC_ERR_SUCCESS);
    EXPECT_EQ(itf->GetSelectedDevice(), before);
    EXPECT_EQ(ReadU32(kDeviceIPAddress), IpStringToInt(target));
    // The environment belongs to the whole process, so the variable is removed for the tests that
    // follow.
    unsetenv(kSetupCredentialsVariable);
}

} // namespace
