#pragma once
// The product's one interface module, the one through which the sensors are found.  For now it is the
// framework's interface over the product's interface tag and finds no device: its discovery and its probe
// answer with no candidate.  Device discovery, the probe by IP address and the interface's network
// registers belong here.

#include <cstdint>
#include <string>
#include <vector>

#include "vezer_izov/modules/DiscoveryTags.h"
#include "vezer_izov/modules/GenTLInterface.h"
#include "vezer_izov/modules/GenTLLocalDevice.h"
#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/SmartPointers.h"

namespace GenTLCore::Quorvel {

class GenTLInterfaceQV : public GenTLInterface {
public:
    explicit GenTLInterfaceQV(const SmartPointer<InterfaceTag>& tag);
    ~GenTLInterfaceQV() override;

    // No device found, without failure.
    GC_ERROR DiscoverDevices(std::vector<SmartPointer<DeviceTag>>& candidates, uint64_t timeout_ms) override;
    GC_ERROR ProbeSpecificDevice(const std::string& key, const std::string& value,
                                 SmartPointer<DeviceTag>& tag) override;
    // Never asked while nothing is found: null.
    SmartPointer<GenTLLocalDevice> CreateDevice(const SmartPointer<DeviceTag>& tag) override;
};

} // namespace GenTLCore::Quorvel
