// The remote device document in a GenApi engine (Aravis) over the product's remote device port, in
// process, against an emulated sensor: the document is fetched through the port; in 2D and with either
// 3D engine every readable feature under Root reads without error and within its limits; availability
// and locks follow the settings; the engine reads exactly the registers it must (and again after the
// writes that make them stale); commands and texts reach the sensor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gentl_producers/GenTessarune/DeviceTagQV.h"
#include "gentl_producers/GenTessarune/GenTLLibraryQV.h"
#include "gentl_producers/GenTessarune/GenTLRemoteDeviceQV.h"
#include "tests/producer/GenApiCacheWalk.h"
#include "tests/producer/GenApiPortDevice.h"
#include "tests/producer/ProducerFixture.h"
#include "tools/emulator/SensorEmulator.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/GenTLHandle.h"

namespace {

using namespace GenTLCore;
using namespace GenTLCore::Quorvel;
using genapi_test::FeatureState;
using genapi_test::PortNodeMap;
using genapi_test::WalkSettings;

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

    // Sets features in order through the engine, failing the test at the first refusal.
    void Apply(const std::vector<std::pair<const char*, const char*>>& settings)
    {
        for (const auto& [feature, value] : settings) {
            std::string message;
            ASSERT_TRUE(node_map->SetText(feature, value, &message))
                << feature << " = " << value << ": " << message;
        }
    }
    // The entries the engine offers now, in document order.
    std::vector<std::string> AvailableEntries(const char* name)
    {
        guint count = 0;
        GError* error = nullptr;
        const char** entries = arv_gc_enumeration_dup_available_string_values(
            ARV_GC_ENUMERATION(node_map->Feature(name)), &count, &error);
        EXPECT_EQ(error, nullptr) << name << ": " << (error != nullptr ? error->message : "");
        g_clear_error(&error);
        std::vector<std::string> out(entries, entries + count);
        g_free(entries);
        return out;
    }
    bool IsLocked(const char* name)
    {
        GError* error = nullptr;
        const bool locked = arv_gc_feature_node_is_locked(node_map->Feature(name), &error);
        EXPECT_EQ(error, nullptr) << name << ": " << (error != nullptr ? error->message : "");
        g_clear_error(&error);
        return locked;
    }
    double Float(const char* name)
    {
        GError* error = nullptr;
        const double value = arv_gc_float_get_value(ARV_GC_FLOAT(node_map->Feature(name)), &error);
        EXPECT_EQ(error, nullptr) << name << ": " << (error != nullptr ? error->message : "");
        g_clear_error(&error);
        return value;
    }
    // The addresses read (or written) since the log was last cleared, each once, in order.
    std::vector<uint64_t> Accessed(bool writes = false)
    {
        std::vector<uint64_t> out;
        for (const genapi_test::PortAccess& access : node_map->Log())
            if (access.write == writes && std::find(out.begin(), out.end(), access.address) == out.end())
                out.push_back(access.address);
        return out;
    }
    bool WasRead(uint64_t at)
    {
        const std::vector<uint64_t> read = Accessed();
        return std::find(read.begin(), read.end(), at) != read.end();
    }
    // The Cachable element of a register node; undefined where it names none.
    ArvGcCachable DeclaredCaching(const char* reg)
    {
        for (ArvDomNode* child = arv_dom_node_get_first_child(ARV_DOM_NODE(node_map->Feature(reg)));
             child != nullptr; child = arv_dom_node_get_next_sibling(child))
            if (std::string(arv_dom_node_get_node_name(child)) == "Cachable")
                return arv_gc_property_node_get_cachable(ARV_GC_PROPERTY_NODE(child),
                                                         ARV_GC_CACHABLE_UNDEFINED);
        return ARV_GC_CACHABLE_UNDEFINED;
    }
    void CacheRegisters()
    {
        arv_gc_set_register_cache_policy(node_map->Gc(), ARV_REGISTER_CACHE_POLICY_ENABLE);
    }

    SmartPointer<SensorInterface> shared;
    SmartPointer<GenTLRemoteDeviceQV> remote;
    std::unique_ptr<PortNodeMap> node_map;
};

// Register addresses of the remote device that the checks below look for.
constexpr uint64_t kWidthAddress = 0x50000000;
constexpr uint64_t kHeightAddress = 0x50000004;
constexpr uint64_t kFrameRateAddress = 0x50000008;
constexpr uint64_t kFrameRateMaxAddress = 0x50000010;
constexpr uint64_t kPayloadSizeAddress = 0x50000014;
constexpr uint64_t kAutoAdjustAddress = 0x50000088;
constexpr uint64_t kDecimationAddress = 0x50000084;
constexpr uint64_t kHousingTemperatureAddress = 0x500001E4;
constexpr uint64_t kTimerDurationMinAddress = 0x50000F64;
constexpr uint64_t kTimerDurationMaxAddress = 0x50000F68;
constexpr uint64_t kTimerDelayMinAddress = 0x50000F70;
constexpr uint64_t kTimerDelayMaxAddress = 0x50000F74;
constexpr uint64_t kSmoothingKernelAddress = 0x50000238;
constexpr uint64_t kGenDCDescriptorAddress = 0x50002000;
constexpr uint64_t kUserSetCurrentAddress = 0x50003004;
constexpr uint64_t kTriggerSelectorAddress = 0x50000F30;
constexpr uint64_t kTriggerSourceAddress = 0x50000F38;
constexpr uint64_t kTriggerModeAddress = 0x50000F3C;
constexpr uint64_t kLineSelectorAddress = 0x50000F40;
constexpr uint64_t kLineModeAddress = 0x50000F44;
constexpr uint64_t kLineSourceAddress = 0x50000F48;
constexpr uint64_t kLine1TriggerSourceAvailAddress = 0x50000F4C;
constexpr uint64_t kLineOutputAvailAddress = 0x50000F5C;
constexpr uint64_t kTimer0AssignedAddress = 0x50001F40;

// Features the sweep cannot read as text: the chunk values live in a delivered buffer, not behind the
// port, and the engine has no text form for a raw data block (read below as bytes).
const std::map<std::string, std::string> kNotReadAsText = {
    {"ChunkTimestamp", "Buffer not found"},
    {"ChunkOvertriggerCounter", "Buffer not found"},
    {"ChunkCRC", "Buffer not found"},
    {"GenDCDescriptor", "Don't know how to set value from string"},
    {"GenDCFlowMappingTable", "Don't know how to set value from string"},
};

// The acquisition engines a consumer chooses between, as the engine sets them.
struct EngineMode {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings; // feature, value, in order
    std::vector<const char*> read;                             // features only this mode offers
};
const EngineMode kEngineModes[] = {
    {"2D", {{"AcquisitionEngine", "AcquisitionEngine2d"}}, {"Projection2D", "AcquisitionFrameRate"}},
    {"Stripe",
     {{"AcquisitionEngine", "AcquisitionEngine3d"}, {"Engine3D", "Stripe"}, {"StackSize", "StackSize23"}},
     {"Engine3D", "StackSize", "AcquisitionPriority", "LineMode"}},
    {"Phase",
     {{"AcquisitionEngine", "AcquisitionEngine3d"}, {"Engine3D", "Phase"}, {"StackSize", "StackSize26"}},
     {"HDREnable", "StackSize"}},
    // With an output line driven by the timer and the software trigger on.
    {"PhaseTimerLine",
     {{"AcquisitionEngine", "AcquisitionEngine3d"},
      {"Engine3D", "Phase"},
      {"LineSelector", "Line4"},
      {"LineMode", "Output"},
      {"LineSource", "Timer0"},
      {"TriggerMode", "On"},
      {"TriggerSource", "Software"}},
     {"LineSource", "TimerTriggerSource", "TimerDuration", "TimerDelay"}},
};

void PrintTo(const EngineMode& mode, std::ostream* out)
{
    *out << mode.name;
}

class RemoteNodeMapSweep : public RemoteNodeMap, public ::testing::WithParamInterface<EngineMode> {};

TEST_P(RemoteNodeMapSweep, ReadsEveryFeatureWithinItsRange)
{
    Apply(GetParam().settings);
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
    for (const char* name : GetParam().read) {
        ASSERT_EQ(features.count(name), 1u) << name;
        EXPECT_TRUE(features.at(name).available && !features.at(name).value.empty()) << name;
    }
    EXPECT_EQ(features.at("Width").value, emulator->featureValue("Width"));
    EXPECT_EQ(features.at("Height").value, emulator->featureValue("Height"));
    EXPECT_EQ(features.at("DeviceSerialNumber").value, emulator->config().serialNumber);
}

INSTANTIATE_TEST_SUITE_P(Engines, RemoteNodeMapSweep, ::testing::ValuesIn(kEngineModes),
                         [](const auto& mode) { return std::string(mode.param.name); });

TEST_F(RemoteNodeMap, GenDCBlocksReadAsBytesOfTheirAnnouncedLength)
{
    const struct {
        const char* name;
        const char* lengthRegister;
        guint64 length;
        std::string begins;
    } blocks[] = {{"GenDCDescriptor", "GenDCDescriptor_Len", 544, "GNDC"},
                  {"GenDCFlowMappingTable", "GenDCFlowMappingTable_Len", 32, std::string("\0\x70\0\0", 4)}};
    for (const auto& block : blocks) {
        SCOPED_TRACE(block.name);
        EXPECT_EQ(node_map->Integer(block.lengthRegister), static_cast<int64_t>(block.length));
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

// ---------------------------------------------------------------- availability

struct AvailabilityCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings; // from the device as opened, in order
    std::vector<std::pair<const char*, bool>> available;
    std::vector<std::pair<const char*, std::vector<std::string>>> entries; // the entries offered
};

const AvailabilityCase kAvailability[] = {
    {"2D",
     {{"AcquisitionEngine", "AcquisitionEngine2d"}},
     {{"Projection2D", true},
      {"Engine3D", false},
      {"StackSize", false},
      {"AcquisitionPriority", false},
      {"HDREnable", false},
      {"LineSelector", true},
      {"LineMode", false},
      {"LineSource", false},
      {"TimerSelector", true},
      {"TimerTriggerSource", false},
      {"TimerDuration", false},
      {"TimerDelay", false}},
     {{"ComponentSelector", {"Intensity"}}}},
    {"3D Stripe",
     {{"AcquisitionEngine", "AcquisitionEngine3d"}, {"Engine3D", "Stripe"}},
     {{"Projection2D", false},
      {"Engine3D", true},
      {"StackSize", true},
      {"AcquisitionPriority", true},
      {"HDREnable", false},
      {"LineMode", true}},
     {{"StackSize", {"StackSize23"}},
      {"AcquisitionPriority", {"Individual", "Accurate"}},
      {"ComponentSelector", {"Intensity", "Confidence", "Range"}}}},
    {"3D Phase",
     {{"AcquisitionEngine", "AcquisitionEngine3d"}, {"Engine3D", "Phase"}},
     {{"Projection2D", false}, {"HDREnable", true}},
     {{"StackSize", {"StackSize14", "StackSize26"}},
      {"AcquisitionPriority", {"Individual", "Accurate", "Fast"}}}},
    {"trigger off",
     {{"TriggerMode", "Off"}, {"TriggerSource", "Software"}},
     {{"AcquisitionFrameRate", true}, {"TriggerSoftware", false}},
     {}},
    {"software trigger",
     {{"TriggerMode", "On"}, {"TriggerSource", "Software"}},
     {{"AcquisitionFrameRate", false}, {"TriggerSoftware", true}},
     {}},
    {"line trigger",
     {{"TriggerMode", "On"}, {"TriggerSource", "Line1"}},
     {{"AcquisitionFrameRate", false}, {"TriggerSoftware", false}},
     {}},
    {"input line in 3D",
     {{"AcquisitionEngine", "AcquisitionEngine3d"}, {"LineSelector", "Line2"}, {"LineMode", "Input"}},
     {{"LineMode", true}, {"LineSource", false}, {"TimerDuration", false}},
     {{"LineMode", {"Input", "Output"}},
      {"TriggerSource", {"Software", "Line1", "Line2", "Line3", "Line4"}}}},
    {"output line in 3D",
     {{"AcquisitionEngine", "AcquisitionEngine3d"}, {"LineSelector", "Line2"}, {"LineMode", "Output"}},
     {{"LineSource", true}, {"TimerTriggerSource", false}, {"TimerDuration", false}, {"TimerDelay", false}},
     {{"TriggerSource", {"Software", "Line1", "Line3", "Line4"}}}},
    {"output line, then 2D",
     {{"AcquisitionEngine", "AcquisitionEngine3d"},
      {"LineSelector", "Line2"},
      {"LineMode", "Output"},
      {"AcquisitionEngine", "AcquisitionEngine2d"}},
     {{"LineMode", false}, {"LineSource", false}},
     {}},
    {"the trigger's line",
     {{"AcquisitionEngine", "AcquisitionEngine3d"}, {"TriggerSource", "Line3"}, {"LineSelector", "Line3"}},
     {{"LineMode", true}},
     {{"LineMode", {"Input"}}}},
    {"timer on an output line",
     {{"AcquisitionEngine", "AcquisitionEngine3d"},
      {"LineSelector", "Line4"},
      {"LineMode", "Output"},
      {"LineSource", "Timer0"}},
     {{"TimerSelector", true}, {"TimerTriggerSource", true}, {"TimerDuration", true}, {"TimerDelay", true}},
     {}},
    {"timer on an output line, then 2D",
     {{"AcquisitionEngine", "AcquisitionEngine3d"},
      {"LineSelector", "Line4"},
      {"LineMode", "Output"},
      {"LineSource", "Timer0"},
      {"AcquisitionEngine", "AcquisitionEngine2d"}},
     {{"TimerTriggerSource", false}, {"TimerDuration", false}, {"TimerDelay", false}},
     {}},
    {"coordinate A",
     {{"Scan3dCoordinateSelector", "CoordinateA"}},
     {{"Scan3dAxisMinStart", true}, {"Scan3dAxisMaxStart", true}},
     {}},
    {"coordinate C",
     {{"Scan3dCoordinateSelector", "CoordinateC"}},
     {{"Scan3dAxisMinStart", false}, {"Scan3dAxisMaxStart", false}, {"Scan3dAxisMin", true}},
     {}},
};

void PrintTo(const AvailabilityCase& c, std::ostream* out)
{
    *out << c.name;
}

class RemoteNodeMapAvailability : public RemoteNodeMap,
                                  public ::testing::WithParamInterface<AvailabilityCase> {};

TEST_P(RemoteNodeMapAvailability, FeaturesAndEntriesFollowTheSettings)
{
    Apply(GetParam().settings);
    for (const auto& [feature, available] : GetParam().available)
        EXPECT_EQ(node_map->IsAvailable(feature), available) << feature;
    for (const auto& [feature, entries] : GetParam().entries)
        EXPECT_EQ(AvailableEntries(feature), entries) << feature;
}

INSTANTIATE_TEST_SUITE_P(Settings, RemoteNodeMapAvailability, ::testing::ValuesIn(kAvailability),
                         [](const auto& c) {
                             std::string name = c.param.name;
                             std::replace_if(
                                 name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
                             return name;
                         });

TEST_F(RemoteNodeMap, TimerLimitsAreReadFromThePortOnceATimerDrivesALine)
{
    Apply({{"AcquisitionEngine", "AcquisitionEngine3d"},
           {"LineSelector", "Line1"},
           {"LineMode", "Output"},
           {"LineSource", "Timer0"}});
    ASSERT_TRUE(node_map->IsAvailable("TimerDuration"));
    node_map->Log().clear();
    GError* error = nullptr;
    ArvGcFloat* duration = ARV_GC_FLOAT(node_map->Feature("TimerDuration"));
    ArvGcFloat* delay = ARV_GC_FLOAT(node_map->Feature("TimerDelay"));
    const double limits[] = {arv_gc_float_get_min(duration, &error), arv_gc_float_get_max(duration, &error),
                             arv_gc_float_get_min(delay, &error), arv_gc_float_get_max(delay, &error)};
    ASSERT_EQ(error, nullptr) << error->message;
    // The sensor's own limits of its timer.
    EXPECT_EQ(limits[0], 1.0);
    EXPECT_EQ(limits[1], 1000000.0);
    EXPECT_EQ(limits[2], 0.0);
    EXPECT_EQ(limits[3], 1000000.0);
    for (const uint64_t at :
         {kTimerDurationMinAddress, kTimerDurationMaxAddress, kTimerDelayMinAddress, kTimerDelayMaxAddress})
        EXPECT_TRUE(WasRead(at)) << std::hex << at;

    // A duration the sensor takes is written through; one beyond its maximum never reaches the port.
    ASSERT_TRUE(node_map->SetText("TimerDuration", "2500"));
    EXPECT_EQ(emulator->featureValue("Timer0Duration"), "2500.0");
    node_map->Log().clear();
    std::string message;
    EXPECT_FALSE(node_map->SetText("TimerDuration", "2000000", &message));
    EXPECT_TRUE(Accessed(true).empty()) << message;
}

// ---------------------------------------------------------------- locks

// The features that a consumer cannot change while it holds the transport-layer parameters locked.
const std::set<std::string> kLockedByTLParams = {
    "DeviceReset",
    "AcquisitionMode",
    "AcquisitionEngine",
    "Engine3D",
    "Projection2D",
    "StackSize",
    "AcquisitionFrameRate",
    "AcquisitionPriority",
    "HDREnable",
    "TriggerMode",
    "TriggerSource",
    "ExposureTime",
    "AutoAdjust",
    "AutoAdjustAOIWidth",
    "AutoAdjustAOIOffsetX",
    "AutoAdjustAOIHeight",
    "AutoAdjustAOIOffsetY",
    "DecimationHorizontal",
    "DecimationVertical",
    "ChunkModeActive",
    "ChunkScan3dCoordinateScale",
    "ChunkScan3dCoordinateOffset",
    "MedianFilterEnable",
    "ExtendedWorkingArea",
    "LineMode",
    "LineSource",
    "TimerTriggerSource",
    "TimerDuration",
    "TimerDelay",
    "UserSetCurrent",
    "UserSetLoad",
    "UserSetSave",
    "UserSetDefault",
    "SettingsRead",
};

TEST_F(RemoteNodeMap, TLParamsLockedLocksItsFeaturesAndUnlocksAcquisitionStart)
{
    ASSERT_EQ(kLockedByTLParams.size(), 34u);
    const std::map<std::string, FeatureState> features = node_map->Sweep();
    // Locked for good, whatever the parameters: the fixed offsets; and with Intensity selected (as
    // opened) the component switch.
    const std::set<std::string> always = {"OffsetX", "OffsetY", "ComponentEnable"};
    for (const int64_t held : {1, 0}) {
        SCOPED_TRACE(held);
        ASSERT_TRUE(node_map->SetInteger("TLParamsLocked", held));
        std::set<std::string> locked;
        for (const auto& [name, feature] : features)
            if (IsLocked(name.c_str()))
                locked.insert(name);
        std::set<std::string> expected = always;
        if (held == 1)
            expected.insert(kLockedByTLParams.begin(), kLockedByTLParams.end());
        else
            expected.insert("AcquisitionStart");
        EXPECT_EQ(locked, expected);
    }
}

// Aravis reports a lock (above) but does not refuse a write to a locked feature itself: holding to
// the lock is left to the consumer.  What must hold is that the unlocked features still reach the
// sensor while the parameters are held.
TEST_F(RemoteNodeMap, WhileTheParametersAreHeldTheUnlockedFeaturesReachTheSensor)
{
    ASSERT_TRUE(node_map->SetInteger("TLParamsLocked", 1));
    const struct {
        const char* feature;
        const char* value;
        const char* sensorFeature;
        const char* sensorValue;
    } writes[] = {
        {"Gain", "5", "Gain", "5"},
        {"LightBrightness", "50", "LightBrightness", "50"},
        {"ConfidenceFilterEnable", "true", "ConfidenceFilter", "1"},
        {"ConfidenceThreshold", "200", "ConfidenceThreshold", "200"},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.feature);
        EXPECT_FALSE(IsLocked(w.feature));
        std::string message;
        EXPECT_TRUE(node_map->SetText(w.feature, w.value, &message)) << message;
        EXPECT_EQ(emulator->featureValue(w.sensorFeature), w.sensorValue);
    }
}

TEST_F(RemoteNodeMap, AcquisitionStartIsExecutableOnlyWhileTheParametersAreHeld)
{
    EXPECT_TRUE(IsLocked("AcquisitionStart"));
    EXPECT_FALSE(IsLocked("AcquisitionStop"));
    ASSERT_TRUE(node_map->SetInteger("TLParamsLocked", 1));
    EXPECT_FALSE(IsLocked("AcquisitionStart"));
    node_map->Execute("AcquisitionStart");
    EXPECT_TRUE(emulator->acquiring());
    EXPECT_FALSE(IsLocked("AcquisitionStop"));
    node_map->Execute("AcquisitionStop");
    EXPECT_FALSE(emulator->acquiring());
}

TEST_F(RemoteNodeMap, ComponentEnableIsWritableOnlyForConfidenceIn3DOutsideAcquisition)
{
    struct Case {
        const char* engine;
        const char* component; // chosen in 3D, before the engine is set
        int64_t held;
        const char* shows; // what ComponentSelector reads then
        bool writable;
    };
    const Case cases[] = {
        {"AcquisitionEngine2d", "Intensity", 0, "Intensity", false},
        {"AcquisitionEngine2d", "Confidence", 0, "Intensity", false},
        {"AcquisitionEngine3d", "Intensity", 0, "Intensity", false},
        {"AcquisitionEngine3d", "Range", 0, "Range", false},
        {"AcquisitionEngine3d", "Confidence", 1, "Confidence", false},
        {"AcquisitionEngine3d", "Confidence", 0, "Confidence", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.engine) + " " + c.component + " held " + std::to_string(c.held));
        ASSERT_TRUE(node_map->SetInteger("TLParamsLocked", 0));
        Apply({{"AcquisitionEngine", "AcquisitionEngine3d"},
               {"ComponentSelector", c.component},
               {"AcquisitionEngine", c.engine}});
        ASSERT_TRUE(node_map->SetInteger("TLParamsLocked", c.held));
        EXPECT_EQ(node_map->Text("ComponentSelector"), c.shows);
        EXPECT_EQ(IsLocked("ComponentEnable"), !c.writable);
    }
    // The one writable case switches the sensor's confidence output.
    Apply({{"ComponentEnable", "false"}});
    EXPECT_EQ(emulator->featureValue("ComponentEnableConfidence"), "0");
    EXPECT_EQ(node_map->Text("ComponentEnable"), "false");
    Apply({{"ComponentEnable", "true"}});
    EXPECT_EQ(emulator->featureValue("ComponentEnableConfidence"), "1");
}

// ---------------------------------------------------------------- what the engine reads

TEST_F(RemoteNodeMap, TheSelectedTemperatureReadsOnlyItsOwnRegister)
{
    Apply({{"DeviceTemperatureSelector", "InternalHousing"}});
    node_map->Log().clear();
    EXPECT_EQ(Float("DeviceTemperature"), 33.75);
    ASSERT_EQ(node_map->Log().size(), 1u);
    EXPECT_FALSE(node_map->Log()[0].write);
    EXPECT_EQ(node_map->Log()[0].address, kHousingTemperatureAddress);
    EXPECT_EQ(node_map->Log()[0].size, 4u);
}

TEST_F(RemoteNodeMap, ConstantEnumerationsReadNoRegister)
{
    const std::pair<const char*, const char*> constants[] = {
        {"DeviceType", "Custom"},
        {"DeviceScanType", "Areascan3D"},
        {"DeviceTLType", "EthernetIP"},
        {"GenDCStreamingMode", "On"},
        {"GenDCStreamingStatus", "On"},
        {"RegionSelector", "Region0"},
        {"RegionMode", "On"},
        {"TimerSelector", "Timer0"},
        {"Scan3dDistanceUnit", "Millimeter"},
        {"Scan3dCoordinateSystem", "Cartesian"},
        {"Scan3dOutputMode", "CalibratedABC_Grid"},
        {"ChunkSelector", "Timestamp"},
    };
    for (const auto& [feature, entry] : constants) {
        node_map->Log().clear();
        EXPECT_EQ(node_map->Text(feature), entry);
        EXPECT_TRUE(node_map->Log().empty()) << feature;
    }
    // Nor do the chunk values, which live in a delivered buffer: without one they fail.
    for (const char* feature : {"ChunkTimestamp", "ChunkOvertriggerCounter", "ChunkCRC"}) {
        node_map->Log().clear();
        GError* error = nullptr;
        arv_gc_integer_get_value(ARV_GC_INTEGER(node_map->Feature(feature)), &error);
        EXPECT_NE(error, nullptr) << feature;
        g_clear_error(&error);
        EXPECT_TRUE(node_map->Log().empty()) << feature;
    }
}

TEST_F(RemoteNodeMap, AnExposureWriteMakesTheEngineFetchTheFrameRateAgain)
{
    CacheRegisters();
    GError* error = nullptr;
    ArvGcFloat* rate = ARV_GC_FLOAT(node_map->Feature("AcquisitionFrameRate"));
    arv_gc_float_get_max(rate, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    Float("AcquisitionFrameRate");
    node_map->Log().clear();
    // Cached: asked again, the engine answers itself.
    arv_gc_float_get_max(rate, &error);
    Float("AcquisitionFrameRate");
    ASSERT_EQ(error, nullptr) << error->message;
    EXPECT_FALSE(WasRead(kFrameRateMaxAddress));
    EXPECT_FALSE(WasRead(kFrameRateAddress));

    ASSERT_TRUE(node_map->SetText("ExposureTime", "3000"));
    EXPECT_EQ(emulator->featureValue("ExposureTime"), "3000");
    node_map->Log().clear();
    arv_gc_float_get_max(rate, &error);
    Float("AcquisitionFrameRate");
    ASSERT_EQ(error, nullptr) << error->message;
    EXPECT_TRUE(WasRead(kFrameRateMaxAddress));
    EXPECT_TRUE(WasRead(kFrameRateAddress));
}

// A write of any of these registers makes every value read through the port stale.  Aravis reads the
// port's invalidators with the document but acts only on those of a register node itself, so through
// it only the registers that name the written register are seen read again.
TEST_F(RemoteNodeMap, ThePortNamesTheThreeWritesThatChangeEverything)
{
    std::vector<std::string> invalidators;
    ArvDomNode* port = ARV_DOM_NODE(arv_gc_get_node(node_map->Gc(), "Device"));
    ASSERT_NE(port, nullptr);
    for (ArvDomNode* child = arv_dom_node_get_first_child(port); child != nullptr;
         child = arv_dom_node_get_next_sibling(child))
        if (std::string(arv_dom_node_get_node_name(child)) == "pInvalidator") {
            // The register the entry names, as the engine resolved it.
            ArvGcNode* named = arv_gc_property_node_get_linked_node(ARV_GC_PROPERTY_NODE(child));
            ASSERT_TRUE(named != nullptr && ARV_IS_GC_FEATURE_NODE(named));
            invalidators.emplace_back(arv_gc_feature_node_get_name(ARV_GC_FEATURE_NODE(named)));
        }
    EXPECT_EQ(invalidators,
              (std::vector<std::string>{"UserSetLoad_Val", "DeviceReset_Val", "SettingsWrite_Val"}));
}

TEST_F(RemoteNodeMap, DecimationSetsBothAxesAndFetchesTheImageSizeAgain)
{
    CacheRegisters();
    auto readAll = [&] {
        EXPECT_EQ(node_map->Integer("DecimationVertical"), node_map->Integer("DecimationHorizontal"));
        node_map->Integer("Width");
        node_map->Integer("Height");
        node_map->Integer("PayloadSize");
        ArvGcRegister* descriptor = ARV_GC_REGISTER(node_map->Feature("GenDCDescriptor"));
        GError* error = nullptr;
        std::string bytes(arv_gc_register_get_length(descriptor, &error), '\0');
        arv_gc_register_get(descriptor, bytes.data(), bytes.size(), &error);
        EXPECT_EQ(error, nullptr) << error->message;
        g_clear_error(&error);
    };
    const uint64_t refetched[] = {kWidthAddress, kHeightAddress, kPayloadSizeAddress,
                                  kGenDCDescriptorAddress};
    readAll();
    node_map->Log().clear();
    readAll();
    for (const uint64_t at : refetched)
        EXPECT_FALSE(WasRead(at)) << std::hex << at << " not cached";

    node_map->Log().clear();
    ASSERT_TRUE(node_map->SetInteger("DecimationHorizontal", 2));
    ASSERT_EQ(node_map->Log().size(), 1u);
    EXPECT_EQ(node_map->Log()[0].address, kDecimationAddress);
    EXPECT_EQ(node_map->Log()[0].bytes, (std::vector<uint8_t>{2, 0, 0, 0}));
    EXPECT_EQ(emulator->featureValue("Decimation"), "2");
    node_map->Log().clear();
    EXPECT_EQ(node_map->Integer("DecimationVertical"), 2);
    readAll();
    for (const uint64_t at : refetched)
        EXPECT_TRUE(WasRead(at)) << std::hex << at;

    // Outside 1 to 2 the engine refuses before any register is touched.
    for (const int64_t value : {3, 0}) {
        node_map->Log().clear();
        std::string message;
        EXPECT_FALSE(node_map->SetInteger("DecimationHorizontal", value, &message));
        EXPECT_FALSE(node_map->SetInteger("DecimationVertical", value, &message));
        EXPECT_TRUE(node_map->Log().empty()) << message;
    }
    EXPECT_EQ(emulator->featureValue("Decimation"), "2");
    EXPECT_EQ(node_map->Integer("DecimationVertical"), 2);
}

// Registers that change without being written, each after a write that must make the caching engine
// read it again: the answer of the selected line's output availability, the priority that the engine's
// presets decide, and what a priority change changes with decimation and stack size.
struct StaleCase {
    const char* name;
    WalkSettings before;           // written, then the registers are read (and cached)
    WalkSettings last;             // the writes after which each register must be read again
    std::vector<const char*> regs; // register nodes, read through the engine and straight from the port
};

const StaleCase kStaleCases[] = {
    {"selecting the trigger's line",
     {{"AcquisitionEngine", "AcquisitionEngine3d"},
      {"TriggerMode", "On"},
      {"TriggerSource", "Line1"},
      {"LineSelector", "Line3"}},
     {{"LineSelector", "Line1"}},
     {"LineOutput_Avail_Calc"}},
    {"selecting a line freed from the trigger",
     {{"AcquisitionEngine", "AcquisitionEngine3d"},
      {"TriggerMode", "On"},
      {"TriggerSource", "Line1"},
      {"LineSelector", "Line1"}},
     {{"LineSelector", "Line2"}},
     {"LineOutput_Avail_Calc"}},
    {"the selected line becomes the trigger's",
     {{"AcquisitionEngine", "AcquisitionEngine3d"},
      {"TriggerMode", "On"},
      {"TriggerSource", "Line2"},
      {"LineSelector", "Line1"}},
     {{"TriggerSource", "Line1"}},
     {"LineOutput_Avail_Calc"}},
    {"the trigger leaves the selected line",
     {{"AcquisitionEngine", "AcquisitionEngine3d"},
      {"TriggerMode", "On"},
      {"TriggerSource", "Line1"},
      {"LineSelector", "Line1"}},
     {{"TriggerSource", "Software"}},
     {"LineOutput_Avail_Calc"}},
    {"engine change under a preset",
     {{"AcquisitionEngine", "AcquisitionEngine3d"}, {"Engine3D", "Phase"}, {"AcquisitionPriority", "Fast"}},
     {{"Engine3D", "Stripe"}},
     {"AcquisitionPriority_Val"}},
    {"priority change",
     {{"AcquisitionEngine", "AcquisitionEngine3d"},
      {"Engine3D", "Phase"},
      {"AcquisitionPriority", "Accurate"}},
     {{"AcquisitionPriority", "Fast"}},
     {"ROIWidth_Val", "ROIHeight_Val", "PayloadSize_Val", "AcquisitionFrameRate_Val",
      "AcquisitionFrameRateMax_Val", "AutoAdjustAOIWidth_Val", "AutoAdjustAOIWidthMax_Val",
      "AutoAdjustAOIOffsetX_Val", "AutoAdjustAOIOffsetXMax_Val", "AutoAdjustAOIHeight_Val",
      "AutoAdjustAOIHeightMax_Val", "AutoAdjustAOIOffsetY_Val", "AutoAdjustAOIOffsetYMax_Val",
      "GenDCFlowMappingTable", "GenDCDescriptor", "Decimation_Val", "StackSize_Val"}},
};

void PrintTo(const StaleCase& c, std::ostream* out)
{
    *out << c.name;
}

class RemoteNodeMapStale : public RemoteNodeMap, public ::testing::WithParamInterface<StaleCase> {
protected:
    // The register's bytes as the engine holds them (from its cache when it deems them fresh).
    std::vector<uint8_t> EngineBytes(const char* reg, uint64_t& at)
    {
        ArvGcRegister* node = ARV_GC_REGISTER(node_map->Feature(reg));
        GError* error = nullptr;
        at = arv_gc_register_get_address(node, &error);
        const guint64 length = error == nullptr ? arv_gc_register_get_length(node, &error) : 0;
        std::vector<uint8_t> bytes(length);
        if (error == nullptr)
            arv_gc_register_get(node, bytes.data(), length, &error);
        EXPECT_EQ(error, nullptr) << reg << ": " << (error != nullptr ? error->message : "");
        g_clear_error(&error);
        return bytes;
    }
    std::vector<uint8_t> PortBytes(uint64_t at, size_t length)
    {
        std::vector<uint8_t> bytes(length);
        size_t size = length;
        EXPECT_EQ(remote->ReadPort(at, bytes.data(), &size), GC_ERR_SUCCESS) << std::hex << at;
        EXPECT_EQ(size, length);
        return bytes;
    }
};

TEST_P(RemoteNodeMapStale, TheCachingEngineReadsTheRegisterAgainAndShowsThePortsValue)
{
    CacheRegisters();
    Apply(GetParam().before);
    uint64_t at = 0;
    std::map<std::string, std::vector<uint8_t>> before;
    for (const char* reg : GetParam().regs)
        before[reg] = EngineBytes(reg, at);
    Apply(GetParam().last);
    node_map->Log().clear();
    bool changed = false;
    for (const char* reg : GetParam().regs) {
        SCOPED_TRACE(reg);
        const std::vector<uint8_t> engine = EngineBytes(reg, at);
        EXPECT_TRUE(WasRead(at)) << "served from the cache";
        EXPECT_EQ(engine, PortBytes(at, engine.size()));
        changed = changed || engine != before[reg];
    }
    // Each case changes what it reads: without a new read the engine would show a stale value.
    EXPECT_TRUE(changed);
}

INSTANTIATE_TEST_SUITE_P(Writes, RemoteNodeMapStale, ::testing::ValuesIn(kStaleCases), [](const auto& c) {
    std::string name = c.param.name;
    std::replace_if(
        name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
    return name;
});

// What the stale registers above let a consumer do: with the trigger on Line1, the engine must stop
// offering Line1 as an output once the line is selected, and must refuse to make it one.
TEST_F(RemoteNodeMap, TheCachingEngineNeverMakesTheTriggersLineAnOutput)
{
    CacheRegisters();
    Apply({{"AcquisitionEngine", "AcquisitionEngine3d"},
           {"TriggerMode", "On"},
           {"TriggerSource", "Line1"},
           {"LineSelector", "Line3"}});
    EXPECT_EQ(AvailableEntries("LineMode"), (std::vector<std::string>{"Input", "Output"}));
    Apply({{"LineSelector", "Line1"}});
    EXPECT_EQ(AvailableEntries("LineMode"), (std::vector<std::string>{"Input"}));
    std::string message;
    EXPECT_FALSE(node_map->SetText("LineMode", "Output", &message));
    EXPECT_EQ(emulator->featureValue("EA1LineMode"), "0");

    // In Phase with the fast preset, switching to Stripe shows the priority the sensor now has.
    Apply({{"Engine3D", "Phase"}, {"AcquisitionPriority", "Fast"}});
    EXPECT_EQ(node_map->Text("AcquisitionPriority"), "Fast");
    Apply({{"Engine3D", "Stripe"}});
    EXPECT_EQ(node_map->Text("AcquisitionPriority"), "Individual");
}

// A temperature changes by itself: a caching engine must show each new reading, never the first one
// kept.  The emulated sensor's reading moves after every read of it.
TEST_F(RemoteNodeMap, ACachingEngineShowsEachNewTemperatureReading)
{
    CacheRegisters();
    const std::pair<const char*, const char*> locations[] = {
        {"CPU", "TemperatureCPU"},
        {"LightEngine", "TemperatureLightEngine"},
        {"ImageSensor", "TemperatureImageSensor"},
        {"LED", "TemperatureLED"},
        {"InternalHousing", "TemperatureInternalHousing"}};
    for (const auto& [entry, sensor_feature] : locations) {
        SCOPED_TRACE(entry);
        emulator->setReadDrift(sensor_feature, 0.25);
        Apply({{"DeviceTemperatureSelector", entry}});
        const double first = Float("DeviceTemperature");
        const double second = Float("DeviceTemperature");
        EXPECT_DOUBLE_EQ(second - first, 0.25);
        // What the engine shows last is the sensor's last reading.
        EXPECT_DOUBLE_EQ(second + 0.25, std::stod(emulator->featureValue(sensor_feature).value()));
        emulator->setReadDrift(sensor_feature, 0.0);
    }
}

// The sensor takes a timer value with its fraction and the product reads it back in whole microseconds:
// after a write, a caching engine shows that reading, not the value written.
TEST_F(RemoteNodeMap, AfterATimerWriteACachingEngineShowsTheWholeMicroseconds)
{
    CacheRegisters();
    // The timer's features are offered while the timer drives an output line.
    Apply({{"AcquisitionEngine", "AcquisitionEngine3d"},
           {"LineSelector", "Line2"},
           {"LineMode", "Output"},
           {"LineSource", "Timer0"}});
    struct Timer {
        const char* feature;
        const char* reg;
        const char* sensor_feature;
    };
    const Timer timers[] = {{"TimerDuration", "TimerDuration_Val", "Timer0Duration"},
                            {"TimerDelay", "TimerDelay_Val", "Timer0Delay"}};
    for (const auto& [feature, reg, sensor_feature] : timers) {
        SCOPED_TRACE(feature);
        // Aravis keeps a float register that names no policy as WriteAround, where the standard's default
        // is WriteThrough: the register must name its policy itself, for every engine.
        EXPECT_EQ(DeclaredCaching(reg), ARV_GC_CACHABLE_WRITE_AROUND);
        GError* error = nullptr;
        arv_gc_float_set_value(ARV_GC_FLOAT(node_map->Feature(feature)), 1000.5, &error);
        ASSERT_EQ(error, nullptr) << error->message;
        EXPECT_EQ(emulator->featureValue(sensor_feature), "1000.5");
        EXPECT_EQ(Float(feature), 1000.0);
    }
}

// What the walk's writes that change many settings at once leave, checked against the emulated sensor's
// own settings and command log rather than against an engine's cache: right after each, the six
// availability registers (before anything reads the sensor), both triggers and the four lines, read
// through the port as any engine reads them; then the walk's next trigger write, which must send what the
// sensor's state asks for and nothing else.
class SensorStateCheck {
public:
    SensorStateCheck(emu::SensorEmulator& sensor, GenTLRemoteDeviceQV& remote, std::set<std::string> enders)
        : sensor_(sensor), remote_(remote), enders_(std::move(enders))
    {
    }

    void BeforeWrite(const std::string& feature)
    {
        if (!armed_ || !IsTriggerWrite(feature))
            return;
        selector_ = Port(kTriggerSelectorAddress, "TriggerSelector_Val");
        held_ = Held(selector_ == 0 ? "TriggerSource" : "SensorEnable");
        sensor_.clearCommands();
    }

    void AfterWrite(const std::string& feature, const std::string& what, bool refused)
    {
        context_ = what;
        if (enders_.count(feature) != 0) {
            CheckAfterLoad();
            armed_ = true;
        } else if (armed_ && IsTriggerWrite(feature)) {
            CheckTriggerWrite(feature, EntryOf(what), refused);
            armed_ = false;
        }
    }

    std::vector<std::string> differences;
    uint64_t loads = 0;          // writes that change many settings, checked
    uint64_t trigger_writes = 0; // next trigger writes, checked

private:
    static bool IsTriggerWrite(const std::string& feature)
    {
        return feature == "TriggerSource" || feature == "TriggerMode";
    }
    // The entry of "<feature> = <entry>[ refused: ...]".
    static std::string EntryOf(const std::string& what)
    {
        const size_t begin = what.find(" = ");
        if (begin == std::string::npos)
            return {};
        const size_t end = what.find(' ', begin + 3);
        return what.substr(begin + 3, end == std::string::npos ? std::string::npos : end - begin - 3);
    }
    // A setting as the sensor holds it; -1 when it has none.
    int Held(const std::string& feature) const
    {
        const std::optional<std::string> value = sensor_.featureValue(feature);
        return value ? std::stoi(*value) : -1;
    }
    uint32_t Port(uint64_t at, const char* reg)
    {
        uint32_t value = 0;
        size_t size = sizeof value;
        if (remote_.ReadPort(at, &value, &size) != GC_ERR_SUCCESS)
            Differ(std::string(reg) + " cannot be read");
        return value;
    }
    void Select(uint64_t at, uint32_t value)
    {
        size_t size = sizeof value;
        if (remote_.WritePort(at, &value, &size) != GC_ERR_SUCCESS)
            Differ("a selector cannot be written");
    }
    void Differ(const std::string& text) { differences.push_back("after " + context_ + ": " + text); }
    void Expect(const std::string& reg, uint32_t shown, int held)
    {
        if (static_cast<int64_t>(shown) != held)
            Differ(reg + " reads " + std::to_string(shown) + ", the sensor's setting gives " +
                   std::to_string(held));
    }

    void CheckAfterLoad()
    {
        ++loads;
        const uint32_t line_selector = Port(kLineSelectorAddress, "LineSelector_Val");
        const uint32_t trigger_selector = Port(kTriggerSelectorAddress, "TriggerSelector_Val");
        // The computed registers first: no read of the sensor has happened since the command.
        bool timer_output = false;
        for (int line = 1; line <= 4; ++line) {
            const std::string ea = "EA" + std::to_string(line);
            const bool output = Held(ea + "LineMode") == 1;
            timer_output = timer_output || (output && Held(ea + "LineSource") == 2);
            Expect("Line" + std::to_string(line) + "_TriggerSource_Avail_Calc",
                   Port(kLine1TriggerSourceAvailAddress + 4 * (line - 1), "Line_TriggerSource_Avail_Calc"),
                   output ? 0 : 1);
        }
        Expect("Timer0Assigned_Calc", Port(kTimer0AssignedAddress, "Timer0Assigned_Calc"),
               timer_output ? 1 : 0);
        // While the sensor's FrameStart trigger is off, the source chosen last decides: nothing of the
        // sensor's to check it against.
        const int frame_start = Held("TriggerSource");
        if (frame_start > 0) {
            Expect("LineOutput_Avail_Calc", Port(kLineOutputAvailAddress, "LineOutput_Avail_Calc"),
                   frame_start - 1 != static_cast<int>(line_selector) ? 1 : 0);
        }
        // Both triggers and the four lines, each selected in turn, then the selections put back.
        for (uint32_t trigger : {0u, 1u}) {
            Select(kTriggerSelectorAddress, trigger);
            const int held = Held(trigger == 0 ? "TriggerSource" : "SensorEnable");
            const std::string name = trigger == 0 ? "FrameStart " : "AcquisitionActive ";
            Expect(name + "TriggerMode_Val", Port(kTriggerModeAddress, "TriggerMode_Val"), held != 0 ? 1 : 0);
            if (held > 0) {
                Expect(name + "TriggerSource_Val", Port(kTriggerSourceAddress, "TriggerSource_Val"),
                       trigger == 0 ? held : held + 1);
            }
        }
        Select(kTriggerSelectorAddress, trigger_selector);
        for (uint32_t line = 1; line <= 4; ++line) {
            Select(kLineSelectorAddress, line);
            const std::string ea = "EA" + std::to_string(line);
            Expect(ea + " LineMode_Val", Port(kLineModeAddress, "LineMode_Val"), Held(ea + "LineMode"));
            Expect(ea + " LineSource_Val", Port(kLineSourceAddress, "LineSource_Val"),
                   Held(ea + "LineSource"));
        }
        Select(kLineSelectorAddress, line_selector);
    }

    void CheckTriggerWrite(const std::string& feature, const std::string& entry, bool refused)
    {
        ++trigger_writes;
        const std::string word = selector_ == 0 ? "TriggerSource" : "SensorEnable";
        std::vector<std::string> sent;
        for (const std::string& command : sensor_.commands())
            if (command.starts_with("SetTriggerSource=") || command.starts_with("SetSensorEnable="))
                sent.push_back(command);
        const int now = Held(word);
        std::vector<std::string> expected;
        int expected_now = held_;
        if (refused) {
            // Nothing reached the sensor's trigger.
        } else if (feature == "TriggerSource") {
            // Software 1, Line1 to Line4 2 to 5; the acquisition-active trigger takes the line number.
            const int code = entry == "Software" ? 1 : std::stoi(entry.substr(4)) + 1;
            const int value = selector_ == 0 ? code : code - 1;
            // Sent only while the sensor's trigger is on; off, the choice waits for the switch.
            if (held_ != 0) {
                expected.push_back("Set" + word + "=" + std::to_string(value));
                expected_now = value;
            }
        } else if (entry == "Off") {
            expected.push_back("Set" + word + "=0");
            expected_now = 0;
        } else {
            if (sent.size() != 1 || now == 0)
                Differ("TriggerMode On sent " + ::testing::PrintToString(sent) + " and the sensor holds " +
                       std::to_string(now));
            return;
        }
        if (sent != expected)
            Differ(feature + " sent " + ::testing::PrintToString(sent) + ", the sensor's state asks for " +
                   ::testing::PrintToString(expected));
        if (now != expected_now)
            Differ(word + " is " + std::to_string(now) + " in the sensor, expected " +
                   std::to_string(expected_now));
    }

    emu::SensorEmulator& sensor_;
    GenTLRemoteDeviceQV& remote_;
    const std::set<std::string> enders_;
    std::string context_;
    bool armed_ = false;
    uint32_t selector_ = 0;
    int held_ = 0;
};

// A random walk over every writable feature, in 2D, Stripe and Phase by turns, with the engine checking
// each cached register read against the port (see GenApiCacheWalk.h).  UserSetLoad, DeviceReset and
// SettingsWrite make every register stale through the port's invalidators, which Aravis does not follow:
// they end a segment, and the walk goes on with a node map made anew.  AcquisitionStart is not written:
// it starts the scan stream, which has no consumer here.
TEST_F(RemoteNodeMap, ACachingEngineShowsNoStaleRegisterOnARandomWalk)
{
    genapi_test::CacheWalkPlan plan;
    // Repeatable in CI; this seed, within its 200 writes, served stale registers of the earlier
    // document (image size, payload, priority, the output line's availability).
    plan.seed = genapi_test::WalkSeed(23);
    plan.writes = genapi_test::WalkWrites(200);
    plan.make = [this] { return std::make_unique<PortNodeMap>(*remote); };
    for (const char* mode : {"2D", "Stripe", "Phase"})
        for (const EngineMode& m : kEngineModes)
            if (std::string(m.name) == mode)
                plan.starts.push_back(m.settings);
    plan.segmentEnders = {"UserSetLoad", "DeviceReset", "SettingsWrite"};
    plan.notWritten = {"AcquisitionStart"};
    plan.textFrom = {{"SettingsWrite", "SettingsReadContent"}};
    SensorStateCheck sensor_state(*emulator, *remote, plan.segmentEnders);
    plan.beforeWrite = [&](const std::string& feature) { sensor_state.BeforeWrite(feature); };
    plan.afterWrite = [&](const std::string& feature, const std::string& what, bool refused) {
        sensor_state.AfterWrite(feature, what, refused);
    };
    // Temperatures change by themselves: each reading differs from the one before.
    for (const char* temperature : {"TemperatureCPU", "TemperatureLightEngine", "TemperatureImageSensor",
                                    "TemperatureLED", "TemperatureInternalHousing"})
        emulator->setReadDrift(temperature, 0.25);
    const genapi_test::CacheWalkFigures figures = genapi_test::RunCacheWalk(plan);
    std::printf("remote device cache walk, seed %llu: %s; checked against the sensor: %llu loads and resets, "
                "%llu next trigger writes\n",
                static_cast<unsigned long long>(plan.seed), ::testing::PrintToString(figures).c_str(),
                static_cast<unsigned long long>(sensor_state.loads),
                static_cast<unsigned long long>(sensor_state.trigger_writes));
    EXPECT_GE(figures.writes, static_cast<uint64_t>(plan.writes) / 2);
    EXPECT_TRUE(figures.mismatches.empty()) << ::testing::PrintToString(figures.mismatches);
    EXPECT_GT(sensor_state.loads, 0u);
    EXPECT_TRUE(sensor_state.differences.empty()) << ::testing::PrintToString(sensor_state.differences);
}

// ---------------------------------------------------------------- commands and texts

TEST_F(RemoteNodeMap, LoadingTheTranslucentUserSetLoadsSetThree)
{
    CacheRegisters();
    EXPECT_EQ(node_map->Text("UserSetSelector"), "Default");
    EXPECT_EQ(node_map->Text("UserSetCurrent"), "Default");
    Apply({{"UserSetSelector", "Translucent"}});
    emulator->clearCommands();
    node_map->Log().clear();
    node_map->Execute("UserSetLoad");
    const std::vector<std::string> commands = emulator->commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "UserSetFileLoad=3"), commands.end())
        << ::testing::PrintToString(commands);
    // The current set is asked of the device again, not answered from the cache.
    EXPECT_EQ(node_map->Text("UserSetCurrent"), "Translucent");
    EXPECT_TRUE(WasRead(kUserSetCurrentAddress));
}

TEST_F(RemoteNodeMap, SettingsReadContentIsEmptyUntilSettingsRead)
{
    CacheRegisters(); // the command's write makes the cached empty text stale
    EXPECT_EQ(node_map->Text("SettingsReadContent"), "");
    emulator->clearCommands();
    node_map->Execute("SettingsRead");
    EXPECT_FALSE(emulator->commands().empty()) << "the settings were not read from the sensor";
    const std::string text = node_map->Text("SettingsReadContent");
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
    // Every setting the sensor keeps, with its value, is in the text.
    const std::string kept = emulator->features().userSetPayload();
    size_t begin = 1;
    while (begin < kept.size() - 1) {
        const size_t end = std::min(kept.find(',', begin), kept.size() - 1);
        const std::string item = kept.substr(begin, end - begin);
        EXPECT_NE(text.find(item), std::string::npos) << item;
        begin = end + 1;
    }
    // Read again (through to the product), the captured text comes without another device read.
    arv_gc_set_register_cache_policy(node_map->Gc(), ARV_REGISTER_CACHE_POLICY_DISABLE);
    emulator->clearCommands();
    EXPECT_EQ(node_map->Text("SettingsReadContent"), text);
    EXPECT_TRUE(emulator->commands().empty());
}

TEST_F(RemoteNodeMap, AutoAdjustRunsAndItsRegisterThenReadsZero)
{
    emulator->clearCommands();
    node_map->Execute("AutoAdjust");
    EXPECT_TRUE(emulator->waitForCommand("SetAutoAdjust", testwait::kDeadline));
    node_map->Log().clear();
    EXPECT_EQ(node_map->Integer("AutoAdjust_Val"), 0);
    EXPECT_TRUE(WasRead(kAutoAdjustAddress));
}

TEST_F(RemoteNodeMap, SmoothingFilterKernelWritesTheKernelSizeItself)
{
    node_map->Log().clear();
    Apply({{"SmoothingFilterKernel", "Seven"}});
    const auto& log = node_map->Log();
    const auto write = std::find_if(log.begin(), log.end(), [](const genapi_test::PortAccess& a) {
        return a.write && a.address == kSmoothingKernelAddress;
    });
    ASSERT_NE(write, log.end());
    EXPECT_EQ(write->bytes, (std::vector<uint8_t>{7, 0, 0, 0}));
    EXPECT_EQ(node_map->Text("SmoothingFilterKernel"), "Seven");
    EXPECT_EQ(shared->SmoothingFilterKernel(), 7);
    // A kernel set elsewhere reads as its entry.
    ASSERT_TRUE(shared->SetSmoothingFilterKernel(9).Succeeded());
    EXPECT_EQ(node_map->Text("SmoothingFilterKernel"), "Nine");
}

} // namespace
