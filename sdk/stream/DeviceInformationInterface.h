#pragma once
// Typed view of a sensor's identity and geometry for the SDK's own components (the working-area Z
// filter takes its axis limits from it).  Every getter gives its value or nothing; none fails otherwise.

#include <cstdint>
#include <optional>
#include <string>

#include <opencv2/core/matx.hpp>

class DeviceInformationInterface {
public:
    virtual std::optional<std::string> DeviceModelName() = 0;
    virtual std::optional<std::string> DeviceHardwareVersion() = 0;
    virtual std::optional<std::string> DeviceType() = 0;
    virtual std::optional<std::string> DeviceFirmwareVersion() = 0;
    virtual std::optional<std::string> DeviceSerialNumber() = 0;
    virtual std::optional<int32_t> Scan3dAxisMinA() = 0;
    virtual std::optional<int32_t> Scan3dAxisMaxA() = 0;
    virtual std::optional<int32_t> Scan3dAxisMinB() = 0;
    virtual std::optional<int32_t> Scan3dAxisMaxB() = 0;
    virtual std::optional<int32_t> Scan3dAxisMinC() = 0;
    virtual std::optional<int32_t> Scan3dAxisMaxC() = 0;
    virtual std::optional<int32_t> SensorWidth() = 0;
    virtual std::optional<int32_t> SensorHeight() = 0;
    virtual std::optional<cv::Matx44d> ExtrinsicCameraParameters() = 0;

protected:
    // Owned and destroyed through a shared pointer of the concrete class only.
    DeviceInformationInterface() = default;
    DeviceInformationInterface(const DeviceInformationInterface&) = default;
    DeviceInformationInterface& operator=(const DeviceInformationInterface&) = default;
    ~DeviceInformationInterface() = default;
};
