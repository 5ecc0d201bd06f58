// The local device document in a GenApi engine (Aravis) over an open product device's own port, in
// process, against an emulated sensor: every readable feature under Root reads without error, the
// connection status follows a lost sensor once UpdateConnectionStatus runs, the events-engine features
// are not implemented and their registers never read, and the stream selection follows the device's
// streams.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "tests/producer/GenApiCacheWalk.h"
#include "tests/producer/GenApiPortDevice.h"
#include "tests/producer/ProductDeviceFixture.h"

namespace {

using genapi_test::FeatureState;
using genapi_test::PortNodeMap;
using producer_test::GenTLLocalDeviceQV;
using producer_test::ProductDeviceFixture;
using producer_test::SmartPointer;

constexpr auto kDocumentWait = std::chrono::seconds(20);

class LocalDeviceNodeMap : public ProductDeviceFixture {
protected:
    void SetUp() override
    {
        ProductDeviceFixture::SetUp();
        device = MakeDevice(SensorTag());
        ASSERT_EQ(Open(device, hdev), GC_ERR_SUCCESS);
        node_map = std::make_unique<PortNodeMap>(*device);
    }
    void TearDown() override
    {
        node_map.reset();
        ProductDeviceFixture::TearDown();
    }
    std::map<std::string, FeatureState> CleanSweep()
    {
        const std::map<std::string, FeatureState> features = node_map->Sweep();
        for (const auto& [name, feature] : features) {
            // Its port holds the data of a delivered device-lost event; without one there is nothing to read.
            if (name == "EventDeviceLost")
                continue;
            EXPECT_EQ(feature.error, "") << name;
        }
        return features;
    }

    SmartPointer<GenTLLocalDeviceQV> device;
    void* hdev = nullptr;
    std::unique_ptr<PortNodeMap> node_map;
};

TEST_F(LocalDeviceNodeMap, SweepReadsEveryFeatureAndNeverTheEventsEngine)
{
    const auto features = CleanSweep();
    EXPECT_EQ(features.at("DeviceConnectionStatus").value, "Active");
    EXPECT_EQ(features.at("EventNotification").value, "On");
    EXPECT_EQ(features.at("DeviceAccessStatus").value, "OpenReadWrite");
    EXPECT_EQ(features.at("DeviceModelName").value, "QV-3D-1200-01");
    EXPECT_EQ(features.at("DeviceSerialNumber").value, "22110042");
    EXPECT_EQ(features.at("DeviceType").value, "Custom");
    for (const char* name : {"DeviceEventsThreadSchedulingPolicy", "DeviceEventsThreadPriority",
                             "DeviceEventsThreadApplyPriority"})
        EXPECT_FALSE(features.count(name) != 0 && features.at(name).implemented) << name;
    for (const genapi_test::PortAccess& access : node_map->Log())
        EXPECT_TRUE(access.address < 0x20000008 || access.address > 0x20000013)
            << "events-engine register read at " << std::hex << access.address;

    // The stream selection follows the device's streams.
    uint32_t streams = 0;
    ASSERT_EQ(device->GetNumDataStreams(&streams), GC_ERR_SUCCESS);
    EXPECT_EQ(features.at("StreamSelector").available, streams > 0);
    if (streams == 0) {
        EXPECT_EQ(node_map->Integer("StreamSelector_ValDisp"), 0);
        EXPECT_FALSE(node_map->IsAvailable("StreamID"));
    } else {
        char id[256] = {};
        size_t size = sizeof id;
        ASSERT_EQ(device->GetDataStreamID(0, id, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(features.at("StreamID").value, id);
    }
}

TEST_F(LocalDeviceNodeMap, ConnectionStatusFollowsALostSensor)
{
    EXPECT_EQ(node_map->Text("DeviceConnectionStatus"), "Active");
    node_map->Execute("UpdateConnectionStatus");
    EXPECT_EQ(node_map->Text("DeviceConnectionStatus"), "Active");

    emulator->dropControlConnection();
    ASSERT_TRUE(sdktest::eventually([&] { return device->GetSdkHandle() == nullptr; }, kDocumentWait));
    node_map->Execute("UpdateConnectionStatus");
    EXPECT_EQ(node_map->Text("DeviceConnectionStatus"), "Inactive");
    CleanSweep();
}

// The random walk of GenApiCacheWalk.h over the local device's own port: no
// register is served stale by a caching engine.  The document's port has no invalidators of its own.
TEST_F(LocalDeviceNodeMap, ACachingEngineShowsNoStaleRegisterOnARandomWalk)
{
    genapi_test::CacheWalkPlan plan;
    plan.seed = genapi_test::WalkSeed(23);
    plan.writes = genapi_test::WalkWrites(60);
    plan.make = [this] { return std::make_unique<PortNodeMap>(*device); };
    const genapi_test::CacheWalkFigures figures = genapi_test::RunCacheWalk(plan);
    std::printf("local device cache walk, seed %llu: %s\n", static_cast<unsigned long long>(plan.seed),
                ::testing::PrintToString(figures).c_str());
    EXPECT_GE(figures.writes, static_cast<uint64_t>(plan.writes) / 2);
    EXPECT_TRUE(figures.mismatches.empty()) << ::testing::PrintToString(figures.mismatches);
}

} // namespace
