#include "sdk/control/TextAccess.h"

#include <cstring>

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

SDKError readLimitOrValue(SettingsInterface& settings, const std::string& name, ValueType which, SettingValue& value)
{
    switch (which) {
    case VALUE_MIN:
        return settings.GetMin(name, value);
    case VALUE_MAX:
        return settings.GetMax(name, value);
    default:
        return settings.GetValue(name, value);
    }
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
    const KeyValueText split = splitKeyValue(firstLine(text));
    const SettingValue value = parseSettingValue(split.value);
    const std::string key = SettingsInterface::NormalizeName(split.key);
    SDKError result = settings.SetValue(key, value);
    if (result.code != FEATURE_NOT_FOUND)
        return result;
    // A name without a prefix would be the same look-up again, and for a sensor's setting the same
    // command a second time.
    const std::string shortKey = stripSetGetPrefix(key);
    if (shortKey == key)
        return result;
    return settings.SetValue(shortKey, value);
}

SDKError readSettingText(SettingsInterface& settings, const std::string& name, char* buffer, int32_t length)
{
    SettingValue value;
    SDKError result = settings.GetValue(name, value);
    if (result.ok())
        return copyValueToBuffer(value, buffer, length);
    if (result.code != FEATURE_NOT_FOUND)
        return result;
    std::string shortName = name;
    ValueType which = VALUE_CURRENT;
    if (!stripMinMaxSuffix(shortName, which))
        return result;
    result = readLimitOrValue(settings, shortName, which, value);
    if (result.ok())
        return copyValueToBuffer(value, buffer, length);
    return result;
}

SDKError readSettingsData(SettingsInterface& settings, const std::string& name, char* buffer, int32_t length)
{
    const std::string lower = SettingsInterface::NormalizeName(name);
    SDKError result = readSettingText(settings, lower, buffer, length);
    if (result.code != FEATURE_NOT_FOUND)
        return result;
    const std::string shortName = stripSetGetPrefix(lower);
    if (shortName == lower)
        return result;
    return readSettingText(settings, shortName, buffer, length);
}

SDKError writeSensorData(SettingsInterface& settings, KvorCommandHandler* commands, const std::string& text)
{
    SDKError result = writeSettingsData(settings, text);
    if (result.code != FEATURE_NOT_FOUND || commands == nullptr)
        return result;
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
    SDKError result = readSettingsData(settings, name, buffer, length);
    if (result.code != FEATURE_NOT_FOUND || commands == nullptr)
        return result;
    // The device sees the name exactly as the caller wrote it: its case, prefix and ending included.
    return readFromDevice(*commands, name, buffer, length);
}
