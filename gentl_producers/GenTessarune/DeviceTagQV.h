#pragma once
// The product's record of one sensor, as discovery or the probe by IP address found it: the framework's
// device tag filled in for these sensors.  The framework keeps it in the interface's device list, asks it
// for the device's identity and access status, merges a newer tag of the same sensor into it and matches
// it against a device id of the form "#ip#<address>"; the interface and local device modules read and
// write the fields directly.
//
// A tag made by the probe by IP keeps the connection the probe opened in `probe_handle` until the local
// device's open takes it over.  Every tag that holds the connection is one holder of it: the sensor is
// disconnected when the last holder (tag or open device) lets go, never while another one still uses it.
//
// The tag has no lock of its own: the framework calls it under the interface's and the device's locks.

#include <cstdint>
#include <string>

#include "gentl_producers/GenTessarune/SensorConnection.h"
#include "vezer_izov/modules/DiscoveryTags.h"

namespace GenTLCore::Quorvel {

class DeviceTagQV : public DeviceTag {
public:
    // Empty texts, all flags false, no connection.
    DeviceTagQV() = default;
    // Copies every field; a copy of a tag that holds a connection is one more holder of it.
    DeviceTagQV(const DeviceTagQV& other) = default;
    DeviceTagQV& operator=(const DeviceTagQV& other) = delete;
    // Disconnects the probe's connection when this tag was its last holder.
    ~DeviceTagQV() override;

    // article_number + "_" + serial_number.
    std::string GetID() const override;
    // Same id; a tag of another kind is an internal error (then false).
    bool IsSameDevice(const DeviceTag& other) const override;
    // The installed branding's vendor name.
    std::string GetVendor() const override;
    std::string GetModel() const override;   // article_number
    std::string GetVersion() const override; // "1.0"
    std::string GetSerialNumber() const override;
    bool SupportsUserID() const override;
    std::string GetUserDefinedName() const override;
    std::string GetManufacturerInfo() const override; // "Zentrov"
    uint32_t GetTLVersionMajor() const override;
    uint32_t GetTLVersionMinor() const override;
    // Not reachable, or its address collides with a local adapter's.
    bool IsNotAccessible() const override;
    // No other host uses it.
    bool IsAvailable() const override;
    bool IsAvailableAux() const override;
    // Takes the newer tag's texts and flags; the connection stays this tag's own.  A tag of another kind
    // is an internal error (then nothing changes).
    void Update(const DeviceTag& newer) override;
    // Key "ip" in any letter case and the same address: the four numbers as the SDK reads them, so that
    // "192.0.2.010" names the sensor at "192.0.2.10" (no octal); a text that is no such address matches
    // only itself.
    bool MatchesAlternativeKey(const std::string& key, const std::string& value) const override;

    std::string ip_address;
    std::string article_number;
    std::string serial_number;
    std::string firmware_version;
    std::string hardware_version;
    std::string mac_address;
    std::string subnet_mask;
    std::string gateway;
    std::string user_defined_name;
    bool reachable = false;   // answered the reachability probe, or another host uses it
    bool ip_conflict = false; // its address is an address of a local adapter
    bool in_use = false;      // another host uses it
    uint8_t authentication = 0;
    SensorConnection probe_handle; // the connection of the probe by IP, until an open takes it
};

} // namespace GenTLCore::Quorvel
