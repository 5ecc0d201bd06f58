#pragma once
// The working-area filter: the first point-cloud step.  It removes every valid point whose Z lies
// outside [C minimum, C maximum] by writing (0, 0, 0) into it.  The range starts as the sensor's own
// measuring range along C, read from the device information at connection; the user may narrow it
// through "WorkingAreaCMin" and "WorkingAreaCMax" (each end bounded by the sensor's range and by the
// other end's live value) and switch the filter with "WorkingAreaCFilter".

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "sdk/stream/DeviceInformationInterface.h"
#include "sdk/stream/PointCloud_XYZ32f.h"
#include "sdk/stream/PointcloudProcessingStep.h"
#include "sdk/stream/SettingsInterface.h"

class ZFilter : public PointcloudProcessingStep<PointCloud_XYZ32f> {
public:
    // Registers nothing: the settings exist only once the device has given both axis limits.
    ZFilter(std::shared_ptr<SettingsInterface> settings,
            std::shared_ptr<DeviceInformationInterface> deviceInfo);
    ~ZFilter() override;

    // Takes the range from the device's Scan3dAxisMinC and Scan3dAxisMaxC and registers the settings;
    // false, nothing registered, when either is missing (a missing maximum still leaves the minimum
    // taken over).
    bool SetupFromDevice();

    // "WorkingAreaCMin", "WorkingAreaCMax", "WorkingAreaCFilter", in that order.  The fixed outer
    // limits are the range of this moment.  A name already registered throws as AddSetting does.
    void RegisterSettings();

    bool Process(std::shared_ptr<PointCloud_XYZ32f> cloud) override;
    bool IsEnabled() override { return enabled_.load(std::memory_order_acquire); }

    // The range of this moment (taken under the step mutex).
    float GetCMin() const;
    float GetCMax() const;

private:
    // The point-wise rule on a packed run of `count` (x, y, z) triples, parallel over the default
    // OpenMP team.
    static void FilterPoints(float* xyz, int64_t count, float cMin, float cMax);
    SDKError SetEnabledSetting(const SettingValue& value);

    // Lockable reference settings point at these; they are plain 32-bit numbers that writes change
    // only under the step mutex.
    float cMin_ = 0.0f;
    float cMax_ = 5000.0f;
    std::atomic<bool> enabled_{false};
    std::shared_ptr<SettingsInterface> settings_;
    std::shared_ptr<DeviceInformationInterface> deviceInfo_;
    // What this filter registered, so that it takes back exactly its own settings when it goes.
    OwnedSettings owned_{settings_}; // taken back when the step goes
};
