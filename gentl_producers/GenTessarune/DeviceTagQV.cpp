/*
 * Answers the framework's questions about one sensor from the fields of its tag. Identity rests on
 * article and serial number alone, so a sensor whose address changed still compares as the same
 * device, and Update then brings in the new address. The access answers are derived from the flags
 * at each call, so they are as fresh as the last Update or direct write.
 */
#include "gentl_producers/GenTessarune/DeviceTagQV.h"

#include "platform/TcpSocket.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore::Quorvel {

DeviceTagQV::~DeviceTagQV() = default; // probe_handle lets go of its share

std::string DeviceTagQV::GetID() const
{
    return article_number + "_" + serial_number;
}

bool DeviceTagQV::IsSameDevice(const DeviceTag& other) const
{
    const auto* tag = dynamic_cast<const DeviceTagQV*>(&other);
    GENTL_ASSERT_TEXT(tag != nullptr, "Comparing devices using invalid device tag");
    // The null test is repeated so that a return from the assertion yields false instead of a null
    // dereference.
    return tag != nullptr && tag->GetID() == GetID();
}

std::string DeviceTagQV::GetVendor() const
{
    return GetBranding().VendorName();
}

std::string DeviceTagQV::GetModel() const
{
    return article_number;
}

std::string DeviceTagQV::GetVersion() const
{
    return "1.0";
}

std::string DeviceTagQV::GetSerialNumber() const
{
    return serial_number;
}

bool DeviceTagQV::SupportsUserID() const
{
    return true;
}

std::string DeviceTagQV::GetUserDefinedName() const
{
    return user_defined_name;
}

std::string DeviceTagQV::GetManufacturerInfo() const
{
    return "Zentrov";
}

uint32_t DeviceTagQV::GetTLVersionMajor() const
{
    return 0;
}

uint32_t DeviceTagQV::GetTLVersionMinor() const
{
    return 0;
}

bool DeviceTagQV::IsNotAccessible() const
{
    // in_use plays no part here: a reachable sensor held by another host is accessible but not
    // available.
    return !reachable || ip_conflict;
}

bool DeviceTagQV::IsAvailable() const
{
    return !in_use;
}

bool DeviceTagQV::IsAvailableAux() const
{
    return !in_use;
}

void DeviceTagQV::Update(const DeviceTag& newer)
{
    const auto* tag = dynamic_cast<const DeviceTagQV*>(&newer);
    GENTL_ASSERT_TEXT(tag != nullptr, "Updating device tag using invalid new tag");
    if (tag == nullptr)
        return;
    // Copy assignment is deleted, so the fields are carried over one by one, and a field added to
    // the class keeps its old value unless it gets a line here. probe_handle is left out because
    // overwriting it would give up this tag's share of the connection.
    if (tag != this) {
        ip_address = tag->ip_address;
        article_number = tag->article_number;
        serial_number = tag->serial_number;
        firmware_version = tag->firmware_version;
        hardware_version = tag->hardware_version;
        mac_address = tag->mac_address;
        subnet_mask = tag->subnet_mask;
        gateway = tag->gateway;
        user_defined_name = tag->user_defined_name;
    }
    reachable = tag->reachable;
    ip_conflict = tag->ip_conflict;
    in_use = tag->in_use;
    authentication = tag->authentication;
}

bool DeviceTagQV::MatchesAlternativeKey(const std::string& key, const std::string& value) const
{
    std::string lower = key;
    // Lowers ASCII letters only, so the result does not depend on the locale; "IP" and "Ip" both
    // become "ip".
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (lower != "ip")
        return false;
    // Another spelling of an open sensor's address must find that device, not connect to the sensor anew.
    uint32_t wanted = 0;
    uint32_t own = 0;
    // Numbers are compared only if both texts parse; otherwise the exact text decides.
    if (ParseIPv4Address(value, wanted) && ParseIPv4Address(ip_address, own))
        return wanted == own;
    return value == ip_address;
}

} // namespace GenTLCore::Quorvel
