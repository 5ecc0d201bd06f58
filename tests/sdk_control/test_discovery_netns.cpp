// ctest-labels: tsan
// Discovery and network set-up end to end, with the real broadcast: an SDK namespace joined by veth
// pairs to two sensor namespaces, all made by this test and deleted afterwards. Addresses come from
// 192.0.2.0/24 and exist only inside those namespaces; the machine's own interfaces are never used.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "sdk/control/Discovery.h"
#include "sdk/control/NetworkSetupCredentials.h"
#include "sdk/control/OrtivaneSDK.h"
#include "tests/support/WaitFor.h"
#include "tools/emulator/DiscoveryResponder.h"

namespace {

constexpr const char* kNamespaceCredential = "QUJDREVGR0hJSktMTU5PUA==";

bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Three namespaces: "sdk" with two veth links, one to each sensor namespace.
//   sdk  192.0.2.1/25   <-> s1 192.0.2.10/25
//   sdk  192.0.2.129/25 <-> s2 192.0.2.140/25
// The sdk side also holds 192.0.2.5/25, which the kernel marks secondary: discovery must not use it.
class Topology {
public:
    bool create(std::string& why)
    {
        if (geteuid() != 0) {
            why = "network namespaces need root";
            return false;
        }
        const std::string tag = "ortd" + std::to_string(getpid());
        sdk_ = tag + "sdk";
        s1_ = tag + "s1";
        s2_ = tag + "s2";
        for (const std::string* ns : {&sdk_, &s1_, &s2_}) {
            if (!run("ip netns add " + *ns)) {
                why = "'ip netns add' failed (no permission or no iproute2)";
                return false;
            }
            made_.push_back(*ns);
        }
        const std::string a1 = "od" + std::to_string(getpid()) + "a";
        const std::string b1 = "od" + std::to_string(getpid()) + "b";
        const std::string a2 = "od" + std::to_string(getpid()) + "c";
        const std::string b2 = "od" + std::to_string(getpid()) + "d";
        const std::vector<std::string> steps = {
            // Both ends are made directly inside the namespaces.
            "ip link add " + a1 + " netns " + sdk_ + " type veth peer name " + b1 + " netns " + s1_,
            "ip link add " + a2 + " netns " + sdk_ + " type veth peer name " + b2 + " netns " + s2_,
            "ip -n " + sdk_ + " link set lo up",
            "ip -n " + sdk_ + " addr add 192.0.2.1/25 dev " + a1,
            "ip -n " + sdk_ + " addr add 192.0.2.5/25 dev " + a1,
            "ip -n " + sdk_ + " addr add 192.0.2.129/25 dev " + a2,
            "ip -n " + sdk_ + " link set " + a1 + " up",
            "ip -n " + sdk_ + " link set " + a2 + " up",
            "ip -n " + s1_ + " link set lo up",
            "ip -n " + s1_ + " addr add 192.0.2.10/25 dev " + b1,
            "ip -n " + s1_ + " link set " + b1 + " up",
            "ip -n " + s2_ + " link set lo up",
            "ip -n " + s2_ + " addr add 192.0.2.140/25 dev " + b2,
            "ip -n " + s2_ + " link set " + b2 + " up",
        };
        for (const std::string& step : steps) {
            if (!run(step)) {
                why = "namespace set-up step failed: " + step;
                return false;
            }
        }
        links_ = {{sdk_, a1}, {s1_, b1}, {sdk_, a2}, {s2_, b2}};
        return true;
    }

    // The kernel puts a veth link into service a moment after both of its ends are up, in a step that
    // waits for its network lock, which other tests' namespace deletions hold for a while.  Until then
    // the link transmits nothing and drops datagrams without an error, so a broadcast sent in between
    // never reaches its sensor.  The step also sets the operational state "UP" that the link reports.
    bool linksInService(std::string& which) const
    {
        for (const auto& [ns, link] : links_) {
            const std::string shown = output("ip -n " + ns + " -o link show dev " + link);
            if (shown.find(" state UP ") == std::string::npos) {
                which = ns + " " + link + ": " + shown;
                return false;
            }
        }
        return true;
    }
    ~Topology()
    {
        // Deleting a namespace removes the veth ends inside it, and with them their peers.
        for (const std::string& ns : made_)
            run("ip netns del " + ns);
    }

    // Runs `work` on a thread that has entered namespace `ns`; sockets it opens stay there.
    static void inNamespace(const std::string& ns, const std::function<void()>& work)
    {
        std::thread thread([&] {
            const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << ns;
            ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
            ::close(fd);
            work();
        });
        thread.join();
    }

    std::string sdk_, s1_, s2_;

private:
    static std::string output(const std::string& command)
    {
        std::string text;
        FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
        if (pipe == nullptr)
            return text;
        char buffer[512];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            text.append(buffer, got);
        ::pclose(pipe);
        return text;
    }

    std::vector<std::string> made_;
    std::vector<std::pair<std::string, std::string>> links_; // namespace, link
};

struct Listed {
    std::map<std::string, DeviceInfo_t> bySerial;
    int32_t count = -1;
    int32_t result = 1;
};

Listed discover(const Topology& topology)
{
    Listed listed;
    Topology::inNamespace(topology.sdk_, [&] {
        listed.result = Ortivane_UpdateDeviceList(&listed.count);
        for (int32_t i = 0; i < listed.count; ++i) {
            DeviceInfo_t info{};
            info.size = sizeof info;
            if (Ortivane_GetDeviceInfo(i, &info) == 0)
                listed.bySerial[info.serialNumber] = info;
        }
    });
    return listed;
}

// Whatever happens in the test, discovery ends up without a usable address, so nothing later in
// this process can broadcast outside the namespaces.
struct NetworkGuard {
    ~NetworkGuard()
    {
        unsetenv(kSetupCredentialsVariable);
        DiscoveryNetwork none;
        none.adapters =
            std::make_shared<platform::FixedAdapterSource>(std::vector<platform::AdapterAddress>{});
        setDiscoveryNetwork(none);
    }
};

TEST(DiscoveryInNamespaces, BroadcastFindsBothSensorsAndSetupMovesOne)
{
    Topology topology;
    NetworkGuard guard;
    std::string why;
    if (!topology.create(why))
        GTEST_SKIP() << "cannot build the test network namespaces: " << why;
    std::string notInService;
    ASSERT_TRUE(testwait::WaitFor([&] { return topology.linksInService(notInService); }))
        << "a veth link never came into service: " << notInService;

    // The product's own network settings: system adapter table, 255.255.255.255, port 33001.
    setDiscoveryNetwork(DiscoveryNetwork{});
    setenv(kSetupCredentialsVariable, kNamespaceCredential, 1);

    std::unique_ptr<emu::DiscoveryResponder> sensor1;
    std::unique_ptr<emu::DiscoveryResponder> sensor2;
    const auto makeSensor = [&](const std::string& ns, const std::string& serial, const std::string& ip,
                                std::unique_ptr<emu::DiscoveryResponder>& out) {
        emu::DiscoveryResponderConfig config;
        config.identity.serialNumber = serial;
        config.identity.articleNumber = "1001234";
        config.identity.ip = ip;
        config.identity.mask = "255.255.255.128";
        config.identity.deviceType = serial == "NS-1" ? "3D Sensor" : "Tessarune";
        config.requiredCredential = kNamespaceCredential;
        out = std::make_unique<emu::DiscoveryResponder>(config);
        Topology::inNamespace(ns, [&] { ASSERT_TRUE(out->start()); });
    };
    makeSensor(topology.s1_, "NS-1", "192.0.2.10", sensor1);
    makeSensor(topology.s2_, "NS-2", "192.0.2.140", sensor2);
    ASSERT_EQ(sensor1->port(), 33001);

    Listed first = discover(topology);
    ASSERT_EQ(first.result, 0);
    EXPECT_EQ(first.count, 2) << "one answer per sensor: the secondary address and loopback send nothing";
    ASSERT_EQ(first.bySerial.count("NS-1"), 1u) << sensor1->requests().size() << " requests reached NS-1";
    ASSERT_EQ(first.bySerial.count("NS-2"), 1u) << sensor2->requests().size() << " requests reached NS-2";
    EXPECT_STREQ(first.bySerial["NS-1"].ip, "192.0.2.10");
    EXPECT_STREQ(first.bySerial["NS-2"].ip, "192.0.2.140");
    EXPECT_STREQ(first.bySerial["NS-2"].deviceType, "Tessarune");
    EXPECT_EQ(sensor1->requests().size(), 1u);
    EXPECT_EQ(sensor2->requests().size(), 1u);

    int32_t setup = 1;
    Topology::inNamespace(topology.sdk_, [&] {
        setup = Ortivane_SetupDeviceNetwork("1001234", "NS-1", "192.0.2.20", "255.255.255.128", "192.0.2.1",
                                            "moved sensor");
    });
    EXPECT_EQ(setup, 0);
    EXPECT_EQ(sensor2->identity().ip, "192.0.2.140") << "the other sensor ignores a set-up for NS-1";

    Listed second = discover(topology);
    ASSERT_EQ(second.result, 0);
    EXPECT_EQ(second.count, 2);
    EXPECT_STREQ(second.bySerial["NS-1"].ip, "192.0.2.20");
    EXPECT_STREQ(second.bySerial["NS-1"].gateway, "192.0.2.1");
    EXPECT_STREQ(second.bySerial["NS-1"].userDefinedName, "moved sensor");
    EXPECT_STREQ(second.bySerial["NS-2"].ip, "192.0.2.140");
}

} // namespace
