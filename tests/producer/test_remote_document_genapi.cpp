// The remote device document in a GenApi engine (Aravis) over the product's remote device port, in
// process, against an emulated sensor: the document is fetched through the port, every readable feature
// under Root reads without error, and features written through the engine reach the sensor as commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gentl_producers/GenTessarune/DeviceTagQV.h"
#include "gentl_producers/GenTessarune/GenTLLibraryQV.h"
#include "gentl_producers/GenTessarune/GenTLRemoteDeviceQV.h"
#include "tests/producer/GenApiPortDevice.h"
#include "tests/producer/ProducerFixture.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/GenTLHandle.h"

namespace {

using namespace GenTLCore;
using namespace GenTLCore::Quorvel;
using genapi_test::FeatureState;
using genapi_test::PortNodeMap;

class RemoteNodeMap : public producer_test::ProducerFixture {
protected:
    void SetUp() override
    {
        ProducerFixture::SetUp();
        GetBrandingControl()->Configure(CreateProductBranding());
        ASSERT_NE(Connect(), nullptr);
        shared = SmartPointer<SensorInterface>(new SensorInterface(handle));
        remote = MakeFinishedHandle<GenTLRemoteDeviceQV>(SmartPointer<DeviceTag>(new DeviceTagQV()), shared);
        node_map = std::make_unique<PortNodeMap>(*remote);
    }
    void TearDown() override
    {
        node_map.reset();
        remote.Reset();
        shared.Reset();
        GetBrandingControl()->Configure(SmartPointer<GenTLBranding>());
        ProducerFixture::TearDown();
    }

    SmartPointer<SensorInterface> shared;
    SmartPointer<GenTLRemoteDeviceQV> remote;
    std::unique_ptr<PortNodeMap> node_map;
};

// Features the sweep cannot read as text: the chunk values live in a delivered buffer, not behind the
// port, and the engine has no text form for a raw data block (read below as bytes).
const std::map<std::string, std::string> kNotReadAsText = {
    {"ChunkTimestamp", "Buffer not found"},
    {"ChunkOvertriggerCounter", "Buffer not found"},
    {"ChunkCRC", "Buffer not found"},
    {"GenDCDescriptor", "Don't know how to set value from string"},
    {"GenDCFlowMappingTable", "Don't know how to set value from string"},
};

TEST_F(RemoteNodeMap, SweepReadsEveryFeature)
{
    const std::map<std::string, FeatureState> features = node_map->Sweep();
    size_t read = 0;
    for (const auto& [name, feature] : features) {
        const auto known = kNotReadAsText.find(name);
        if (known != kNotReadAsText.end())
            EXPECT_NE(feature.error.find(known->second), std::string::npos) << name << ": " << feature.error;
        else
            EXPECT_EQ(feature.error, "") << name;
        read += feature.readable && feature.available && feature.implemented && feature.error.empty();
    }
    // The twelve top-level categories and features of each were met.
    for (const char* name :
         {"AcquisitionControl", "LightControl", "AnalogControl", "Filter3dControl", "ImageFormatControl",
          "DeviceControl", "DigitalIOControl", "TransportLayerControl", "Scan3dControl",
          "CounterAndTimerControl", "ChunkDataControl", "UserSetControl", "Width", "Height", "ExposureTime",
          "DeviceSerialNumber", "TimerDelay", "LineMode"})
        EXPECT_EQ(features.count(name), 1u) << name;
    EXPECT_GT(read, 50u);
    EXPECT_EQ(features.at("Width").value, emulator->featureValue("Width"));
    EXPECT_EQ(features.at("Height").value, emulator->featureValue("Height"));
    EXPECT_EQ(features.at("DeviceSerialNumber").value, emulator->config().serialNumber);
}

TEST_F(RemoteNodeMap, GenDCBlocksReadAsBytesOfTheirAnnouncedLength)
{
    const struct {
        const char* name;
        guint64 length;
        std::string begins;
    } blocks[] = {{"GenDCDescriptor", 544, "GNDC"},
                  {"GenDCFlowMappingTable", 32, std::string("\0\x70\0\0", 4)}};
    for (const auto& block : blocks) {
        SCOPED_TRACE(block.name);
        ArvGcRegister* node = ARV_GC_REGISTER(node_map->Feature(block.name));
        GError* error = nullptr;
        const guint64 length = arv_gc_register_get_length(node, &error);
        ASSERT_EQ(error, nullptr) << error->message;
        ASSERT_EQ(length, block.length);
        std::string bytes(length, '\0');
        arv_gc_register_get(node, bytes.data(), length, &error);
        ASSERT_EQ(error, nullptr) << error->message;
        EXPECT_EQ(bytes.substr(0, 4), block.begins);
    }
}

TEST_F(RemoteNodeMap, FeaturesWrittenThroughTheEngineReachTheSensor)
{
    GError* error = nullptr;
    arv_gc_float_set_value(ARV_GC_FLOAT(node_map->Feature("Gain")), 3.0, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    EXPECT_EQ(emulator->featureValue("Gain"), "3");
    EXPECT_EQ(arv_gc_float_get_value(ARV_GC_FLOAT(node_map->Feature("Gain")), &error), 3.0);
    ASSERT_EQ(error, nullptr) << error->message;

    // The selected line's mode is asked of the line the selector names.
    arv_gc_enumeration_set_string_value(ARV_GC_ENUMERATION(node_map->Feature("LineSelector")), "Line2",
                                        &error);
    ASSERT_EQ(error, nullptr) << error->message;
    seam.ClearCalls();
    node_map->Text("LineMode");
    const std::vector<std::string> calls = seam.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "ReadData GetEA2LineMode"), calls.end());
}

} // namespace
