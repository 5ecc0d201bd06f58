#pragma once
// The product's one interface module, the one through which the sensors are found.
//
// A device-list update has the SDK discover the sensors, makes one DeviceTagQV per record, marks the
// sensors whose address is an address of a local adapter, and probes the sensors no other host uses for
// TCP reachability, all at once under one deadline.  A device id "#ip#<address>" that matches no usable
// listed sensor probes that address directly: it connects, reads the sensor's identity and keeps the
// connection in the tag for the open.  Nine custom registers (12001 to 12009) show the selected device's
// addresses and authentication flag and force a new network configuration on it.
//
// Everything runs on the consumer's thread inside the framework's locking of the interface.  Log lines
// go to the GenTL log under "Interface" at level Debug.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gentl_producers/GenTessarune/DeviceTagQV.h"
#include "platform/NetworkAdapters.h"
#include "vezer_izov/modules/DiscoveryTags.h"
#include "vezer_izov/modules/GenTLInterface.h"
#include "vezer_izov/modules/GenTLLocalDevice.h"
#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/SmartPointers.h"

namespace GenTLCore::Quorvel {

class GenTLInterfaceQV : public GenTLInterface {
public:
    static constexpr size_t kReadAreaSize = 1024;

    // Custom registers.
    static constexpr uint32_t kRegDeviceIPAddress = 12001;
    static constexpr uint32_t kRegDeviceSubnetMask = 12002;
    static constexpr uint32_t kRegDeviceGateway = 12003;
    static constexpr uint32_t kRegDeviceMACAddress = 12004;
    static constexpr uint32_t kRegDeviceForceIP = 12005;
    static constexpr uint32_t kRegDeviceForceIPAddress = 12006;
    static constexpr uint32_t kRegDeviceForceSubnetMask = 12007;
    static constexpr uint32_t kRegDeviceForceGateway = 12008;
    static constexpr uint32_t kRegAuthentication = 12009;

    explicit GenTLInterfaceQV(const SmartPointer<InterfaceTag>& tag);
    ~GenTLInterfaceQV() override;

    // Where discovery reads the local adapters from: the system's address table (null) unless a test
    // gives a fixed list.  Process-wide.
    static void SetAdapterSource(std::shared_ptr<platform::AdapterSource> source);

    bool TLPrepareFeaturePersistence() override { return true; }
    bool TLEndFeaturePersistence() override { return true; }
    bool TLPrepareRegisterStreaming() override { return true; }
    bool TLEndRegisterStreaming() override { return true; }

    // One tag per sensor the SDK lists; -1001 "No devices found" when the SDK's discovery fails.  The
    // time-out is not used: the SDK listens for its own fixed time.
    GC_ERROR DiscoverDevices(std::vector<SmartPointer<DeviceTag>>& candidates, uint64_t timeout_ms) override;
    // Key "ip" in any letter case: the probe of that address (-1001 when it fails); any other key -1009.
    GC_ERROR ProbeSpecificDevice(const std::string& key, const std::string& value,
                                 SmartPointer<DeviceTag>& tag) override;
    // The product's local device over the tag.
    SmartPointer<GenTLLocalDevice> CreateDevice(const SmartPointer<DeviceTag>& tag) override;

    void DefineTLRegisters() override;
    GC_ERROR ReadCustomUInt32(uint32_t id, uint32_t& value) override;
    GC_ERROR ReadCustomUInt64(uint32_t id, uint64_t& value) override;
    GC_ERROR WriteCustomUInt32(uint32_t id, uint32_t value) override;
    // The MAC address register is shown, never written.
    GC_ERROR WriteCustomUInt64(uint32_t id, uint64_t value) override;

    bool GetModuleEventDataSize(uint64_t& size) override;

    // Connects to the address, reads the sensor's model, serial number, firmware and hardware versions,
    // and hands out a tag that keeps the connection.  A failure releases the connection and answers -1001
    // with its own text.
    static GC_ERROR ProbeDeviceByIP(const std::string& address, SmartPointer<DeviceTagQV>& tag);
};

} // namespace GenTLCore::Quorvel
