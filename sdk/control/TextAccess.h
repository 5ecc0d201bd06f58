#pragma once
// Routing of the texts that callers write and read: first to the settings of a settings interface,
// under the name as written and then without its "Set"/"Get" prefix (names compared without case),
// and, when no setting has that name and a command channel is at hand, unchanged to the sensor as a
// text command.  A setting of the SDK itself always has the last word, whatever its action answers; only
// a sensor's own setting answering that the sensor lacks it (-105) lets the text go on to the sensor.  A read
// selects a minimum or maximum by a "min"/"max" ending and puts its answer, as text, into the caller's
// buffer.
//
// The settings-only forms serve calls without a sensor; the sensor forms are what the sensor core's
// WriteData, ReadData and ReadFromDevice run.  No lock is taken here: a sensor's calls already run
// under its wrapper mutex, and the settings interface locks its own map.

#include <cstdint>
#include <string>

#include "sdk/stream/SDKError.h"
#include "sdk/stream/SettingValue.h"

class SettingsInterface;
class KvorCommandHandler;

struct KeyValueText {
    std::string key;   // the text before the first "=", or the whole text
    std::string value; // the text after the first "=", or empty
    bool hasEquals = false;
};

KeyValueText splitKeyValue(const std::string& text);

// Removes a leading "set", or else a leading "get", from a name of at least three characters.  Exact
// and lower-case: apply it to lower-cased names.
std::string stripSetGetPrefix(const std::string& name);

// Removes a trailing "min" (VALUE_MIN) or else "max" (VALUE_MAX) from a name of at least three
// characters and returns true; otherwise leaves the name, sets VALUE_CURRENT and returns false.
// Exact and lower-case.
bool stripMinMaxSuffix(std::string& name, ValueType& which);

// The value's text and its terminating zero into the caller's buffer: -101 for a null buffer or a
// length of 0; -104 when the text does not fit (the first byte zeroed when the length is positive, a
// negative length leaves the buffer untouched); 0 otherwise.
SDKError copyValueToBuffer(const SettingValue& value, char* buffer, int32_t length);

// ---- settings only
SDKError writeSettingsData(SettingsInterface& settings, const std::string& text);
// A value, or by the name's ending a minimum or maximum; the name is used as given.
SDKError readSettingText(SettingsInterface& settings, const std::string& name, char* buffer, int32_t length);
// The name lower-cased, then without its "set"/"get" prefix.
SDKError readSettingsData(SettingsInterface& settings, const std::string& name, char* buffer, int32_t length);

// ---- a sensor: its settings, then its command channel (null: no channel, the settings' answer stands)
SDKError writeSensorData(SettingsInterface& settings, KvorCommandHandler* commands, const std::string& text);
SDKError readSensorData(SettingsInterface& settings, KvorCommandHandler* commands, const std::string& name,
                        char* buffer, int32_t length);
// The name sent as a command, then, on -105 and with a lower-case "min"/"max" ending, the name without
// it asking for that limit.
SDKError readFromDevice(KvorCommandHandler& commands, const std::string& name, char* buffer, int32_t length);
