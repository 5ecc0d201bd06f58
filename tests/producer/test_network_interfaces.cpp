// The producer's local adapter list, its address and MAC conversions with their log lines, and the test
// whether a sensor's address collides with a local one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gentl_producers/GenTessarune/network_interfaces.h"
#include "platform/NetworkAdapters.h"
#include "tests/gentl/GenTLTestSupport.h"
#include "tests/support/TestNetworkNamespace.h"

namespace {

using namespace GenTLCore::Quorvel;

// Runs the address conversions, the adapter enumeration and the conflict test on fixed inputs,
// then repeats the last two on real links in a network namespace. Adapter entries go from a source
// through EnumerateAdapters into a network_config, and its GetAdapters list is what
// HasNicIpConflict searches. Bad text is handled in three ways: the ToInt functions return 0 and
// log at debug level, ParseIpOctets and SameIpAddress throw, and HasNicIpConflict answers false.
// Tests that compare log texts raise the level first and strip this many header characters from
// each line.
constexpr size_t kHeaderWidth = 48; // log line header before the text

// The texts of the log lines written under the "Interface" tag.
std::vector<std::string> interfaceLines(gentl_test::CapturedOutput& out)
{
    std::vector<std::string> texts;
    for (const std::string& line : out.Lines()) {
        // Lines of other tags are passed over, and so are lines with nothing after the header. The
        // length check also keeps substr from throwing on a line shorter than the header.
        if (line.rfind("Interface", 0) != 0 || line.size() <= kHeaderWidth)
            continue;
        std::string text = line.substr(kHeaderWidth);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        texts.push_back(text);
    }
    return texts;
}

// The value is 64 bits wide because a MAC address needs 48; IPv4 results are widened into it.
struct ConversionCase {
    const char* text;
    bool mac;
    uint64_t value;
    bool logged; // an unreadable text: 0 and one line naming it
};

TEST(AddressHelpers, TextsToNumbersWithTheirLogLines)
{
    // The parts are read leniently: in " 10.+2.3x.4" the blank, the plus sign and the x are
    // tolerated, giving 10, 2, 3 and 4. 256 as the last part turns 0x01020000 into 0x01020100, and
    // -1 sets all 32 bits. MAC parts are hexadecimal and may be short or carry 0x. An empty text
    // gives 0 silently, whereas a missing or unreadable part gives 0 for the whole address, never
    // a partial value.
    const ConversionCase cases[] = {
        {"192.168.0.1", false, 0xC0A80001u, false},
        {"", false, 0, false},
        {"192.168.0", false, 0, true},
        {"a.b.c.d", false, 0, true},
        {"1.2.3.4.5", false, 0x01020304u, false}, // text after the fourth part is ignored
        {" 10.+2.3x.4", false, 0x0A020304u, false},
        {"1.2.0.256", false, 0x01020100u, false}, // parts are not range-checked: 256 is OR-ed in
        {"1.2.3.-1", false, 0xFFFFFFFFu, false},  // nor is a negative part
        {"1.2.3.99999999999", false, 0, true},    // beyond int
        {"1..3.4", false, 0, true},
        {"00:11:22:33:44:55", true, 0x001122334455u, false},
        {"", true, 0, false},
        {"00:11:22:33:44:zz", true, 0, true},
        {"00:11:22:33:44", true, 0, true},
        {"AA:bb:0x1:2:3:4", true, 0xAABB01020304u, false},
    };
    gentl_test::ScopedLogLevel debug(GenTLCore::kLogLevelDebug);
    for (const ConversionCase& c : cases) {
        // A fresh capture for each case keeps the lines of one text out of the comparison for the
        // next.
        gentl_test::CapturedOutput out;
        const uint64_t value = c.mac ? MacStringToInt(c.text) : IpStringToInt(c.text);
        EXPECT_EQ(value, c.value) << '"' << c.text << '"';
        // Stays empty for a text that can be read, so the exact comparison also fails on a line
        // that should not have been written.
        std::vector<std::string> expected;
        if (c.logged)
            expected.push_back(c.mac ? std::string("MacStringToInt: \"") + c.text +
                                           "\" is not a valid MAC address, defaulting to 00:00:00:00:00:00"
                                     : std::string("IpStringToInt: \"") + c.text +
                                           "\" is not a valid IPv4 address, defaulting to 0.0.0.0");
        EXPECT_EQ(interfaceLines(out), expected) << '"' << c.text << '"';
    }
}

TEST(AddressHelpers, LinesNeedTheDebugLevel)
{
    // The same unreadable text that logs at debug level still converts to 0 here, but without any
    // output.
    gentl_test::ScopedLogLevel info(GenTLCore::kLogLevelInfo);
    gentl_test::CapturedOutput out;
    EXPECT_EQ(IpStringToInt("a.b.c.d"), 0u);
    EXPECT_TRUE(out.Lines().empty());
}

TEST(AddressHelpers, NumbersToTexts)
{
    for (const char* text : {"192.168.0.1", "0.0.0.0", "255.255.255.255", "10.0.200.7"})
        EXPECT_EQ(IpIntToString(IpStringToInt(text)), text);
    EXPECT_EQ(IpIntToString(0xC0A80001u), "192.168.0.1");
    // Network byte order: the first octet is the lowest-addressed byte.
    const uint8_t bytes[4] = {192, 0, 2, 33};
    // Two number forms are in use: IpIntToString takes the first octet as the highest byte,
    // IpAddressToString takes the bytes as they lie in memory. On a little-endian host this value
    // is 0x210200C0, so passing it to the wrong function would reverse the octets. Copying with
    // memcpy keeps the test independent of the host's byte order.
    uint32_t network_order;
    std::memcpy(&network_order, bytes, 4);
    EXPECT_EQ(IpAddressToString(network_order), "192.0.2.33");
    AdapterAddress address;
    address.Set("192.0.2.33", "255.255.255.0");
    EXPECT_EQ(address.ip, network_order);
    EXPECT_EQ(address.IpText(), "192.0.2.33");
    EXPECT_EQ(address.MaskText(), "255.255.255.0");
    EXPECT_EQ(address.BroadcastText(), "192.0.2.255");
    address.Set("0.0.0.0", "0.0.0.0");
    EXPECT_EQ(address.BroadcastText(), "255.255.255.255");
}

TEST(AddressHelpers, OctetsAndTheirErrors)
{
    EXPECT_EQ(ParseIpOctets("10.20.30.40"), (std::array<int32_t, 4>{10, 20, 30, 40}));
    // Octets are compared as numbers, so 05 equals 5.
    EXPECT_TRUE(SameIpAddress("10.0.0.5", "10.0.0.05"));
    EXPECT_FALSE(SameIpAddress("10.0.0.5", "10.0.0.6"));
    try {
        ParseIpOctets("1.2.x.4");
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        // The wording is part of the check. The C++ standard leaves the text of what() open and
        // libraries differ in it, so passing on whatever std::stoi says would not match
        // everywhere.
        EXPECT_STREQ(e.what(), "invalid stoi argument");
    }
    try {
        // 4444444444 is larger than the biggest 32-bit int, 2147483647, so it is reported as out
        // of range and not as unreadable.
        SameIpAddress("1.2.3.4", "1.2.3.4444444444");
        ADD_FAILURE() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stoi argument out of range");
    }
    EXPECT_TRUE(EnsureWinsock());
}

// One address entry of the platform's list.
platform::AdapterAddress entry(uint32_t index, const char* name, const char* ip, const char* mask,
                               platform::OperState state = platform::OperState::Up)
{
    platform::AdapterAddress a;
    a.interfaceIndex = index;
    a.interfaceName = name;
    EXPECT_TRUE(platform::ipv4FromText(ip, a.address));
    EXPECT_TRUE(platform::ipv4FromText(mask, a.mask));
    // Set even for entries whose state is Down or LowerLayerDown, so those are left out because of
    // operState and not because of this flag.
    a.up = true;
    a.linkType = platform::kLinkTypeEthernet;
    a.operState = state;
    // The last byte repeats the interface index, which lets a test tell from the MAC which entry
    // an adapter was built from.
    a.mac = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(index)};
    return a;
}

// The host as the fixed list shows it: three usable Ethernet adapters among links that are left out.
std::vector<platform::AdapterAddress> fixedHost()
{
    std::vector<platform::AdapterAddress> list;
    platform::AdapterAddress lo = entry(1, "lo", "127.0.0.1", "255.0.0.0", platform::OperState::Unknown);
    lo.loopback = true;
    lo.linkType = platform::kLinkTypeLoopback;
    list.push_back(lo);
    list.push_back(entry(2, "eth0", "10.0.0.5", "255.255.255.0"));
    // The platform entry holds the gateway with the first octet as the highest byte, while the
    // adapter's GetGateway is printed through IpAddressToString, which expects network order. The
    // enumeration test therefore covers the conversion between the two.
    list.back().gateway = 0x0A000001; // 10.0.0.1
    platform::AdapterAddress wlan = entry(3, "wlan0", "10.1.0.5", "255.255.255.0");
    // Link type, state and address would all pass, so this flag alone keeps the adapter out.
    wlan.wireless = true;
    list.push_back(wlan);
    list.push_back(entry(4, "eth1", "10.2.0.5", "255.255.255.0", platform::OperState::Down));
    platform::AdapterAddress tun = entry(5, "tun0", "10.3.0.5", "255.255.255.0");
    tun.linkType = 65534; // no hardware header
    list.push_back(tun);
    // Unknown state counts as usable; two addresses in the system's order.
    list.push_back(entry(6, "eth2", "192.168.5.10", "255.255.255.0", platform::OperState::Unknown));
    list.push_back(entry(7, "veth9", "10.4.0.5", "255.255.255.0", platform::OperState::LowerLayerDown));
    platform::AdapterAddress unread = entry(8, "eth3", "10.5.0.5", "255.255.255.0");
    // An entry whose link details could not be read is left out, although its other fields look
    // usable.
    unread.linkKnown = false;
    list.push_back(unread);
    // The second address of eth2 comes after entries of other interfaces, so grouping by adapter
    // cannot rely on neighbouring entries.
    list.push_back(entry(6, "eth2", "192.168.5.11", "255.255.255.0", platform::OperState::Unknown));
    list.push_back(entry(9, "eth4", "172.16.0.9", "255.255.0.0", platform::OperState::Dormant));
    list.push_back(entry(9, "eth4", "172.16.0.10", "255.255.0.0", platform::OperState::Dormant));
    // The same address on a second interface does not remove either adapter; the conflict test
    // uses this pair to show that the search ends at the first match.
    list.push_back(entry(10, "eth5", "172.16.0.10", "255.255.0.0")); // the same address again
    return list;
}

std::vector<std::string> texts(const NetworkAdapter& adapter)
{
    std::vector<std::string> out;
    for (const AdapterAddress& a : adapter.GetAddresses())
        out.push_back(a.IpText() + "/" + a.MaskText() + " bc " + a.BroadcastText());
    return out;
}

TEST(NetworkAdapters, UsableEthernetAdaptersFromAFixedList)
{
    platform::FixedAdapterSource source(fixedHost());
    network_config config;
    EnumerateAdapters(config, source);
    const std::vector<NetworkAdapter> adapters = config.GetAdapters();
    // Kept are eth0, eth2, eth4 and eth5, in the order of their first entries. The size is
    // asserted because the lines below index the list.
    ASSERT_EQ(adapters.size(), 4u);
    EXPECT_EQ(adapters[0].GetFriendlyName(), "eth0");
    EXPECT_EQ(IpAddressToString(adapters[0].GetGateway()), "10.0.0.1");
    EXPECT_EQ(adapters[0].GetMac(), (std::array<uint8_t, 6>{0x02, 0, 0, 0, 0, 2}));
    EXPECT_EQ(texts(adapters[0]), (std::vector<std::string>{"10.0.0.5/255.255.255.0 bc 10.0.0.255"}));
    EXPECT_EQ(adapters[1].GetFriendlyName(), "eth2");
    EXPECT_EQ(adapters[1].GetGateway(), 0u);
    EXPECT_EQ(texts(adapters[1]), (std::vector<std::string>{"192.168.5.10/255.255.255.0 bc 192.168.5.255",
                                                            "192.168.5.11/255.255.255.0 bc 192.168.5.255"}));
    EXPECT_EQ(adapters[2].GetFriendlyName(), "eth4");
    EXPECT_EQ(texts(adapters[2]), (std::vector<std::string>{"172.16.0.9/255.255.0.0 bc 172.16.255.255",
                                                            "172.16.0.10/255.255.0.0 bc 172.16.255.255"}));
    EXPECT_EQ(adapters[3].GetFriendlyName(), "eth5");
}

TEST(NetworkAdapters, UnreadableListsArePrintedOnStandardErrorAndLeaveNoAdapter)
{
    // The false makes the source fail although it holds a full host, so an empty result can come
    // only from the failed reading.
    platform::FixedAdapterSource source(fixedHost(), false);
    network_config config;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EnumerateAdapters(config, source);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(config.GetAdapters().empty());
    // The error numbers are left open except that they must not be 0. Both messages have to
    // appear, in this order, and nothing may go to standard output.
    EXPECT_THAT(printed, testing::MatchesRegex("GetAdaptersAddresses failed with error: [1-9][0-9]*\n"
                                               "GetAdaptersInfo failed with error: [1-9][0-9]*\n"));
}

TEST(NetworkAdapters, ConflictIsTheFirstAdapterAddressEqualToTheDevice)
{
    platform::FixedAdapterSource source(fixedHost());
    network_config config;
    EnumerateAdapters(config, source);
    const std::vector<NetworkAdapter> adapters = config.GetAdapters();
    gentl_test::ScopedLogLevel debug(GenTLCore::kLogLevelDebug);
    struct Case {
        const char* device;
        bool conflict;
    };
    // Unlike IpStringToInt, which ignores a fifth part, the conflict test rejects "10.0.0.5.1"
    // even though its first four numbers are those of eth0.
    const Case cases[] = {
        // The second address of the third adapter; the fourth holds it too, but the test stops at the
        // first.
        {"172.16.0.10", true},
        {"10.0.0.05", true}, // the same four numbers
        {"10.0.0.6", false},
        {"10.1.0.5", false}, // the wireless adapter's address is not in the list
        {"127.0.0.1", false},
        // Not four numbers: no conflict, and no error escapes.
        {"", false},
        {"not an address", false},
        {"10.0.0", false},
        {"10.0.0.5.1", false},
        {"10.0.0.x", false},
        {"10.0.0.99999999999", false},
    };
    for (const Case& c : cases) {
        gentl_test::CapturedOutput out;
        bool conflict = false;
        EXPECT_NO_THROW(conflict = HasNicIpConflict(c.device, adapters)) << c.device;
        EXPECT_EQ(conflict, c.conflict) << c.device;
        std::vector<std::string> expected;
        if (c.conflict)
            expected.push_back(std::string("Device ") + c.device + " ip conflicts with NIC ip:" +
                               (c.device[1] == '7' ? "172.16.0.10" : "10.0.0.5"));
        EXPECT_EQ(interfaceLines(out), expected) << c.device;
    }
}

TEST(NetworkAdapters, VethLinksOfATestNamespace)
{
    TestNetworkNamespace ns;
    std::string why;
    // Creating a namespace can be refused by the host, so the test is skipped with the reason
    // instead of failing.
    if (!ns.Create(why))
        GTEST_SKIP() << why;
    // The order matters: a link must exist before it gets an address, and the default route comes
    // last because the kernel accepts it only once va is up and has an address in the gateway's
    // network.
    const std::vector<std::string> steps = {
        "link set lo up",
        "link add va type veth peer name vb",
        "link add vc type veth peer name vd",
        "addr add 192.0.2.1/24 dev va",
        "addr add 192.0.2.7/24 dev va",
        "addr add 192.0.2.2/24 dev vb",
        "addr add 198.51.100.1/24 dev vc",
        "link set va up",
        "link set vb up",
        "link set vc up", // its peer vd stays down: no carrier
        "route add default via 192.0.2.254 dev va",
    };
    for (const std::string& step : steps)
        ASSERT_TRUE(ns.Ip(step)) << step;

    std::vector<NetworkAdapter> adapters;
    ASSERT_TRUE(ns.Run([&] {
        // Link states follow a moment after the links are set up: wait until the kernel reports them.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Counts addresses, not links: two on va, one on vb and one on vc make the expected 4. vd
        // has no address and so is not in the IPv4 list, and lo is excluded by name. A failed
        // listing counts as 0 and is simply tried again.
        auto settled = [] {
            platform::SystemAdapterSource system;
            std::vector<platform::AdapterAddress> list;
            int seen = 0;
            if (system.listIpv4Addresses(list) == 0)
                for (const platform::AdapterAddress& a : list)
                    if ((a.interfaceName != "vc" && a.interfaceName != "lo" &&
                         a.operState == platform::OperState::Up) ||
                        (a.interfaceName == "vc" && (a.operState == platform::OperState::LowerLayerDown ||
                                                     a.operState == platform::OperState::Down)))
                        ++seen;
            return seen == 4;
        };
        while (!settled()) {
            // This assertion leaves only the lambda. The adapter list is then still empty, so the
            // size check after Run stops the test as well.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "links never reached their states";
            std::this_thread::yield();
        }
        network_config config;
        // Without a source argument the system's own list is read, so the call has to happen
        // inside the namespace; the copied adapters can be examined outside it.
        EnumerateAdapters(config);
        adapters = config.GetAdapters();
    }));
    // In the kernel's order, which need not be the order the links were made in.
    ASSERT_EQ(adapters.size(), 2u);
    const bool va_first = adapters[0].GetFriendlyName() == "va";
    const NetworkAdapter& va = adapters[va_first ? 0 : 1];
    const NetworkAdapter& vb = adapters[va_first ? 1 : 0];
    EXPECT_EQ(va.GetFriendlyName(), "va");
    EXPECT_EQ(IpAddressToString(va.GetGateway()), "192.0.2.254");
    EXPECT_EQ(texts(va), (std::vector<std::string>{"192.0.2.1/255.255.255.0 bc 192.0.2.255",
                                                   "192.0.2.7/255.255.255.0 bc 192.0.2.255"}));
    // The kernel chooses the address of a veth link, so the test can ask only that it is not all
    // zero.
    EXPECT_NE(va.GetMac(), (std::array<uint8_t, 6>{}));
    EXPECT_EQ(vb.GetFriendlyName(), "vb");
    EXPECT_EQ(vb.GetGateway(), 0u);
    EXPECT_EQ(texts(vb), (std::vector<std::string>{"192.0.2.2/255.255.255.0 bc 192.0.2.255"}));
    EXPECT_TRUE(HasNicIpConflict("192.0.2.7", adapters));
    // vc holds this address but has no carrier and was left out of the list, so it cannot cause a
    // conflict.
    EXPECT_FALSE(HasNicIpConflict("198.51.100.1", adapters));
}

} // namespace
