/*
 * Serves four custom registers from plain fields on top of the virtual remote device.
 * DefineTLRegisters ties each address to an id, and the custom read and write overrides choose the
 * field by that id. They check custom_result before the id, so one setting refuses known and
 * unknown ids alike and leaves the fields as they were. Ids not handled here go on to the base
 * class.
 */
#include "tests/gentl_product/TestRemoteDevice.h"

#include "vezer_izov/runtime/ErrorHandling.h"

namespace gentl_test {

using namespace GenTLCore;

TestRemoteDevice::TestRemoteDevice(const SmartPointer<DeviceTag>& tag) : GenTLVirtualRemoteDevice(tag) {}

TestRemoteDevice::~TestRemoteDevice() = default;

void TestRemoteDevice::DefineTLRegisters()
{
    AddUInt32Register(kGainAddress, kRegAccessRW, kGainId);
    // The label's 16 bytes end at 0x5000001F and the temperature starts at 0x50000020, so
    // kLabelSize can't grow without moving the registers behind it.
    AddStringRegister(kLabelAddress, kLabelSize, kRegAccessRW, kLabelId);
    AddFloat64Register(kTemperatureAddress, kRegAccessRO, kTemperatureId);
    AddUInt32Register(kTriggerAddress, kRegAccessWO, kTriggerId);
}

// Passes custom_result on as the error code, so callers must first have seen that it isn't
// GC_ERR_SUCCESS.
GC_ERROR TestRemoteDevice::Refused(const char* operation)
{
    return ReportError(custom_result, std::string(operation) + ": refused by the test");
}

GC_ERROR TestRemoteDevice::ReadCustomUInt32(uint32_t id, uint32_t& value)
{
    if (custom_result != GC_ERR_SUCCESS)
        return Refused("ReadCustomUInt32");
    // A read of kTriggerId takes this path too, as the trigger is write-only.
    if (id != kGainId)
        return GenTLVirtualRemoteDevice::ReadCustomUInt32(id, value);
    value = gain;
    return GC_ERR_SUCCESS;
}

GC_ERROR TestRemoteDevice::WriteCustomUInt32(uint32_t id, uint32_t value)
{
    if (custom_result != GC_ERR_SUCCESS)
        return Refused("WriteCustomUInt32");
    switch (id) {
    case kGainId:
        gain = value;
        return GC_ERR_SUCCESS;
    case kTriggerId:
        // Writing 7 twice leaves last_trigger at 7 but raises triggers by 2, so repeated writes
        // stay visible.
        last_trigger = value;
        ++triggers;
        return GC_ERR_SUCCESS;
    default:
        return GenTLVirtualRemoteDevice::WriteCustomUInt32(id, value);
    }
}

GC_ERROR TestRemoteDevice::ReadCustomString(uint32_t id, std::string& value)
{
    if (custom_result != GC_ERR_SUCCESS)
        return Refused("ReadCustomString");
    if (id != kLabelId)
        return GenTLVirtualRemoteDevice::ReadCustomString(id, value);
    value = label;
    return GC_ERR_SUCCESS;
}

GC_ERROR TestRemoteDevice::WriteCustomString(uint32_t id, const std::string& value)
{
    if (custom_result != GC_ERR_SUCCESS)
        return Refused("WriteCustomString");
    if (id != kLabelId)
        return GenTLVirtualRemoteDevice::WriteCustomString(id, value);
    label = value;
    return GC_ERR_SUCCESS;
}

GC_ERROR TestRemoteDevice::ReadCustomFloat64(uint32_t id, double& value)
{
    if (custom_result != GC_ERR_SUCCESS)
        return Refused("ReadCustomFloat64");
    if (id != kTemperatureId)
        return GenTLVirtualRemoteDevice::ReadCustomFloat64(id, value);
    value = temperature;
    return GC_ERR_SUCCESS;
}

GC_ERROR TestRemoteDevice::OnOpen()
{
    // Counted before the base class runs, so an open that fails there counts too.
    opens.fetch_add(1);
    return GenTLVirtualRemoteDevice::OnOpen();
}

GC_ERROR TestRemoteDevice::OnClose()
{
    closes.fetch_add(1);
    return GenTLVirtualRemoteDevice::OnClose();
}

} // namespace gentl_test
