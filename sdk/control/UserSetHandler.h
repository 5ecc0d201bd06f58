#pragma once
// User sets: a snapshot of every read-write setting of a sensor (the SDK's own and the sensor's) as one
// flat JSON object, saved to and loaded from a file, a text, and the numbered slots the sensor keeps.
// Callers reach it through the eight settings it registers in the sensor's settings interface.
//
// A payload comes from files, from the sensor and from the GenTL side: loading one writes only
// read-write settings, so that a payload can never run an action or name a file.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "sdk/stream/SDKError.h"
#include "sdk/stream/SettingsInterface.h"
#include "sdk/stream/UserSettable.h"

// Setting names a payload never sets, compared exactly with its keys.
extern const std::set<std::string> reservedUserSetNames;

class UserSetHandler : public UserSettable {
public:
    // Fetches the payload of sensor user set n (number, text to fill, time-out in ms).
    using FileReadCallback = std::function<SDKError(int32_t, std::string&, uint32_t)>;
    // Stores a payload in sensor user set n (number, payload, time-out in ms).
    using FileWriteCallback = std::function<SDKError(int32_t, const std::string&, uint32_t)>;
    // Switches the sensor's stream to GenDC, as the connect does.
    using StreamSwitchCallback = std::function<SDKError()>;

    static constexpr uint32_t kDeviceTimeoutMs = 10000;
    static constexpr uint32_t kDefaultUserSetTimeoutMs = 20000;
    static constexpr int kLoadPasses = 3;

    // Registers the eight settings in `settings`.
    explicit UserSetHandler(std::shared_ptr<SettingsInterface> settings);
    ~UserSetHandler() override;

    void RegisterSettings() override;
    // The settings stay registered; a late call through one of them finds the callbacks released.
    void UnregisterSettings() override {}
    // The handler keeps the interface it was built with.
    void SetSettingsInterface(std::shared_ptr<SettingsInterface>) override {}

    void SetFileReadCallback(FileReadCallback callback);
    void SetFileWriteCallback(FileWriteCallback callback);
    // Run by "devicereset" after the sensor's own reset and before the default user set is loaded.
    void SetStreamSwitchCallback(StreamSwitchCallback callback);

    SDKError LoadDefaultUserSet();
    SDKError SaveToDisk(const std::string& path);
    SDKError LoadFromDisk(const std::string& path);
    SDKError SaveToString(std::string& payload);
    // Writes the payload's items one by one, up to three passes over those refused.  The first write
    // that times out or finds the connection lost or cancelled ends the load and is answered (each
    // further write would wait as long again); so do the loads from a file and from the sensor.
    SDKError LoadFromString(const std::string& payload);
    SDKError SaveToDevice(int32_t userSet);
    SDKError LoadFromDevice(int32_t userSet, uint32_t timeoutMs);

    // The sensor user set last loaded from the sensor, -1 when none is known.
    int32_t CurrentUserSet() const;

    // The payload object of the read-write settings of `snapshot`, by ascending name; null when there
    // is none.  Settings that cannot be read are left out (and logged).
    static nlohmann::json settingsToJson(const SettingsInterface::FeatureMap& snapshot);
    // The path with its file name's extension made ".json" (added when there is none).
    static std::string ensureJsonExtension(const std::string& path);

private:
    struct State;
    // Shared with the registered settings, which hold it weakly: a setting used after the handler is
    // gone fails cleanly, and one in use keeps the state alive until it returns.
    std::shared_ptr<State> state_;
};
