#include "sdk/control/CommandResponse.h"

#include <cstring>
#include <limits>

#include <tinyxml2.h>

#include "sdk/stream/SDKError.h"

namespace {

struct CodeMapping {
    int32_t sensorValue;
    int32_t sdkCode;
};

// The sensor speaks errno-like values; callers of the SDK get its own codes for the ones it knows.
constexpr CodeMapping kReturnCodes[] = {
    {0, SUCCESS},
    {-34, ARGUMENT_OUT_OF_RANGE},
    {-22, ARGUMENT_INVALID},
    {-16, DEVICE_BUSY},
    {-4, PROCESSING_FAILED},
    {-2, FEATURE_NOT_FOUND},
    {-1, FEATURE_NOT_AVAILABLE},
};

// The text of the first top-level element of that name, when its first child is a text node.
const char* topLevelText(const tinyxml2::XMLDocument& document, const char* name)
{
    const tinyxml2::XMLElement* element = document.FirstChildElement(name);
    return element != nullptr ? element->GetText() : nullptr;
}

std::string topLevelString(const tinyxml2::XMLDocument& document, const char* name)
{
    const char* text = topLevelText(document, name);
    return text != nullptr ? std::string(text) : std::string();
}

bool isSpace(char c)
{
    // The C locale's white space, whatever locale the consumer set.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

int32_t mapSensorReturnCode(int32_t sensorValue)
{
    for (const CodeMapping& mapping : kReturnCodes) {
        if (mapping.sensorValue == sensorValue)
            return mapping.sdkCode;
    }
    return sensorValue;
}

bool parseReturnValue(const char* text, int32_t& value)
{
    if (text == nullptr)
        return false;
    while (isSpace(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    if (*text < '0' || *text > '9')
        return false;
    // Accumulate as a negative number so that the most negative 32-bit value fits as well.
    const int64_t limit = negative ? static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                   : -static_cast<int64_t>(std::numeric_limits<int32_t>::max());
    int64_t accumulated = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        accumulated = accumulated * 10 - (*text - '0');
        if (accumulated < limit)
            return false;
    }
    value = static_cast<int32_t>(negative ? accumulated : -accumulated);
    return true;
}

bool parseCommandResponse(const uint8_t* payload, uint32_t length, CommandResponse& response)
{
    if (payload == nullptr || length == 0)
        return false;
    const char* text = reinterpret_cast<const char*>(payload);
    const size_t textLength = strnlen(text, length);
    if (textLength == 0)
        return false;

    // Entities are the predefined ones and character references only: tinyxml2 reads no DTD and
    // resolves no external entity, so a reply cannot make the SDK fetch or expand anything.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.Parse(text, textLength) != tinyxml2::XML_SUCCESS)
        return false;

    int32_t sensorValue = 0;
    if (!parseReturnValue(topLevelText(document, "return"), sensorValue))
        return false;

    response.returnCode = mapSensorReturnCode(sensorValue);
    response.command = topLevelString(document, "command");
    response.current = topLevelString(document, "current");
    response.min = topLevelString(document, "min");
    response.max = topLevelString(document, "max");
    return true;
}
