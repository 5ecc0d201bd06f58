#pragma once
// Device information read from the sensor's settings: each getter reads the setting of its own name
// every time (a factory value of the descriptor is answered at once, a sensor setting asks the sensor).

#include <memory>

#include "sdk/stream/DeviceInformationInterface.h"

class SettingsInterface;

class KvorDeviceInformationInterface final : public DeviceInformationInterface {
public:
    // `settings` may be empty: every getter then gives nothing.
    explicit KvorDeviceInformationInterface(std::shared_ptr<SettingsInterface> settings);
    ~KvorDeviceInformationInterface() = default;

    std::optional<std::string> DeviceModelName() override;
    std::optional<std::string> DeviceHardwareVersion() override;
    std::optional<std::string> DeviceType() override;
    std::optional<std::string> DeviceFirmwareVersion() override;
    std::optional<std::string> DeviceSerialNumber() override;
    std::optional<int32_t> Scan3dAxisMinA() override;
    std::optional<int32_t> Scan3dAxisMaxA() override;
    std::optional<int32_t> Scan3dAxisMinB() override;
    std::optional<int32_t> Scan3dAxisMaxB() override;
    std::optional<int32_t> Scan3dAxisMinC() override;
    std::optional<int32_t> Scan3dAxisMaxC() override;
    std::optional<int32_t> SensorWidth() override;
    std::optional<int32_t> SensorHeight() override;
    std::optional<cv::Matx44d> ExtrinsicCameraParameters() override;

private:
    std::optional<std::string> text(const char* name) const;
    std::optional<int32_t> integer(const char* name) const;

    std::shared_ptr<SettingsInterface> settings_;
};
