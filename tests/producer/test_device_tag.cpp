// The product's device tag: identity, access status from its flags, the "#ip#" key, the merge of a newer
// tag, and the connection a probe tag holds: every holder of a sensor's handle lets go once, and only the
// last one disconnects, so dropping a probe tag never cuts a device that still uses the connection.  The
// SDK calls are read from the seam's call log, against an emulated sensor on loopback.  Also the
// emulator's probe port, which the reachability probe connects to.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gentl_producers/GenTessarune/DeviceTagQV.h"
#include "gentl_producers/GenTessarune/GenTLLibraryQV.h"
#include "gentl_producers/GenTessarune/SensorConnection.h"
#include "gentl_producers/GenTessarune/network_interfaces.h"
#include "tests/gentl/AssertionRecord.h"
#include "tests/producer/ProducerFixture.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace {

using namespace GenTLCore;
using GenTLCore::Quorvel::DeviceTagQV;
using GenTLCore::Quorvel::SensorConnection;
using producer_test::kConnectTimeoutMs;
using producer_test::ProducerFixture;
using producer_test::RealSdkFunctions;

constexpr auto kTagWait = std::chrono::seconds(10);

// Internal errors are collected instead of aborting while an object of this class lives.
std::vector<std::string> g_tagAssertions;
void CollectTagAssertion(const char* condition, const char* source, int line)
{
    gentl_test::RecordAssertion(condition, source, line);
    g_tagAssertions.push_back(condition);
}
class CollectedTagAssertions {
public:
    CollectedTagAssertions() : previous_(SetAssertionHandler(CollectTagAssertion))
    {
        g_tagAssertions.clear();
    }
    ~CollectedTagAssertions() { SetAssertionHandler(previous_); }
    CollectedTagAssertions(const CollectedTagAssertions&) = delete;
    CollectedTagAssertions& operator=(const CollectedTagAssertions&) = delete;

private:
    AssertionHandler previous_;
};

// A device tag of some other product.
class ForeignDeviceTag : public DeviceTag {
public:
    std::string GetID() const override { return "A_B"; }
    bool IsSameDevice(const DeviceTag&) const override { return false; }
    std::string GetVendor() const override { return {}; }
    std::string GetModel() const override { return "A"; }
    std::string GetVersion() const override { return {}; }
    std::string GetSerialNumber() const override { return "B"; }
    bool SupportsUserID() const override { return false; }
    std::string GetUserDefinedName() const override { return {}; }
    std::string GetManufacturerInfo() const override { return {}; }
    uint32_t GetTLVersionMajor() const override { return 0; }
    uint32_t GetTLVersionMinor() const override { return 0; }
    bool IsNotAccessible() const override { return false; }
    bool IsAvailable() const override { return true; }
    bool IsAvailableAux() const override { return true; }
    void Update(const DeviceTag&) override {}
    bool MatchesAlternativeKey(const std::string&, const std::string&) const override { return true; }
};

DeviceTagQV DiscoveredTag(const std::string& article, const std::string& serial, const std::string& ip)
{
    DeviceTagQV tag;
    tag.ip_address = ip;
    tag.article_number = article;
    tag.serial_number = serial;
    tag.firmware_version = "2.4.1";
    tag.hardware_version = "1.0.3";
    tag.mac_address = "02:00:5e:10:00:42";
    tag.subnet_mask = "255.255.255.0";
    tag.gateway = "192.168.0.254";
    tag.user_defined_name = "left camera";
    tag.reachable = true;
    return tag;
}

// The GenTL access status the framework derives for a device that is not open.
int AccessStatus(const DeviceTag& tag)
{
    if (tag.IsNotAccessible())
        return 3;                     // no access
    return tag.IsAvailable() ? 1 : 4; // read/write : busy
}

// ---------------------------------------------------------------- identity and fixed answers

TEST(DeviceTag, IdentityAndFixedAnswers)
{
    const DeviceTagQV tag = DiscoveredTag("A", "B", "192.168.0.5");
    EXPECT_EQ(tag.GetID(), "A_B");
    EXPECT_EQ(tag.GetModel(), "A");
    EXPECT_EQ(tag.GetSerialNumber(), "B");
    EXPECT_EQ(tag.GetUserDefinedName(), "left camera");
    EXPECT_EQ(tag.GetVersion(), "1.0");
    EXPECT_EQ(tag.GetManufacturerInfo(), "Zentrov");
    EXPECT_EQ(tag.GetTLVersionMajor(), 0u);
    EXPECT_EQ(tag.GetTLVersionMinor(), 0u);
    EXPECT_TRUE(tag.SupportsUserID());

    // The vendor is the installed branding's.
    GetBrandingControl()->Configure(CreateProductBranding());
    EXPECT_EQ(tag.GetVendor(), "Zentrov");
    GetBrandingControl()->Configure(SmartPointer<GenTLBranding>());
    EXPECT_EQ(tag.GetVendor(), "");

    // A tag made for the probe by IP starts empty, inaccessible and without a connection.
    const DeviceTagQV empty;
    EXPECT_EQ(empty.GetID(), "_");
    EXPECT_TRUE(empty.IsNotAccessible());
    EXPECT_FALSE(empty.probe_handle);
}

TEST(DeviceTag, SameDeviceByArticleAndSerialWhateverTheAddress)
{
    gentl_test::ExpectAssertion("Comparing devices using invalid device tag", "IsSameDevice");
    const DeviceTagQV tag = DiscoveredTag("A", "B", "192.168.0.5");
    struct Case {
        const char* article;
        const char* serial;
        const char* ip;
        bool same;
    };
    const Case cases[] = {
        {"A", "B", "192.168.0.5", true},  {"A", "B", "10.0.0.7", true}, // readdressed sensor
        {"A", "C", "192.168.0.5", false}, {"X", "B", "192.168.0.5", false}, {"A", "", "192.168.0.5", false},
    };
    for (const Case& c : cases) {
        const DeviceTagQV other = DiscoveredTag(c.article, c.serial, c.ip);
        EXPECT_EQ(tag.IsSameDevice(other), c.same) << c.article << "_" << c.serial << " at " << c.ip;
        EXPECT_EQ(other.IsSameDevice(tag), c.same) << c.article << "_" << c.serial << " at " << c.ip;
    }

    CollectedTagAssertions assertions;
    EXPECT_FALSE(tag.IsSameDevice(ForeignDeviceTag()));
    EXPECT_EQ(g_tagAssertions, std::vector<std::string>{"Comparing devices using invalid device tag"});
}

TEST(DeviceTag, AccessStatusFromTheFlags)
{
    struct Case {
        bool reachable;
        bool ip_conflict;
        bool in_use;
        int status;
    };
    const Case cases[] = {
        {true, false, false, 1},  {true, false, true, 4},  // used by another host: busy
        {true, true, false, 3},   {true, true, true, 3},   // address of a local adapter
        {false, false, false, 3}, {false, false, true, 3}, // did not answer the probe
        {false, true, false, 3},  {false, true, true, 3},
    };
    for (const Case& c : cases) {
        DeviceTagQV tag = DiscoveredTag("A", "B", "192.168.0.5");
        tag.reachable = c.reachable;
        tag.ip_conflict = c.ip_conflict;
        tag.in_use = c.in_use;
        const std::string what = "reachable " + std::to_string(c.reachable) + " conflict " +
                                 std::to_string(c.ip_conflict) + " in use " + std::to_string(c.in_use);
        EXPECT_EQ(AccessStatus(tag), c.status) << what;
        EXPECT_EQ(tag.IsAvailableAux(), tag.IsAvailable()) << what;
    }
}

TEST(DeviceTag, MatchesOnlyTheIpKeyAndTheSameAddress)
{
    struct Case {
        const char* tag_address;
        const char* key;
        const char* value;
        bool match;
    };
    const Case cases[] = {
        {"192.168.0.5", "ip", "192.168.0.5", true},
        {"192.168.0.5", "IP", "192.168.0.5", true},
        {"192.168.0.5", "iP", "192.168.0.5", true},
        {"192.168.0.5", "ipv4", "192.168.0.5", false},
        {"192.168.0.5", "i", "192.168.0.5", false},
        {"192.168.0.5", "", "192.168.0.5", false},
        {"192.168.0.5", "ip ", "192.168.0.5", false},
        {"192.168.0.5", "serial", "B", false},
        {"192.168.0.5", "IP\xC4\xB0", "192.168.0.5", false}, // only ASCII letters are folded
        // Another spelling of the same four numbers is the same sensor, whichever side has it.
        {"192.168.0.5", "ip", "192.168.00.5", true},
        {"192.168.0.5", "ip", "192.168.000.005", true},
        {"127.000.000.002", "ip", "127.0.0.2", true},
        // Leading zeros are decimal, never octal.
        {"10.0.0.8", "ip", "10.0.0.010", false},
        {"10.0.0.10", "ip", "010.000.000.010", true},
        // Other numbers, or texts that are no address.
        {"192.168.0.5", "ip", "192.168.0.50", false},
        {"192.168.0.5", "ip", "192.168.0.5 ", false},
        {"192.168.0.5", "ip", "192.168.0.0005", false},
        {"192.168.0.5", "ip", "192.168.0.5.0", false},
        {"192.168.0.5", "ip", "192.168.5", false},
        {"192.168.0.5", "ip", "", false},
        {"OfflineMode", "ip", "OfflineMode", true},
        {"OfflineMode", "ip", "offlinemode", false},
    };
    for (const Case& c : cases) {
        const DeviceTagQV tag = DiscoveredTag("A", "B", c.tag_address);
        EXPECT_EQ(tag.MatchesAlternativeKey(c.key, c.value), c.match)
            << "tag '" << c.tag_address << "' key '" << c.key << "' value '" << c.value << "'";
    }
}

TEST(DeviceTag, UpdateTakesTextsAndFlags)
{
    gentl_test::ExpectAssertion("Updating device tag using invalid new tag", "Update");
    DeviceTagQV old_tag = DiscoveredTag("A", "B", "192.168.0.5");
    old_tag.in_use = true;
    old_tag.authentication = 1;

    DeviceTagQV newer;
    newer.ip_address = "192.168.0.9";
    newer.article_number = "A";
    newer.serial_number = "B";
    newer.firmware_version = "3.0.0";
    newer.hardware_version = "1.1";
    newer.mac_address = "02:00:5e:10:00:43";
    newer.subnet_mask = "255.255.0.0";
    newer.gateway = "192.168.0.1";
    newer.user_defined_name = ""; // an emptied name is taken too
    newer.reachable = false;
    newer.ip_conflict = true;
    newer.in_use = false;
    newer.authentication = 0;

    old_tag.Update(newer);
    EXPECT_EQ(old_tag.ip_address, "192.168.0.9");
    EXPECT_EQ(old_tag.firmware_version, "3.0.0");
    EXPECT_EQ(old_tag.hardware_version, "1.1");
    EXPECT_EQ(old_tag.mac_address, "02:00:5e:10:00:43");
    EXPECT_EQ(old_tag.subnet_mask, "255.255.0.0");
    EXPECT_EQ(old_tag.gateway, "192.168.0.1");
    EXPECT_EQ(old_tag.user_defined_name, "");
    EXPECT_FALSE(old_tag.reachable);
    EXPECT_TRUE(old_tag.ip_conflict);
    EXPECT_FALSE(old_tag.in_use);
    EXPECT_EQ(old_tag.authentication, 0);
    EXPECT_TRUE(old_tag.MatchesAlternativeKey("ip", "192.168.0.9"));

    // Updating from itself changes nothing.
    old_tag.Update(old_tag);
    EXPECT_EQ(old_tag.ip_address, "192.168.0.9");
    EXPECT_TRUE(old_tag.ip_conflict);

    CollectedTagAssertions assertions;
    old_tag.Update(ForeignDeviceTag());
    EXPECT_EQ(g_tagAssertions, std::vector<std::string>{"Updating device tag using invalid new tag"});
    EXPECT_EQ(old_tag.ip_address, "192.168.0.9");
    EXPECT_EQ(old_tag.GetID(), "A_B");
}

// ---------------------------------------------------------------- the probe's connection

class ProbeTag : public ProducerFixture {
protected:
    // The sensor's connection status as the SDK reports it: 1 up, 0 down, nullopt for a handle the SDK
    // no longer knows.
    std::optional<uint32_t> Status(SensorHandle_t* h)
    {
        uint32_t status = 7;
        if (RealSdkFunctions().GetSensorStatus(h, &status) != 0)
            return std::nullopt;
        return status;
    }
    // A tag as the probe by IP leaves it: the connection, the address, reachable.
    std::unique_ptr<DeviceTagQV> MakeProbeTag()
    {
        auto tag = std::make_unique<DeviceTagQV>();
        tag->ip_address = address;
        tag->probe_handle = SensorConnection::Connect(address, kConnectTimeoutMs);
        tag->reachable = true;
        return tag;
    }
};

TEST_F(ProbeTag, DroppedTagDisconnectsOnce)
{
    auto tag = MakeProbeTag();
    ASSERT_TRUE(tag->probe_handle);
    SensorHandle_t* const h = tag->probe_handle.Get();
    EXPECT_EQ(tag->probe_handle.Address(), address);
    EXPECT_EQ(SensorConnection::Holders(h), 1u);
    EXPECT_EQ(Status(h), 1u);
    EXPECT_EQ(seam.Count("Connect"), 1u);

    tag.reset();
    EXPECT_EQ(seam.Count("Disconnect"), 1u);
    EXPECT_EQ(SensorConnection::Holders(h), 0u);
    EXPECT_EQ(Status(h), std::nullopt) << "the SDK still knows the handle";
    EXPECT_TRUE(sdktest::eventually([&] { return !emulator->controlClientConnected(); }, kTagWait));

    // A tag that never held a connection disconnects nothing.
    seam.ClearCalls();
    {
        DeviceTagQV plain = DiscoveredTag("A", "B", address);
    }
    EXPECT_EQ(seam.Count("Disconnect"), 0u);
}

TEST_F(ProbeTag, UpdateKeepsEachTagsOwnConnection)
{
    auto probed = MakeProbeTag();
    ASSERT_TRUE(probed->probe_handle);
    SensorHandle_t* const h = probed->probe_handle.Get();

    // A rediscovered sensor brings a tag without a connection: the listed tag keeps its own.
    DeviceTagQV rediscovered = DiscoveredTag("QV-3D-1200-01", "22110042", address);
    probed->Update(rediscovered);
    EXPECT_EQ(probed->probe_handle.Get(), h);
    EXPECT_EQ(probed->GetID(), "QV-3D-1200-01_22110042");
    EXPECT_FALSE(rediscovered.probe_handle);

    // And a listed tag without a connection takes none from a newer one that holds it.
    DeviceTagQV listed = DiscoveredTag("QV-3D-1200-01", "22110042", address);
    listed.Update(*probed);
    EXPECT_FALSE(listed.probe_handle);
    EXPECT_EQ(SensorConnection::Holders(h), 1u);
    EXPECT_EQ(seam.Count("Disconnect"), 0u);

    probed.reset();
    EXPECT_EQ(seam.Count("Disconnect"), 1u);
}

TEST_F(ProbeTag, DroppedTagLeavesAnotherHolderConnected)
{
    // The open device's own share of the connection; the probe by IP then finds the same sensor.
    SensorConnection device = SensorConnection::Connect(address, kConnectTimeoutMs);
    ASSERT_TRUE(device);
    auto tag = MakeProbeTag();
    ASSERT_EQ(tag->probe_handle.Get(), device.Get()) << "the SDK hands out one handle per address text";
    EXPECT_EQ(SensorConnection::Holders(device.Get()), 2u);

    tag.reset();
    EXPECT_EQ(seam.Count("Disconnect"), 0u);
    EXPECT_EQ(SensorConnection::Holders(device.Get()), 1u);
    EXPECT_EQ(Status(device.Get()), 1u);
    EXPECT_TRUE(emulator->controlClientConnected());
    // The sensor still answers through the handle.
    char answer[64] = {};
    EXPECT_EQ(RealSdkFunctions().ReadData(device.Get(), "GetDeviceSerialNumber", answer, sizeof answer), 0);
    EXPECT_STREQ(answer, "22110042");

    // A probe that fails to connect holds nothing and cuts nothing.
    seam.Fail("Connect", 0);
    auto failed = MakeProbeTag();
    seam.Pass("Connect");
    EXPECT_FALSE(failed->probe_handle);
    failed.reset();
    EXPECT_EQ(seam.Count("Disconnect"), 0u);
    EXPECT_EQ(Status(device.Get()), 1u);

    SensorHandle_t* const h = device.Get();
    device.Reset();
    EXPECT_FALSE(device);
    EXPECT_EQ(seam.Count("Disconnect"), 1u);
    EXPECT_EQ(Status(h), std::nullopt);
}

TEST_F(ProbeTag, CopiesAndMovesOfAConnectionCountAsHolders)
{
    auto tag = MakeProbeTag();
    ASSERT_TRUE(tag->probe_handle);
    SensorHandle_t* const h = tag->probe_handle.Get();

    // Discovery copies tags on their way into the device list: each copy is a holder of its own.
    auto copy = std::make_unique<DeviceTagQV>(*tag);
    EXPECT_EQ(copy->probe_handle.Get(), h);
    EXPECT_EQ(SensorConnection::Holders(h), 2u);
    tag.reset();
    EXPECT_EQ(seam.Count("Disconnect"), 0u);
    EXPECT_EQ(Status(h), 1u);

    // An open takes the connection over: a move, no new connect and no disconnect.
    const size_t connects = seam.Count("Connect");
    SensorConnection device = std::move(copy->probe_handle);
    EXPECT_FALSE(copy->probe_handle);
    EXPECT_EQ(SensorConnection::Holders(h), 1u);
    copy.reset();
    EXPECT_EQ(seam.Count("Disconnect"), 0u);
    EXPECT_EQ(seam.Count("Connect"), connects);

    // Assigning over a holder lets go of what it held; self-assignment changes nothing.
    SensorConnection other;
    other = device;
    EXPECT_EQ(SensorConnection::Holders(h), 2u);
    SensorConnection& same = other;
    other = same;
    other = std::move(same);
    EXPECT_EQ(SensorConnection::Holders(h), 2u);
    other = SensorConnection();
    EXPECT_EQ(SensorConnection::Holders(h), 1u);
    EXPECT_EQ(seam.Count("Disconnect"), 0u);

    device = SensorConnection();
    EXPECT_EQ(seam.Count("Disconnect"), 1u);
    EXPECT_EQ(SensorConnection::Holders(h), 0u);
}

// ---------------------------------------------------------------- the emulator's probe port

TEST(EmulatorProbePort, AcceptsTheReachabilityProbe)
{
    sdktest::privateAppData();
    const std::string address = emu::uniqueLoopbackAddress();

    // A port the test gives.
    {
        emu::EmulatorConfig config;
        config.address = address;
        config.probePort = uint16_t{18080};
        emu::SensorEmulator sensor(config);
        sensor.start();
        ASSERT_TRUE(sensor.probeListening());
        const auto result = Quorvel::ReachabilityProbe({address, address}, 18080);
        EXPECT_EQ(result, (Quorvel::ProbeResult{{address, true}}));
        EXPECT_TRUE(sdktest::eventually([&] { return sensor.probeConnections() == 1; }, kTagWait))
            << sensor.probeConnections() << " probe connections taken";
        // Nothing else on the address answers on port 80.
        EXPECT_FALSE(Quorvel::ReachabilityProbe({address}, 80).at(address));
        sensor.stop();
        EXPECT_FALSE(sensor.probeListening());
        EXPECT_FALSE(Quorvel::ReachabilityProbe({address}, 18080).at(address));
    }
    // No probe port: a sensor without a web server is unreachable.
    {
        emu::EmulatorConfig config;
        config.address = address;
        config.probePort.reset();
        emu::SensorEmulator sensor(config);
        sensor.start();
        EXPECT_FALSE(sensor.probeListening());
        EXPECT_FALSE(Quorvel::ReachabilityProbe({address}, 80).at(address));
    }
    // A port some other server holds: the sensor serves without a probe port of its own.
    {
        const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(other, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(18082);
        ASSERT_EQ(inet_pton(AF_INET, address.c_str(), &sa.sin_addr), 1);
        ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
        ASSERT_EQ(::listen(other, 4), 0);
        emu::EmulatorConfig config;
        config.address = address;
        config.probePort = uint16_t{18082};
        emu::SensorEmulator sensor(config);
        EXPECT_NO_THROW(sensor.start());
        EXPECT_FALSE(sensor.probeListening());
        SensorHandle_t* h = RealSdkFunctions().Connect(address.c_str(), kConnectTimeoutMs);
        EXPECT_NE(h, nullptr) << "the sensor does not serve";
        RealSdkFunctions().Disconnect(h);
        ::close(other);
    }
    // Port 80 by default, where the producer's probe looks.
    {
        emu::EmulatorConfig config;
        config.address = address;
        emu::SensorEmulator sensor(config);
        sensor.start();
        if (!sensor.probeListening())
            GTEST_SKIP() << "port 80 of " << address << " cannot be had here (no privilege, or taken)";
        EXPECT_EQ(Quorvel::GetReachabilityProbePort(), 80);
        EXPECT_TRUE(Quorvel::IsDeviceReachable(address));
        // The control and stream ports still serve: a probe is no client.
        auto h = RealSdkFunctions().Connect(address.c_str(), kConnectTimeoutMs);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(Quorvel::IsDeviceReachable(address));
        uint32_t status = 0;
        EXPECT_EQ(RealSdkFunctions().GetSensorStatus(h, &status), 0);
        EXPECT_EQ(status, 1u);
        RealSdkFunctions().Disconnect(h);
    }
}

} // namespace
