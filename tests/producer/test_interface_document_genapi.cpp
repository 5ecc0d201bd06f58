// The interface document in a GenApi engine (Aravis) over the product interface's own port, in process:
// every readable feature under Root reads without error with no device and with a discovered sensor, the
// selected device's features follow the selector, the network features show the sensor's addresses, and
// the forced configuration is locked while the sensor asks for authentication.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "tests/producer/GenApiCacheWalk.h"
#include "tests/producer/GenApiPortDevice.h"
#include "tests/producer/ProductInterfaceFixture.h"

namespace {

using genapi_test::FeatureState;
using genapi_test::PortNodeMap;
using producer_test::ProductInterface;

// The features the device selector selects.
const char* const kSelected[] = {
    "DeviceID",           "DeviceVendorName",     "DeviceModelName",       "DeviceAccessStatus",
    "DeviceSerialNumber", "DeviceUserID",         "DeviceTLVersionMajor",  "DeviceTLVersionMinor",
    "DeviceIPAddress",    "DeviceSubnetMask",     "DeviceGateway",         "DeviceMACAddress",
    "DeviceForceIP",      "DeviceForceIPAddress", "DeviceForceSubnetMask", "DeviceForceGateway",
};
const char* const kForceFeatures[] = {"DeviceForceIP", "DeviceForceIPAddress", "DeviceForceSubnetMask",
                                      "DeviceForceGateway"};

class InterfaceNodeMap : public ProductInterface {
protected:
    void SetUp() override
    {
        ProductInterface::SetUp();
        ASSERT_TRUE(itf);
        node_map = std::make_unique<PortNodeMap>(*itf);
    }
    void TearDown() override
    {
        node_map.reset();
        ProductInterface::TearDown();
    }
    bool IsLocked(const char* name)
    {
        GError* error = nullptr;
        const bool locked = arv_gc_feature_node_is_locked(node_map->Feature(name), &error);
        EXPECT_EQ(error, nullptr) << name;
        g_clear_error(&error);
        return locked;
    }
    // Every feature read without error.
    std::map<std::string, FeatureState> CleanSweep()
    {
        const std::map<std::string, FeatureState> features = node_map->Sweep();
        for (const auto& [name, feature] : features)
            EXPECT_EQ(feature.error, "") << name;
        return features;
    }

    std::unique_ptr<PortNodeMap> node_map;
};

TEST_F(InterfaceNodeMap, WithoutDevicesTheSelectionIsUnavailable)
{
    node_map->Execute("DeviceUpdateList");
    const auto features = CleanSweep();
    EXPECT_FALSE(features.at("DeviceSelector").available);
    for (const char* name : kSelected)
        EXPECT_FALSE(node_map->IsAvailable(name)) << name;
    EXPECT_EQ(node_map->Integer("DeviceSelector_ValDisp"), 0);
    EXPECT_EQ(node_map->Integer("DeviceUserID_AvailCalc"), 0);
    for (const char* name : {"InterfaceTLVersionMajor", "InterfaceTLVersionMinor", "DeviceTLVersionMajor",
                             "DeviceTLVersionMinor"})
        EXPECT_FALSE(node_map->IsAvailable(name)) << name;
    EXPECT_EQ(node_map->Text("InterfaceType"), "Custom");
}

TEST_F(InterfaceNodeMap, DiscoveredSensorShowsItsAddresses)
{
    peer.Script({SensorRecord()});
    node_map->Execute("DeviceUpdateList");
    const auto features = CleanSweep();
    EXPECT_TRUE(features.at("DeviceSelector").available);
    for (const char* name : kSelected) {
        if (std::string(name) == "DeviceTLVersionMajor" || std::string(name) == "DeviceTLVersionMinor")
            EXPECT_FALSE(node_map->IsAvailable(name)) << name << ": TL versions are not available";
        else
            EXPECT_TRUE(node_map->IsAvailable(name)) << name;
    }
    EXPECT_EQ(node_map->Text("DeviceAccessStatus"), "ReadWrite");
    EXPECT_EQ(node_map->Text("DeviceModelName"), sensor_config.articleNumber);
    EXPECT_EQ(node_map->Text("DeviceSerialNumber"), sensor_config.serialNumber);
    EXPECT_EQ(node_map->Text("DeviceUserID"), "emulated sensor");
    EXPECT_EQ(GenTLCore::Quorvel::IpIntToString(static_cast<uint32_t>(node_map->Integer("DeviceIPAddress"))),
              sensor_address);
    EXPECT_EQ(node_map->Integer("DeviceSubnetMask"), 0xFF000000);
    EXPECT_EQ(node_map->Integer("DeviceGateway"), 0x7F0000FE);
    EXPECT_EQ(node_map->Integer("DeviceMACAddress"), 0x02005E100042);
    EXPECT_EQ(node_map->Integer("DeviceForceIPAddress"), GenTLCore::Quorvel::IpStringToInt(sensor_address));
    for (const char* name : kForceFeatures)
        EXPECT_FALSE(IsLocked(name)) << name;

    // Written through the engine, a force value reads back.
    EXPECT_TRUE(node_map->SetInteger("DeviceForceGateway", 0x7F000001));
    EXPECT_EQ(node_map->Integer("DeviceForceGateway"), 0x7F000001);
}

TEST_F(InterfaceNodeMap, AuthenticationLocksTheForcedConfiguration)
{
    emu::DiscoveryIdentity record = SensorRecord();
    record.authentication = true;
    peer.Script({record});
    node_map->Execute("DeviceUpdateList");
    CleanSweep();
    for (const char* name : kForceFeatures)
        EXPECT_TRUE(IsLocked(name)) << name;
    // The values stay readable.
    EXPECT_EQ(node_map->Integer("DeviceForceIPAddress"), GenTLCore::Quorvel::IpStringToInt(sensor_address));
}

// The random walk of GenApiCacheWalk.h over the interface's own port, with
// a discovered sensor: no register is served stale by a caching engine.  The document's port has no
// invalidators of its own.
TEST_F(InterfaceNodeMap, ACachingEngineShowsNoStaleRegisterOnARandomWalk)
{
    peer.Script({SensorRecord()});
    genapi_test::CacheWalkPlan plan;
    plan.seed = genapi_test::WalkSeed(23);
    plan.writes = genapi_test::WalkWrites(40); // a device list update waits for the discovery answers
    plan.make = [this] { return std::make_unique<PortNodeMap>(*itf); };
    plan.starts = {{{"DeviceUpdateList", "1"}}};
    const genapi_test::CacheWalkFigures figures = genapi_test::RunCacheWalk(plan);
    std::printf("interface cache walk, seed %llu: %s\n", static_cast<unsigned long long>(plan.seed),
                ::testing::PrintToString(figures).c_str());
    EXPECT_GE(figures.writes, static_cast<uint64_t>(plan.writes) / 2);
    EXPECT_TRUE(figures.mismatches.empty()) << ::testing::PrintToString(figures.mismatches);
}

} // namespace
