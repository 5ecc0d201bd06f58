#pragma once
// The product's remote device: the port through which a consumer reads and writes the sensor's features.
//
// A virtual remote device whose register map holds the remote-device document and 110 custom registers
// (ids 15001 to 15110), one row each of the table in FeatureRegisters.h.  Most registers run a command method
// of the device's SensorInterface on each access and map its result with CommandResultToError, so a failed
// command fails the access with the GenTL error and text of the command, while a read still returns the last
// known value.  The others answer from the interface's caches or from values it computes (selectors,
// availability conditions, the GenDC announcement).
//
// Registers that depend on a selector (the trigger, the I/O line, the scan-3D coordinate) refuse the
// access with GC_ERR_INVALID_PARAMETER while their selector holds a value outside its table: nothing is
// sent to the sensor.  The selector registers themselves store any value.
//
// Every access runs under the port's own lock, so no two handlers of one remote device run at once;
// each command method also takes the interface's command lock.

#include <cstdint>
#include <string>
#include <vector>

#include "gentl_producers/GenTessarune/SensorInterface.h"
#include "vezer_izov/modules/DiscoveryTags.h"
#include "vezer_izov/modules/GenTLRemoteDevice.h"
#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/GenTLRegisterMap.h"
#include "vezer_izov/runtime/SmartPointers.h"

namespace GenTLCore::Quorvel {

struct FeatureRegister;
enum class RegisterSelector : uint8_t;

class GenTLRemoteDeviceQV : public GenTLVirtualRemoteDevice {
public:
    // Number of custom registers and the id of the first one; ids follow without a gap.
    static constexpr uint32_t kCustomRegisterCount = 110;
    static constexpr uint32_t kFirstCustomRegisterId = 15001;

    // Shares the tag (the remote device's id) and the sensor interface.  A null interface is an internal
    // error: every access of a custom register then fails.
    GenTLRemoteDeviceQV(const SmartPointer<DeviceTag>& tag, const SmartPointer<SensorInterface>& sensor);
    // Releases the sensor interface before the base empties the map.
    ~GenTLRemoteDeviceQV() override;

    // The custom registers as the map takes them, in the order of the table rows.
    static const std::vector<RegisterDef>& RegisterTable();

    void DefineTLRegisters() override;
    GC_ERROR ReadCustomRaw(uint32_t id, std::vector<uint8_t>& value) override;
    GC_ERROR ReadCustomFloat32(uint32_t id, float& value) override;
    GC_ERROR ReadCustomUInt32(uint32_t id, uint32_t& value) override;
    GC_ERROR ReadCustomString(uint32_t id, std::string& value) override;
    GC_ERROR WriteCustomFloat32(uint32_t id, float value) override;
    GC_ERROR WriteCustomUInt32(uint32_t id, uint32_t value) override;
    GC_ERROR WriteCustomString(uint32_t id, const std::string& value) override;
    GC_ERROR GetCustomVariableSize(uint32_t id, uint64_t& size) override;

private:
    // GC_ERR_SUCCESS while the selector names an entry of its table (or for no selector); otherwise the
    // refusal, reported.
    GC_ERROR CheckSelector(RegisterSelector selector);
    // The row of `id` when it serves the access (`serves` tells) and its selector admits it; otherwise the
    // error, reported.
    GC_ERROR Admit(uint32_t id, bool (*serves)(const FeatureRegister&), const char* type,
                   const char* direction, const FeatureRegister*& row);

    SmartPointer<SensorInterface> shared_state;
};

} // namespace GenTLCore::Quorvel
