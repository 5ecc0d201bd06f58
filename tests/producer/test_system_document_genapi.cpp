// The system document in a GenApi engine (Aravis) over the system module's own port, in process: the
// document is fetched through the port, every readable feature under Root reads without error, the
// interface selector and InterfaceID follow the interface list, and the constant features need no port
// access.
#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <map>
#include <string>

#include "tests/producer/GenApiPortDevice.h"
#include "tests/producer/ProductLibraryFixture.h"

namespace {

using genapi_test::FeatureState;
using genapi_test::PortNodeMap;
using producer_test::kInterfaceID;

class SystemNodeMap : public producer_test::ProductLibrary {
protected:
    void SetUp() override
    {
        InitAndOpen();
        ASSERT_NE(system_, nullptr);
        node_map_ = std::make_unique<PortNodeMap>(*system_);
    }
    void TearDown() override { node_map_.reset(); }

    std::unique_ptr<PortNodeMap> node_map_;
};

TEST_F(SystemNodeMap, SweepReadsEveryFeatureBeforeAndAfterTheFirstUpdate)
{
    for (const bool updated : {false, true}) {
        if (updated)
            node_map_->Execute("InterfaceUpdateList");
        const std::map<std::string, FeatureState> features = node_map_->Sweep();
        for (const auto& [name, feature] : features) {
            EXPECT_EQ(feature.error, "") << name << (updated ? " after" : " before") << " the update";
            EXPECT_TRUE(feature.implemented) << name;
        }
        // Every feature of both categories was met.
        for (const char* name :
             {"SystemInformation", "InterfaceEnumeration", "TLID", "TLVendorName", "TLModelName", "TLVersion",
              "TLFileName", "TLPath", "TLType", "GenTLVersionMajor", "GenTLVersionMinor",
              "GenTLSFNCVersionMajor", "GenTLSFNCVersionMinor", "InterfaceUpdateList",
              "InterfaceUpdateTimeout", "InterfaceSelector", "InterfaceID"})
            EXPECT_EQ(features.count(name), 1u) << name;

        const struct {
            const char* name;
            std::string value;
        } values[] = {
            {"TLID", "Ortivane_GenTL_1_6"},  {"TLVendorName", "Zentrov"},    {"TLModelName", "Ortivane"},
            {"TLVersion", "1.0.0"},          {"TLType", "Custom"},           {"GenTLVersionMajor", "1"},
            {"GenTLVersionMinor", "6"},      {"GenTLSFNCVersionMajor", "1"}, {"GenTLSFNCVersionMinor", "1"},
            {"InterfaceUpdateTimeout", "0"},
        };
        for (const auto& v : values)
            EXPECT_EQ(features.at(v.name).value, v.value) << v.name;
        EXPECT_EQ(features.at("TLFileName").value,
                  std::filesystem::read_symlink("/proc/self/exe").filename().string());
        EXPECT_FALSE(features.at("TLPath").value.empty());

        // The selector and the selected id exist only with a listed interface.
        EXPECT_EQ(features.at("InterfaceSelector").available, updated);
        EXPECT_EQ(features.at("InterfaceID").available, updated);
        EXPECT_EQ(features.at("InterfaceID").value, updated ? kInterfaceID : "");
    }
}

TEST_F(SystemNodeMap, SelectorFollowsTheInterfaceList)
{
    EXPECT_EQ(node_map_->Integer("InterfaceSelector_ValDisp"), 0);
    EXPECT_FALSE(node_map_->IsAvailable("InterfaceSelector"));
    EXPECT_FALSE(node_map_->IsAvailable("InterfaceID"));
    // Not through the engine: the selector is unavailable.
    std::string refusal;
    EXPECT_FALSE(node_map_->SetInteger("InterfaceSelector", 0, &refusal));
    EXPECT_NE(refusal, "");

    node_map_->Execute("InterfaceUpdateList");
    EXPECT_TRUE(node_map_->IsAvailable("InterfaceSelector"));
    EXPECT_TRUE(node_map_->IsAvailable("InterfaceID"));
    EXPECT_EQ(node_map_->Integer("InterfaceSelector"), 0);
    EXPECT_EQ(node_map_->Text("InterfaceID"), kInterfaceID);

    // The engine keeps the selector within the one interface.
    EXPECT_FALSE(node_map_->SetInteger("InterfaceSelector", 1, &refusal));
    // Written past the end behind the engine's back, the register reads back the last interface, so the
    // selection stays valid.
    const uint32_t one = 1;
    size_t size = sizeof one;
    ASSERT_EQ(system_->WritePort(0x10000008, &one, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(node_map_->Integer("InterfaceSelector"), 0);
    EXPECT_TRUE(node_map_->IsAvailable("InterfaceID"));
    EXPECT_EQ(node_map_->Text("InterfaceID"), kInterfaceID);
}

TEST_F(SystemNodeMap, ConstantFeaturesReadWithoutPortAccess)
{
    node_map_->Log().clear();
    EXPECT_EQ(node_map_->Text("TLType"), "Custom");
    EXPECT_EQ(node_map_->Integer("GenTLSFNCVersionMajor"), 1);
    EXPECT_EQ(node_map_->Integer("GenTLSFNCVersionMinor"), 1);
    EXPECT_TRUE(node_map_->Log().empty());

    // A feature behind a register does reach the port, at the register's address.
    EXPECT_EQ(node_map_->Integer("GenTLVersionMinor"), 6);
    ASSERT_FALSE(node_map_->Log().empty());
    EXPECT_EQ(node_map_->Log().back().address, 0x504u);
}

} // namespace
