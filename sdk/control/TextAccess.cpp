#include "sdk/control/TextAccess.h"

#include <cstring>
#include <memory>
#include <utility>

#include "sdk/control/KvorCommandHandler.h"
#include "sdk/stream/SettingsInterface.h"

namespace {

// Only the part before the first carriage return counts, for the settings and for the command: what
// follows would otherwise reach the sensor as a command of its own.
std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\r'));
}

bool startsWith(const std::string& text, const char* piece, size_t length)
{
    return text.size() >= length && text.compare(0, length, piece) == 0;
}

bool endsWith(const std::string& text, const char* piece, size_t length)
{
    return text.size() >= length && text.compare(text.size() - length, length, piece) == 0;
}

// The answer of the settings to one name.  `stands` is false only when no setting holds the name, or
// when a sensor's own setting answered that the sensor lacks it: then the next step of the route may
// try.  A setting of the SDK itself always has the last word, whatever its action returns; otherwise a
// failed SDK action (a user-set load that left an unknown key behind answers -105) would send the
// caller's text to the sensor as a command.
struct SettingsAnswer {
    SDKError result;
    bool stands = false;
};

SettingsAnswer answerOf(const SettingsInterface::BaseSetting& setting, SDKError result)
{
    const bool sensorLacksIt = result.code == FEATURE_NOT_FOUND &&
                               dynamic_cast<const SettingsInterface::RemoteSettingKvor*>(&setting) != nullptr;
    return {std::move(result), !sensorLacksIt};
}

SettingsAnswer writeSetting(SettingsInterface& settings, const std::string& name, const SettingValue& value)
{
    std::shared_ptr<SettingsInterface::BaseSetting> setting;
    SDKError found = settings.FindSetting(name, setting);
    if (!found.ok())
        return {std::move(found), false};
    return answerOf(*setting, setting->SetValue(value));
}

SettingsAnswer readSetting(SettingsInterface& settings, const std::string& name, ValueType which,
                           SettingValue& value)
{
    std::shared_ptr<SettingsInterface::BaseSetting> setting;
    SDKError found = settings.FindSetting(name, setting);
    if (!found.ok())
        return {std::move(found), false};
    if (which == VALUE_CURRENT)
        return answerOf(*setting, setting->GetValue(value));
    // A setting without that limit (-105) is no answer: the name may still mean something to the sensor.
    SDKError limit = which == VALUE_MIN ? setting->GetMin(value) : setting->GetMax(value);
    const bool stands = limit.code != FEATURE_NOT_FOUND;
    return {std::move(limit), stands};
}

// A read's answer goes into the caller's buffer; that copy can still fail (-101, -104).
SettingsAnswer intoBuffer(SettingsAnswer answer, const SettingValue& value, char* buffer, int32_t length)
{
    if (answer.result.ok())
        answer.result = copyValueToBuffer(value, buffer, length);
    return answer;
}

SettingsAnswer writeSettingsRoute(SettingsInterface& settings, const std::string& text)
{
    const KeyValueText split = splitKeyValue(firstLine(text));
    const SettingValue value = parseSettingValue(split.value);
    const std::string key = SettingsInterface::NormalizeName(split.key);
    SettingsAnswer answer = writeSetting(settings, key, value);
    if (answer.stands || answer.result.code != FEATURE_NOT_FOUND)
        return answer;
    // A name without a prefix would be the same look-up again, and for a sensor's setting the same
    // command a second time.
    const std::string shortKey = stripSetGetPrefix(key);
    if (shortKey == key)
        return answer;
    return writeSetting(settings, shortKey, value);
}

SettingsAnswer readSettingRoute(SettingsInterface& settings, const std::string& name, char* buffer,
                                int32_t length)
{
    SettingValue value;
    SettingsAnswer answer =
        intoBuffer(readSetting(settings, name, VALUE_CURRENT, value), value, buffer, length);
    if (answer.stands || answer.result.code != FEATURE_NOT_FOUND)
        return answer;
    std::string shortName = name;
    ValueType which = VALUE_CURRENT;
    if (!stripMinMaxSuffix(shortName, which))
        return answer;
    return intoBuffer(readSetting(settings, shortName, which, value), value, buffer, length);
}

SettingsAnswer readSettingsRoute(SettingsInterface& settings, const std::string& name, char* buffer,
                                 int32_t length)
{
    const std::string lower = SettingsInterface::NormalizeName(name);
    SettingsAnswer answer = readSettingRoute(settings, lower, buffer, length);
    if (answer.stands || answer.result.code != FEATURE_NOT_FOUND)
        return answer;
    const std::string shortName = stripSetGetPrefix(lower);
    if (shortName == lower)
        return answer;
    return readSettingRoute(settings, shortName, buffer, length);
}

} // namespace

KeyValueText splitKeyValue(const std::string& text)
{
    KeyValueText split;
    const size_t equals = text.find('=');
    if (equals == std::string::npos) {
        split.key = text;
        return split;
    }
    split.key = text.substr(0, equals);
    split.value = text.substr(equals + 1);
    split.hasEquals = true;
    return split;
}

std::string stripSetGetPrefix(const std::string& name)
{
    if (startsWith(name, "set", 3) || startsWith(name, "get", 3))
        return name.substr(3);
    return name;
}

bool stripMinMaxSuffix(std::string& name, ValueType& which)
{
    if (endsWith(name, "min", 3)) {
        name.resize(name.size() - 3);
        which = VALUE_MIN;
        return true;
    }
    if (endsWith(name, "max", 3)) {
        name.resize(name.size() - 3);
        which = VALUE_MAX;
        return true;
    }
    which = VALUE_CURRENT;
    return false;
}

SDKError copyValueToBuffer(const SettingValue& value, char* buffer, int32_t length)
{
    if (buffer == nullptr || length == 0)
        return {ARGUMENT_NULLPTR, "Return buffer is null or has no room."};
    const std::string text = settingValueToText(value);
    if (length < 0 || static_cast<uint64_t>(length) < text.size() + 1) {
        if (length > 0)
            buffer[0] = '\0';
        return {RETURN_BUFFER_TOO_SMALL, "Return buffer too small."};
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return {};
}

SDKError writeSettingsData(SettingsInterface& settings, const std::string& text)
{
    return writeSettingsRoute(settings, text).result;
}

SDKError readSettingText(SettingsInterface& settings, const std::string& name, char* buffer, int32_t length)
{
    return readSettingRoute(settings, name, buffer, length).result;
}

SDKError readSettingsData(SettingsInterface& settings, const std::string& name, char* buffer, int32_t length)
{
    return readSettingsRoute(settings, name, buffer, length).result;
}

SDKError writeSensorData(SettingsInterface& settings, KvorCommandHandler* commands, const std::string& text)
{
    SettingsAnswer answer = writeSettingsRoute(settings, text);
    if (answer.stands || answer.result.code != FEATURE_NOT_FOUND || commands == nullptr)
        return answer.result;
    // Sent as the caller spelled it, with its "=" and value.
    return commands->SendTextCommand(firstLine(text));
}

SDKError readFromDevice(KvorCommandHandler& commands, const std::string& name, char* buffer, int32_t length)
{
    SettingValue value;
    SDKError result = commands.ReadCommand(name, value, VALUE_CURRENT);
    if (result.ok())
        return copyValueToBuffer(value, buffer, length);
    if (result.code != FEATURE_NOT_FOUND)
        return result;
    std::string shortName = name;
    ValueType which = VALUE_CURRENT;
    if (!stripMinMaxSuffix(shortName, which))
        return result;
    result = commands.ReadCommand(shortName, value, which);
    if (result.ok())
        return copyValueToBuffer(value, buffer, length);
    return result;
}

SDKError readSensorData(SettingsInterface& settings, KvorCommandHandler* commands, const std::string& name,
                        char* buffer, int32_t length)
{
    SettingsAnswer answer = readSettingsRoute(settings, name, buffer, length);
    if (answer.stands || answer.result.code != FEATURE_NOT_FOUND || commands == nullptr)
        return answer.result;
    // The device sees the name exactly as the caller wrote it: its case, prefix and ending included.
    return readFromDevice(*commands, name, buffer, length);
}
