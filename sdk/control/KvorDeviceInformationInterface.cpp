/*
 * Looks up named settings and turns a failed read into an empty optional. Most getters pass
 * through two private helpers, one for text and one for integers. The serial number and the camera
 * matrix are read on their own, because the first may have more than one type and the second sits
 * behind a shared pointer.
 */
#include "sdk/control/KvorDeviceInformationInterface.h"

#include "sdk/stream/SDKLogger.h"
#include "sdk/stream/SettingsInterface.h"

KvorDeviceInformationInterface::KvorDeviceInformationInterface(std::shared_ptr<SettingsInterface> settings)
    : settings_(std::move(settings))
{
}

// No settings object and a failed read look the same to the caller, as the error code is dropped.
// An empty string that was read successfully is still a value.
std::optional<std::string> KvorDeviceInformationInterface::text(const char* name) const
{
    std::string value;
    if (!settings_ || !settings_->GetTypedValue(name, value).ok())
        return std::nullopt;
    return value;
}

// A setting that reads as 0 gives an optional holding 0, so callers must test the optional and not
// the number.
std::optional<int32_t> KvorDeviceInformationInterface::integer(const char* name) const
{
    int32_t value = 0;
    if (!settings_ || !settings_->GetTypedValue(name, value).ok())
        return std::nullopt;
    return value;
}

std::optional<std::string> KvorDeviceInformationInterface::DeviceModelName()
{
    return text("DeviceModelName");
}
std::optional<std::string> KvorDeviceInformationInterface::DeviceHardwareVersion()
{
    return text("DeviceHardwareVersion");
}
std::optional<std::string> KvorDeviceInformationInterface::DeviceType()
{
    return text("DeviceType");
}
std::optional<std::string> KvorDeviceInformationInterface::DeviceFirmwareVersion()
{
    return text("DeviceFirmwareVersion");
}

std::optional<std::string> KvorDeviceInformationInterface::DeviceSerialNumber()
{
    // Serial numbers made only of digits are typed as integers by the descriptor; any kind is shown.
    SettingValue value;
    // GetValue accepts the setting in whatever type it has, which the helper text() with its fixed
    // string type does not.
    if (!settings_ || !settings_->GetValue("DeviceSerialNumber", value).ok())
        return std::nullopt;
    return settingValueToText(value);
}

std::optional<int32_t> KvorDeviceInformationInterface::Scan3dAxisMinA()
{
    return integer("Scan3dAxisMinA");
}
std::optional<int32_t> KvorDeviceInformationInterface::Scan3dAxisMaxA()
{
    return integer("Scan3dAxisMaxA");
}
std::optional<int32_t> KvorDeviceInformationInterface::Scan3dAxisMinB()
{
    return integer("Scan3dAxisMinB");
}
std::optional<int32_t> KvorDeviceInformationInterface::Scan3dAxisMaxB()
{
    return integer("Scan3dAxisMaxB");
}
std::optional<int32_t> KvorDeviceInformationInterface::Scan3dAxisMinC()
{
    return integer("Scan3dAxisMinC");
}
std::optional<int32_t> KvorDeviceInformationInterface::Scan3dAxisMaxC()
{
    return integer("Scan3dAxisMaxC");
}
std::optional<int32_t> KvorDeviceInformationInterface::SensorWidth()
{
    return integer("SensorWidth");
}
std::optional<int32_t> KvorDeviceInformationInterface::SensorHeight()
{
    return integer("SensorHeight");
}

std::optional<cv::Matx44d> KvorDeviceInformationInterface::ExtrinsicCameraParameters()
{
    if (!settings_)
        return std::nullopt;
    std::shared_ptr<cv::Matx44d> matrix;
    // A read can succeed and still leave the pointer null, so both are tested before the
    // dereference below.
    if (!settings_->GetTypedValue("ExtrinsicCameraParameters", matrix).ok() || !matrix) {
        getLogger().LogMessage(DEBUG, "Couldn't read extrinsic camera parameters");
        return std::nullopt;
    }
    // Returns a copy, so the caller shares no matrix with the settings.
    return *matrix;
}
