#pragma once
// The "AcquisitionPriority" preset: one SDK setting that writes the sensor's "Decimation" and
// "StackSize" together, as a preset of its current 3D engine ("Engine3D"), and that reads back which
// preset the sensor's current pair matches.  The preset itself is never stored: the sensor's values
// are the truth, so a pair the user changed afterwards reads back as 0 (individual).

#include <cstdint>
#include <memory>

#include "sdk/stream/SDKError.h"
#include "sdk/stream/SettingValue.h"
#include "sdk/stream/UserSettable.h"

class SettingsInterface;

class AcquisitionPriorityHandler : public UserSettable {
public:
    static constexpr const char* kSettingName = "AcquisitionPriority";

    // Values of the setting.
    enum Priority : int32_t {
        INDIVIDUAL = 0,
        ACCURATE = 1,
        FAST = 2,
    };
    // Values of "Engine3D".
    enum Engine : int32_t {
        STRIPE_ENGINE = 0,
        PHASE_ENGINE = 1,
    };

    // Registers "AcquisitionPriority" in `settings`.
    explicit AcquisitionPriorityHandler(std::shared_ptr<SettingsInterface> settings);
    ~AcquisitionPriorityHandler() override = default;

    void RegisterSettings() override;
    void UnregisterSettings() override;
    // The setting stays in the old interface; it is registered again in the new one.
    void SetSettingsInterface(std::shared_ptr<SettingsInterface> settings) override;

    // The setter and getter of the setting, on the interface this handler holds.
    SDKError SetAcquisitionPriority(const SettingValue& value);
    SDKError GetAcquisitionPriority(SettingValue& value);

    // The sensor's current engine (0 or 1); -4 when it cannot be read or is neither.
    static SDKError ReadEngine(SettingsInterface* settings, int32_t& engine);
    // Writes decimation, then stack size; stops at the first failure.
    static SDKError ApplyPreset(SettingsInterface* settings, int32_t decimation, int32_t stackSize);

    // The functions behind the registered setting.  They take the interface as a plain pointer (null
    // when it is gone): the setting lives in that interface and holds it only weakly, so neither keeps
    // the other alive and the setting never reaches a released handler.
    static SDKError Write(SettingsInterface* settings, const SettingValue& value);
    static SDKError Read(SettingsInterface* settings, SettingValue& value);
};
