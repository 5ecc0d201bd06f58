#pragma once
// The test product's remote device: a virtual remote device with four custom registers whose values are
// public fields, so a test sees what a write through the port delivered and chooses what a read answers.
// Its custom accesses can be made to fail, and its opens and closes are counted.

#include <atomic>
#include <cstdint>
#include <string>

#include "vezer_izov/modules/GenTLRemoteDevice.h"

namespace gentl_test {

class TestRemoteDevice : public GenTLCore::GenTLVirtualRemoteDevice {
public:
    // The custom registers: addresses and ids.
    static constexpr uint64_t kGainAddress = 0x50000000;  // uint32, read-write
    static constexpr uint64_t kLabelAddress = 0x50000010; // string of kLabelSize bytes, read-write
    static constexpr uint64_t kLabelSize = 16;
    static constexpr uint64_t kTemperatureAddress = 0x50000020; // float64, read-only
    static constexpr uint64_t kTriggerAddress = 0x50000028;     // uint32, write-only
    // One past the last custom register's last byte.
    static constexpr uint64_t kCustomEnd = 0x5000002C;
    static constexpr uint32_t kGainId = 10000;
    static constexpr uint32_t kLabelId = 10001;
    static constexpr uint32_t kTemperatureId = 10002;
    static constexpr uint32_t kTriggerId = 10003;

    explicit TestRemoteDevice(const GenTLCore::SmartPointer<GenTLCore::DeviceTag>& tag);
    ~TestRemoteDevice() override;

    void DefineTLRegisters() override;
    GC_ERROR ReadCustomUInt32(uint32_t id, uint32_t& value) override;
    GC_ERROR WriteCustomUInt32(uint32_t id, uint32_t value) override;
    GC_ERROR ReadCustomString(uint32_t id, std::string& value) override;
    GC_ERROR WriteCustomString(uint32_t id, const std::string& value) override;
    GC_ERROR ReadCustomFloat64(uint32_t id, double& value) override;

    // Register values.  A trigger write stores its value and counts.
    uint32_t gain = 100;
    std::string label = "sensor";
    double temperature = 36.5;
    uint32_t last_trigger = 0;
    int triggers = 0;
    // Every custom access fails with this code (reported) when it is not 0.
    GC_ERROR custom_result = GC_ERR_SUCCESS;

    std::atomic<int> opens{0};
    std::atomic<int> closes{0};

protected:
    GC_ERROR OnOpen() override;
    GC_ERROR OnClose() override;

private:
    GC_ERROR Refused(const char* operation);
};

} // namespace gentl_test
