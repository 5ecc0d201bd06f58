// The system adapter source inside namespaces made by the test: link states, the wireless flag and
// the default gateway of each interface from the main routing table.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/NetworkAdapters.h"
#include "tests/support/TestNetworkNamespace.h"

namespace {

using platform::AdapterAddress;
using platform::OperState;

// Builds veth links, addresses and routes in a fresh network namespace and checks the rows that
// SystemAdapterSource lists for them. Each test runs its ip steps in order, polls through listWhen
// until stateOf reports the states it needs, then looks up rows by address with find and compares
// their fields. Without the polling, a state read right after the last step could still be a
// passing one. Where the namespace cannot be created, the test is skipped with the reason Create
// gives.
constexpr platform::Ipv4 ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return a << 24 | b << 16 | c << 8 | d;
}

// Returns the first row with that address, or null. The pointer leads into the caller's list, so
// it holds only while that list lives unchanged.
const AdapterAddress* find(const std::vector<AdapterAddress>& list, platform::Ipv4 address)
{
    for (const AdapterAddress& entry : list)
        if (entry.address == address)
            return &entry;
    return nullptr;
}

// Lists the namespace's addresses until `settled` holds for the list (link states change a moment after
// the links are set up), for at most a generous time.
std::vector<AdapterAddress> listWhen(const TestNetworkNamespace& ns,
                                     const std::function<bool(const std::vector<AdapterAddress>&)>& settled)
{
    std::vector<AdapterAddress> list;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    EXPECT_TRUE(ns.Run([&] {
        platform::SystemAdapterSource source;
        // The list is read at least once. A timeout records a failure but still hands back the
        // last list read.
        do {
            EXPECT_EQ(source.listIpv4Addresses(list), 0);
            if (settled(list))
                return;
            std::this_thread::yield();
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << "the links never reached the states the test set up";
    }));
    return list;
}

// A missing address counts as NotPresent, so a predicate that asks for Up or for no carrier keeps
// waiting until the address is listed.
OperState stateOf(const std::vector<AdapterAddress>& list, platform::Ipv4 address)
{
    const AdapterAddress* entry = find(list, address);
    return entry == nullptr ? OperState::NotPresent : entry->operState;
}

// A veth link whose peer is down has no carrier: the kernel calls that "lower layer down" for a link
// stacked on another, "down" otherwise.
bool noCarrier(OperState state)
{
    return state == OperState::LowerLayerDown || state == OperState::Down;
}

TEST(NetworkAdapterSource, StatesAndGatewaysOfVethLinks)
{
    TestNetworkNamespace ns;
    std::string why;
    if (!ns.Create(why))
        GTEST_SKIP() << why;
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
        "link set vc up", // its peer vd stays down
        "route add default via 192.0.2.254 dev va metric 100",
        "route add default via 192.0.2.253 dev va metric 50",
        "route add default via 192.0.2.200 dev va table 100", // not the main table
        "route add 203.0.113.0/24 via 192.0.2.250 dev va",    // not a default route
    };
    for (const std::string& step : steps)
        ASSERT_TRUE(ns.Ip(step)) << step;

    const auto list = listWhen(ns, [](const std::vector<AdapterAddress>& l) {
        return stateOf(l, ip(192, 0, 2, 1)) == OperState::Up &&
               stateOf(l, ip(192, 0, 2, 2)) == OperState::Up && noCarrier(stateOf(l, ip(198, 51, 100, 1)));
    });
    struct Expected {
        platform::Ipv4 address;
        const char* name;
        platform::Ipv4 gateway;
        uint16_t linkType;
    };
    const Expected expected[] = {
        {ip(192, 0, 2, 1), "va", ip(192, 0, 2, 253), platform::kLinkTypeEthernet},
        {ip(192, 0, 2, 7), "va", ip(192, 0, 2, 253), platform::kLinkTypeEthernet},
        {ip(192, 0, 2, 2), "vb", 0, platform::kLinkTypeEthernet},
        {ip(198, 51, 100, 1), "vc", 0, platform::kLinkTypeEthernet},
        {ip(127, 0, 0, 1), "lo", 0, platform::kLinkTypeLoopback},
    };
    for (const Expected& e : expected) {
        const AdapterAddress* entry = find(list, e.address);
        ASSERT_NE(entry, nullptr) << e.name;
        EXPECT_EQ(entry->interfaceName, e.name);
        EXPECT_EQ(entry->gateway, e.gateway) << e.name << ": " << platform::ipv4ToText(entry->gateway);
        EXPECT_EQ(entry->linkType, e.linkType) << e.name;
        EXPECT_FALSE(entry->wireless) << e.name;
    }
    EXPECT_TRUE(find(list, ip(127, 0, 0, 1))->loopback);
}

TEST(NetworkAdapterSource, GatewaysOfAMultipathDefaultRoute)
{
    TestNetworkNamespace ns;
    std::string why;
    if (!ns.Create(why))
        GTEST_SKIP() << why;
    const std::vector<std::string> steps = {
        "link add va type veth peer name vb",
        "link add vc type veth peer name vd",
        "addr add 10.1.0.1/24 dev va",
        "addr add 10.2.0.1/24 dev vc",
        "link set va up",
        "link set vb up",
        "link set vc up",
        "link set vd up",
        "route add default nexthop via 10.1.0.254 dev va nexthop via 10.2.0.254 dev vc",
    };
    for (const std::string& step : steps)
        ASSERT_TRUE(ns.Ip(step)) << step;
    const auto list = listWhen(ns, [](const std::vector<AdapterAddress>& l) {
        return stateOf(l, ip(10, 1, 0, 1)) == OperState::Up && stateOf(l, ip(10, 2, 0, 1)) == OperState::Up;
    });
    ASSERT_NE(find(list, ip(10, 1, 0, 1)), nullptr);
    ASSERT_NE(find(list, ip(10, 2, 0, 1)), nullptr);
    EXPECT_EQ(find(list, ip(10, 1, 0, 1))->gateway, ip(10, 1, 0, 254));
    EXPECT_EQ(find(list, ip(10, 2, 0, 1))->gateway, ip(10, 2, 0, 254));
}

} // namespace
