#pragma once
// Tags of the test product.  Each tag's answers are public fields.  Two tags describe the same interface
// or device when their `identity` fields are equal (by default the id given at construction), so a test
// can let a device keep its identity while its address changes, or give a candidate an empty id.
// Alternative keys match when `keys` maps the key to the value.  A counter, when given, counts the tag's
// destruction, so a test sees which candidates a discovery run released.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "vezer_izov/modules/DiscoveryTags.h"

namespace gentl_test {

class TestInterfaceTag : public GenTLCore::InterfaceTag {
public:
    explicit TestInterfaceTag(const std::string& tag_id, std::atomic<int>* destroyed = nullptr)
        : id(tag_id), identity(tag_id), display_name("Test interface " + tag_id), destroyed_(destroyed)
    {
    }
    ~TestInterfaceTag() override
    {
        if (destroyed_ != nullptr)
            destroyed_->fetch_add(1);
    }

    std::string GetID() const override { return id; }
    std::string GetDisplayName() const override { return display_name; }
    bool IsSameInterface(const GenTLCore::InterfaceTag& other) const override;
    bool MatchesAlternativeKey(const std::string& key, const std::string& value) const override;

    std::string id;
    std::string identity;
    std::string display_name;
    std::map<std::string, std::string> keys;
    // Number of MatchesAlternativeKey questions (the branding's key list decides which reach the tag).
    mutable int key_questions = 0;

private:
    std::atomic<int>* destroyed_;
};

class TestDeviceTag : public GenTLCore::DeviceTag {
public:
    explicit TestDeviceTag(const std::string& tag_id, std::atomic<int>* destroyed = nullptr)
        : id(tag_id), identity(tag_id), serial_number("SN-" + tag_id), destroyed_(destroyed)
    {
    }
    ~TestDeviceTag() override
    {
        if (destroyed_ != nullptr)
            destroyed_->fetch_add(1);
    }

    std::string GetID() const override { return id; }
    bool IsSameDevice(const GenTLCore::DeviceTag& other) const override;
    std::string GetVendor() const override { return vendor; }
    std::string GetModel() const override { return model; }
    std::string GetVersion() const override { return version; }
    std::string GetSerialNumber() const override { return serial_number; }
    bool SupportsUserID() const override { return supports_user_id; }
    std::string GetUserDefinedName() const override { return user_defined_name; }
    std::string GetManufacturerInfo() const override { return manufacturer_info; }
    uint32_t GetTLVersionMajor() const override { return tl_version_major; }
    uint32_t GetTLVersionMinor() const override { return tl_version_minor; }
    bool IsNotAccessible() const override { return not_accessible; }
    bool IsAvailable() const override { return available; }
    bool IsAvailableAux() const override { return available; }
    // Takes over the newer tag's address, access and availability, and counts the refresh.
    void Update(const GenTLCore::DeviceTag& newer) override;
    bool MatchesAlternativeKey(const std::string& key, const std::string& value) const override;

    std::string id;
    std::string identity;
    std::string vendor = "TestVendor";
    std::string model = "TestModel";
    std::string version = "1.0";
    std::string serial_number;
    bool supports_user_id = true;
    std::string user_defined_name;
    std::string manufacturer_info = "Test manufacturer info";
    uint32_t tl_version_major = 1;
    uint32_t tl_version_minor = 0;
    bool not_accessible = false;
    bool available = true;
    // Data a rediscovery refreshes.
    std::string address;
    int updates = 0;
    std::map<std::string, std::string> keys;
    mutable int key_questions = 0;

private:
    std::atomic<int>* destroyed_;
};

class TestStreamTag : public GenTLCore::StreamTag {
public:
    explicit TestStreamTag(const std::string& tag_id, const std::string& suffix = "0")
        : id(tag_id), id_suffix(suffix), display_name("Test stream " + suffix)
    {
    }

    std::string GetID() const override { return id; }
    std::string GetIDSuffix() const override { return id_suffix; }
    std::string GetDisplayName() const override { return display_name; }
    bool MatchesAlternativeKey(const std::string& key, const std::string& value) const override;

    std::string id;
    std::string id_suffix;
    std::string display_name;
    std::map<std::string, std::string> keys;
};

} // namespace gentl_test
