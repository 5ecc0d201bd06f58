// Arbitrary descriptor texts through the descriptor parser, then every registered setting read and the
// device information asked, as the SDK does after a connect.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "sdk/control/DeviceDescriptorParser.h"
#include "sdk/control/KvorDeviceInformationInterface.h"
#include "sdk/stream/SettingsInterface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto settings = std::make_shared<SettingsInterface>();
    // A sensor that answers every read with the name it was asked for and refuses every write.
    auto read = [](const std::string& name, SettingValue& value, ValueType) -> SDKError {
        value = name;
        return SUCCESS;
    };
    auto write = [](const std::string&, const SettingValue&) -> SDKError { return FEATURE_NOT_FOUND; };
    DeviceDescriptorParser parser(settings, read, write);
    try {
        parser.ParseDescriptor(text);
    } catch (const std::invalid_argument&) {
        // A name listed twice: the connect fails, and what was registered before stays usable.
    }
    for (const auto& [name, setting] : settings->GetSettings()) {
        SettingValue value;
        settings->GetValue(name, value);
        settings->GetMin(name, value);
        (void)settingValueToText(value);
        settings->SetValue(name, value);
    }
    KvorDeviceInformationInterface info(settings);
    (void)info.DeviceModelName();
    (void)info.DeviceSerialNumber();
    (void)info.Scan3dAxisMinC();
    (void)info.SensorWidth();
    (void)info.ExtrinsicCameraParameters();
    return 0;
}
