#pragma once
// Base of the parts of a sensor that register settings of their own in its settings interface.

#include <memory>

class SettingsInterface;

class UserSettable {
public:
    explicit UserSettable(std::shared_ptr<SettingsInterface> settingsInterface)
        : settings(std::move(settingsInterface))
    {
    }
    virtual ~UserSettable() = default;

    UserSettable(const UserSettable&) = delete;
    UserSettable& operator=(const UserSettable&) = delete;

    virtual void RegisterSettings() = 0;
    virtual void UnregisterSettings() = 0;
    virtual void SetSettingsInterface(std::shared_ptr<SettingsInterface> settings) = 0;

protected:
    std::shared_ptr<SettingsInterface> settings;
};
