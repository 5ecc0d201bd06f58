/*
 * Each test gets a fresh chain of library, system and interface, where every module is registered
 * under the handle of the one above it: hsys for the system, then hitf for the interface. The
 * discovery network, the product's adapter list, the probe port and the branding are set outside
 * the fixture object, so SetUp puts them in place and TearDown replaces them for the next test. A
 * test typically scripts the peer, calls Update to run a discovery, and then looks at the result
 * through the device list or the interface registers. Register access to one device goes by way of
 * the selector, which Selected writes.
 */
#pragma once
// The product's interface module in process, as the tests of its discovery, probe and registers and of
// its document use it: the product's library opened, the interface made and opened through the pool, the
// SDK's discovery network a fixed adapter list with a unicast loopback target answered by a scripted
// peer, the product's own adapter list fixed, the reachability probe on a port of the test's choosing,
// and an emulated sensor (with its probe listener) on a loopback address of its own.  Nothing broadcasts.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gentl_producers/GenTessarune/GenTLInterfaceQV.h"
#include "gentl_producers/GenTessarune/GenTLLibraryQV.h"
#include "gentl_producers/GenTessarune/GenTLLocalDeviceQV.h"
#include "gentl_producers/GenTessarune/GenTLSystemQV.h"
#include "gentl_producers/GenTessarune/network_interfaces.h"
#include "platform/NetworkAdapters.h"
#include "platform/UdpSocket.h"
#include "sdk/control/Discovery.h"
#include "tests/producer/SdkSeam.h"
#include "tests/sdk_control/SdkTestEnvironment.h"
#include "tests/support/DiscoveryPeer.h"
#include "tools/emulator/DiscoveryResponder.h"
#include "tools/emulator/LoopbackAddress.h"
#include "vezer_izov/modules/GenTLLibrary.h"
#include "vezer_izov/modules/GenTLSystem.h"
#include "vezer_izov/runtime/GenTLBranding.h"

namespace producer_test {

using namespace GenTLCore;
using GenTLCore::Quorvel::GenTLInterfaceQV;
using GenTLCore::Quorvel::GenTLLocalDeviceQV;
using GenTLCore::Quorvel::InterfaceTagQV;
using GenTLCore::Quorvel::IpStringToInt;

inline constexpr auto kWait = std::chrono::seconds(20);
// Shared by the probe, the emulator's probe listener and Listener. They can coexist because each
// binds its own loopback address, so the address alone decides who answers.
inline constexpr uint16_t kProbePort = 18091;
inline constexpr platform::Ipv4 kLoopback1 = 0x7F000001;

// Interface register addresses.
inline constexpr uint64_t kDeviceSelector = 0x10000008;
inline constexpr uint64_t kDeviceAccessStatus = 0x1000000C;
inline constexpr uint64_t kDeviceIPAddress = 0x5FFFFF04;
inline constexpr uint64_t kDeviceSubnetMask = 0x5FFFFF0C;
inline constexpr uint64_t kDeviceGateway = 0x5FFFFF10;
// The next register listed starts eight bytes further on, so a single ReadU32 here covers half of
// that span.
inline constexpr uint64_t kDeviceMACAddress = 0x5FFFFF14;
inline constexpr uint64_t kDeviceForceIP = 0x5FFFFF1C;
inline constexpr uint64_t kDeviceForceIPAddress = 0x5FFFFF20;
inline constexpr uint64_t kDeviceForceSubnetMask = 0x5FFFFF24;
inline constexpr uint64_t kDeviceForceGateway = 0x5FFFFF28;
inline constexpr uint64_t kAuthentication = 0x5FFFFF2C;

// A text that does not parse fails the test but does not stop it; the function still returns a
// value.
inline platform::Ipv4 Ip(const std::string& text)
{
    platform::Ipv4 value = 0;
    EXPECT_TRUE(platform::ipv4FromText(text, value)) << text;
    return value;
}

using testdiscovery::DiscoveryPeer;

// A TCP listener that never accepts: a connect completes into its queue.
class Listener {
public:
    explicit Listener(const std::string& address)
    {
        // Non-blocking, so that Connected can poll an empty queue without hanging the test.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        EXPECT_GE(fd_, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kProbePort);
        EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &sa.sin_addr), 1);
        // Bound to the one address given, not to all, which leaves the same port free on the
        // emulator's address.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
        // From here the kernel completes handshakes by itself, up to the backlog, so a connecting
        // client succeeds although nothing accepts.
        EXPECT_EQ(::listen(fd_, 16), 0);
    }
    ~Listener() { ::close(fd_); }
    // Whether a connection is waiting in the queue (taken out if so).
    bool Connected()
    {
        // Takes at most one connection per call: after two connects, two calls return true and the
        // third returns false.
        const int got = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (got < 0)
            return false;
        ::close(got);
        return true;
    }

private:
    int fd_ = -1;
};

// Only article, serial and IP vary. Two records made here share one MAC address, so a test that
// needs distinct ones must change the field afterwards.
inline emu::DiscoveryIdentity Record(const std::string& article, const std::string& serial,
                                     const std::string& ip)
{
    emu::DiscoveryIdentity record;
    record.articleNumber = article;
    record.serialNumber = serial;
    record.ip = ip;
    record.mac = "02:00:5e:10:00:42";
    record.mask = "255.0.0.0";
    record.gateway = "127.0.0.254";
    record.deviceType = "3D Sensor";
    record.userDefinedName = "emulated sensor";
    record.connectedTo = "none";
    return record;
}

class ProductInterface : public testing::Test {
protected:
    // A failed ASSERT leaves SetUp early and skips the test body, but TearDown still runs; that is
    // why it checks library and sensor for null.
    void SetUp() override
    {
        sdktest::privateAppData();
        GetBrandingControl()->Configure(CreateProductBranding());
        library = CreateProductLibrary();
        ASSERT_EQ(library->InitLib(), GC_ERR_SUCCESS);
        SmartPointer<GenTLSystem> system;
        ASSERT_EQ(library->SysOpen(system), GC_ERR_SUCCESS);
        ASSERT_EQ(library->Register(system, GENTL_INVALID_HANDLE, &hsys), GC_ERR_SUCCESS);
        // The fixed networks go in before the interface exists, so it never works with the
        // machine's real adapters.
        UseDiscoveryPort(peer.Port());
        SetLocalAdapters({});
        Quorvel::SetReachabilityProbePort(kProbePort);

        itf = SmartPointer<GenTLInterfaceQV>(
            new GenTLInterfaceQV(SmartPointer<InterfaceTag>(new InterfaceTagQV())));
        itf->FinishConstruction();
        ASSERT_EQ(library->Register(itf, hsys, &hitf), GC_ERR_SUCCESS);

        sensor_address = emu::uniqueLoopbackAddress();
        emu::EmulatorConfig config;
        config.address = sensor_address;
        config.probePort = kProbePort;
        sensor = std::make_unique<emu::SensorEmulator>(config);
        sensor->start();
        // Stops here if the probe port could not be opened, since the sensor would then look
        // unreachable for a reason unrelated to the test.
        ASSERT_TRUE(sensor->probeListening());
        // Kept for SensorRecord, which takes the article and serial numbers from it.
        sensor_config = config;
    }
    void TearDown() override
    {
        // Closing comes first, while the interface object and the emulator still exist for
        // whatever the pool has to shut down.
        if (library && library->IsInitialized())
            library->CloseLib();
        itf.Reset();
        Quorvel::SetReachabilityProbePort(Quorvel::kDefaultReachabilityProbePort);
        GenTLInterfaceQV::SetAdapterSource(nullptr);
        DiscoveryNetwork none;
        // An empty adapter list instead of the default network: a discovery started after this
        // fixture finds no adapter to send on.
        none.adapters =
            std::make_shared<platform::FixedAdapterSource>(std::vector<platform::AdapterAddress>{});
        setDiscoveryNetwork(none);
        {
            // The list outlives the fixture, so devices found by one test would otherwise show up
            // in the next. The inner block releases the lock before the emulator is stopped.
            std::lock_guard<std::mutex> lock(deviceListMutex);
            deviceList.clear();
        }
        if (sensor)
            sensor->stop();
        GetBrandingControl()->Configure(SmartPointer<GenTLBranding>());
    }

    static void UseDiscoveryPort(uint16_t port)
    {
        platform::AdapterAddress local;
        local.interfaceName = "test1";
        local.interfaceIndex = 1;
        local.address = kLoopback1;
        local.mask = 0xFF000000;
        local.up = true;
        DiscoveryNetwork network;
        network.adapters =
            std::make_shared<platform::FixedAdapterSource>(std::vector<platform::AdapterAddress>{local});
        network.target = kLoopback1;
        network.port = port;
        // Well below the 1000 that Update passes, so collecting answers fits within that wait.
        network.collectMs = 300;
        setDiscoveryNetwork(network);
    }
    // The product's own adapters: one wired adapter with these addresses.
    static void SetLocalAdapters(const std::vector<std::string>& addresses)
    {
        std::vector<platform::AdapterAddress> list;
        for (const std::string& text : addresses) {
            platform::AdapterAddress a;
            a.interfaceName = "eth7";
            a.interfaceIndex = 7;
            a.address = Ip(text);
            a.mask = 0xFFFFFF00;
            a.up = true;
            a.linkType = platform::kLinkTypeEthernet;
            a.operState = platform::OperState::Up;
            list.push_back(a);
        }
        GenTLInterfaceQV::SetAdapterSource(std::make_shared<platform::FixedAdapterSource>(list));
    }
    // The fixture's sensor as discovery lists it.
    emu::DiscoveryIdentity SensorRecord()
    {
        return Record(sensor_config.articleNumber, sensor_config.serialNumber, sensor_address);
    }
    // IFUpdateDeviceList.
    GC_ERROR Update()
    {
        // The changed flag is dropped; tests judge an update by its result code and the list.
        bool changed = false;
        return itf->UpdatePublishedDeviceList(&changed, 1000);
    }
    uint32_t NumDevices()
    {
        // A start value other than zero keeps a failed call from passing as an empty list.
        uint32_t count = 99;
        EXPECT_EQ(itf->GetNumDevices(&count), GC_ERR_SUCCESS);
        return count;
    }
    std::string DeviceIdAt(uint32_t index)
    {
        // Zero-filled, so if the call fails without writing, the result is an empty string.
        char buffer[256] = {};
        size_t size = sizeof buffer;
        EXPECT_EQ(itf->GetDeviceID(index, buffer, &size), GC_ERR_SUCCESS) << index;
        return buffer;
    }
    // The device the selector names, as the product's local device.
    GenTLLocalDeviceQV* Selected(uint32_t index)
    {
        // The selection stays in force after the return, so later reads of the device registers
        // refer to this index. The pointer is null when the selected device is missing or of
        // another type, and it carries no ownership.
        EXPECT_EQ(WriteU32(kDeviceSelector, index), GC_ERR_SUCCESS);
        return dynamic_cast<GenTLLocalDeviceQV*>(itf->GetSelectedDevice());
    }
    uint32_t ReadU32(uint64_t address)
    {
        uint32_t value = 0xDEADBEEF;
        size_t size = sizeof value;
        EXPECT_EQ(itf->ReadPort(address, &value, &size), GC_ERR_SUCCESS) << std::hex << address;
        return value;
    }
    // Hands back the code without expecting success, for reads that should be refused; ReadU32
    // fails the test in that case.
    GC_ERROR ReadU32Result(uint64_t address)
    {
        uint32_t value = 0;
        size_t size = sizeof value;
        return itf->ReadPort(address, &value, &size);
    }
    GC_ERROR WriteU32(uint64_t address, uint32_t value)
    {
        size_t size = sizeof value;
        return itf->WritePort(address, &value, &size);
    }
    // IFOpenDevice and the pool's open.
    SmartPointer<GenTLLocalDevice> OpenDevice(const std::string& id, void*& hdev)
    {
        // Two steps: DevOpen yields the device object, then Register opens it under hitf and fills
        // hdev. If the first yields nothing, hdev keeps the caller's value.
        SmartPointer<GenTLLocalDevice> dev;
        EXPECT_EQ(itf->DevOpen(id.c_str(), DEVICE_ACCESS_CONTROL, dev), GC_ERR_SUCCESS) << id;
        if (!dev)
            return dev;
        EXPECT_EQ(library->Register(dev, hitf, &hdev), GC_ERR_SUCCESS) << id;
        return dev;
    }

    // Members are destroyed in reverse order, so the seam and the peer, declared first, outlast
    // the modules and the emulator that may still use them. Both also exist before SetUp, which
    // needs the peer's port.
    SdkSeam seam;
    DiscoveryPeer peer;
    SmartPointer<GenTLLibrary> library;
    void* hsys = nullptr;
    SmartPointer<GenTLInterfaceQV> itf;
    void* hitf = nullptr;
    std::string sensor_address;
    emu::EmulatorConfig sensor_config;
    std::unique_ptr<emu::SensorEmulator> sensor;
};

} // namespace producer_test
