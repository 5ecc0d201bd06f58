#pragma once
// The one device-information stub of the tests and benchmarks: a device that reports only the C axis
// limits it is given (what the working-area Z filter sets itself up from) and nothing else.

#include <cstdint>
#include <optional>
#include <string>

#include "sdk/stream/DeviceInformationInterface.h"

namespace streamtest {

class FixedDeviceInformation final : public DeviceInformationInterface {
public:
    FixedDeviceInformation(std::optional<int32_t> minC, std::optional<int32_t> maxC)
        : minC_(minC), maxC_(maxC)
    {
    }
    std::optional<std::string> DeviceModelName() override { return std::nullopt; }
    std::optional<std::string> DeviceHardwareVersion() override { return std::nullopt; }
    std::optional<std::string> DeviceType() override { return std::nullopt; }
    std::optional<std::string> DeviceFirmwareVersion() override { return std::nullopt; }
    std::optional<std::string> DeviceSerialNumber() override { return std::nullopt; }
    std::optional<int32_t> Scan3dAxisMinA() override { return std::nullopt; }
    std::optional<int32_t> Scan3dAxisMaxA() override { return std::nullopt; }
    std::optional<int32_t> Scan3dAxisMinB() override { return std::nullopt; }
    std::optional<int32_t> Scan3dAxisMaxB() override { return std::nullopt; }
    std::optional<int32_t> Scan3dAxisMinC() override { return minC_; }
    std::optional<int32_t> Scan3dAxisMaxC() override { return maxC_; }
    std::optional<int32_t> SensorWidth() override { return std::nullopt; }
    std::optional<int32_t> SensorHeight() override { return std::nullopt; }
    std::optional<cv::Matx44d> ExtrinsicCameraParameters() override { return std::nullopt; }

private:
    std::optional<int32_t> minC_, maxC_;
};

} // namespace streamtest
