#pragma once
// The system document in a GenApi engine (Aravis), one suite for each way a consumer's engine reaches the
// system module's port: the document is fetched through the port, every readable feature under Root
// reads without error, the interface selector and InterfaceID follow the interface list, and the
// constant features need no port access.  A program instantiates the suite with the ways it has: the
// module's own port in process, the shipped library's exported port functions.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tests/producer/GenApiPortDevice.h"

namespace genapi_test {

// One way to an opened system module (after GCInitLib and TLOpen), for as long as the object lives.
class SystemSide {
public:
    virtual ~SystemSide() = default;
    // The system module's port.
    virtual PortFunctions Port() = 0;
    // The number of interfaces as the C API answers it.
    virtual uint32_t NumInterfaces() = 0;
    // TLFileName as it must read.
    virtual std::string FileName() = 0;
    // TLPath as it must read; empty where only a path of some kind is known.
    virtual std::string Path() = 0;
};

struct SystemSideCase {
    const char* name;
    std::function<std::unique_ptr<SystemSide>()> open;
};

inline std::string SystemSideName(const testing::TestParamInfo<SystemSideCase>& info)
{
    return info.param.name;
}

inline constexpr const char* kSystemInterfaceID = "DEZOZUZORO_ITF_Interface";

class SystemDocumentInEngine : public testing::TestWithParam<SystemSideCase> {
protected:
    void SetUp() override
    {
        side_ = GetParam().open();
        if (HasFatalFailure())
            return;
        ASSERT_NE(side_, nullptr);
        node_map_ = std::make_unique<PortNodeMap>(side_->Port());
    }
    void TearDown() override
    {
        node_map_.reset();
        side_.reset();
    }

    std::unique_ptr<SystemSide> side_;
    std::unique_ptr<PortNodeMap> node_map_;
};

TEST_P(SystemDocumentInEngine, SweepReadsEveryFeatureBeforeAndAfterTheFirstUpdate)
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
            ASSERT_EQ(features.count(name), 1u) << name;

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
        EXPECT_EQ(features.at("TLFileName").value, side_->FileName());
        const std::string path = side_->Path();
        if (path.empty())
            EXPECT_FALSE(features.at("TLPath").value.empty());
        else
            EXPECT_EQ(features.at("TLPath").value, path) << "the path is the loaded file's own";

        // The selector and the selected id exist only with a listed interface.
        EXPECT_EQ(features.at("InterfaceSelector").available, updated);
        EXPECT_EQ(features.at("InterfaceID").available, updated);
        EXPECT_EQ(features.at("InterfaceID").value, updated ? kSystemInterfaceID : "");
    }
}

TEST_P(SystemDocumentInEngine, SelectorFollowsTheInterfaceList)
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
    EXPECT_EQ(node_map_->Text("InterfaceID"), kSystemInterfaceID);
    // The update went through the port: the list is the one the C API answers.
    EXPECT_EQ(side_->NumInterfaces(), 1u);

    // The engine keeps the selector within the one interface.
    EXPECT_FALSE(node_map_->SetInteger("InterfaceSelector", 1, &refusal));
    // Written past the end behind the engine's back, the register reads back the last interface, so the
    // selection stays valid.
    const uint32_t one = 1;
    size_t size = sizeof one;
    ASSERT_EQ(side_->Port().write(0x10000008, &one, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(node_map_->Integer("InterfaceSelector"), 0);
    EXPECT_TRUE(node_map_->IsAvailable("InterfaceID"));
    EXPECT_EQ(node_map_->Text("InterfaceID"), kSystemInterfaceID);
}

TEST_P(SystemDocumentInEngine, ConstantFeaturesReadWithoutPortAccess)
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

} // namespace genapi_test
