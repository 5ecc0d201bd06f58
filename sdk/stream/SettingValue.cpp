#include "sdk/stream/SettingValue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace {

// White space as the C locale's isspace sees it; the typing rule must not depend on a locale the
// host application may have set.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

size_t skipBlanks(const std::string& text, size_t pos)
{
    while (pos < text.size() && isBlank(text[pos]))
        ++pos;
    return pos;
}

bool onlyBlanksFrom(const std::string& text, size_t pos)
{
    return skipBlanks(text, pos) == text.size();
}

// One decimal 32-bit integer, optionally surrounded by white space, with an optional sign.
std::optional<int32_t> readWholeInteger(const std::string& text)
{
    size_t pos = skipBlanks(text, 0);
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    const size_t digitsStart = pos;
    int64_t magnitude = 0;
    while (pos < text.size() && isDigit(text[pos])) {
        magnitude = magnitude * 10 + (text[pos] - '0');
        if (magnitude > int64_t{1} << 31)
            return std::nullopt; // beyond any 32-bit value; stop before the sum can overflow
        ++pos;
    }
    if (pos == digitsStart || !onlyBlanksFrom(text, pos))
        return std::nullopt;
    const int64_t value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(value);
}

// Rough decimal exponent of a number's leading non-zero digit (1 for 1..9.99, 0 for 0.1..0.999,
// ...); enough to tell an overflow from an underflow.  The text is a valid unsigned number.
int64_t decimalMagnitude(const char* first, const char* last)
{
    int64_t magnitude = 0;
    bool seenNonZero = false;
    bool afterPoint = false;
    const char* p = first;
    for (; p != last && *p != 'e' && *p != 'E'; ++p) {
        if (*p == '.') {
            afterPoint = true;
        } else if (!seenNonZero) {
            if (*p != '0')
                seenNonZero = true;
            if (afterPoint && !seenNonZero)
                --magnitude;
            else if (!afterPoint && seenNonZero)
                ++magnitude;
        } else if (!afterPoint) {
            ++magnitude;
        }
    }
    if (!seenNonZero)
        return INT64_MIN; // zero is never out of range
    if (p != last) {
        ++p;
        bool negative = false;
        if (*p == '+' || *p == '-')
            negative = *p++ == '-';
        int64_t exponent = 0;
        for (; p != last; ++p)
            exponent = std::min<int64_t>(exponent * 10 + (*p - '0'), int64_t{1} << 40);
        magnitude += negative ? -exponent : exponent;
    }
    return magnitude;
}

// One decimal floating-point number (sign, digits with an optional point, optional exponent),
// optionally surrounded by white space.  A number too large for a float is refused; one too small
// becomes zero or a subnormal, as a stream extraction would give.
std::optional<float> readWholeFloat(const std::string& text)
{
    size_t pos = skipBlanks(text, 0);
    const size_t start = pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        ++pos;
    const size_t mantissaStart = pos;
    size_t digits = 0;
    while (pos < text.size() && isDigit(text[pos])) {
        ++pos;
        ++digits;
    }
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (pos < text.size() && isDigit(text[pos])) {
            ++pos;
            ++digits;
        }
    }
    if (digits == 0)
        return std::nullopt;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
            ++pos;
        const size_t exponentStart = pos;
        while (pos < text.size() && isDigit(text[pos]))
            ++pos;
        if (pos == exponentStart)
            return std::nullopt;
    }
    const size_t end = pos;
    if (!onlyBlanksFrom(text, end))
        return std::nullopt;

    // from_chars takes no sign of its own here: give it the unsigned number and apply the sign after.
    const bool negative = text[start] == '-';
    const char* first = text.data() + mantissaStart;
    const char* last = text.data() + end;
    float value = 0.0f;
    const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // A stream extraction refuses a number too large for a float but gives zero or a subnormal
        // for one too small; tell the two apart by the decimal exponent of the leading digit.
        if (decimalMagnitude(first, last) > 0)
            return std::nullopt;
        value = 0.0f;
        double wide = 0.0;
        if (std::from_chars(first, last, wide, std::chars_format::general).ec == std::errc())
            value = static_cast<float>(wide);
    } else if (ec != std::errc() || ptr != last) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::string formatGeneral6(double value)
{
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    return ec == std::errc() ? std::string(buffer, end) : std::string();
}

} // namespace

bool isIntegerString(const std::string& text)
{
    if (text.size() >= 2 && text[0] == '0')
        return false;
    return readWholeInteger(text).has_value();
}

bool isFloatString(const std::string& text)
{
    if (text.find('.') == std::string::npos)
        return false;
    return readWholeFloat(text).has_value();
}

SettingValue parseSettingValue(const std::string& text)
{
    if (text.empty())
        return {};
    if (isIntegerString(text))
        return *readWholeInteger(text);
    if (isFloatString(text))
        return *readWholeFloat(text);
    return text;
}

std::string settingValueToText(const SettingValue& value)
{
    switch (value.index()) {
    case SettingValueIndex::Integer:
        return std::to_string(std::get<int32_t>(value));
    case SettingValueIndex::Float:
        return formatGeneral6(static_cast<double>(std::get<float>(value)));
    case SettingValueIndex::Text:
        return std::get<std::string>(value);
    case SettingValueIndex::Intrinsics:
    case SettingValueIndex::Matrix: {
        const nlohmann::json json = settingValueToJson(value);
        return json.is_null() ? std::string() : json.dump();
    }
    default:
        return {};
    }
}

nlohmann::json settingValueToJson(const SettingValue& value)
{
    switch (value.index()) {
    case SettingValueIndex::Integer:
        return std::get<int32_t>(value);
    case SettingValueIndex::Float:
        return static_cast<double>(std::get<float>(value));
    case SettingValueIndex::Text:
        return std::get<std::string>(value);
    case SettingValueIndex::Intrinsics:
        if (const auto& intrinsics = std::get<std::shared_ptr<IntrinsicCameraParameters>>(value))
            return *intrinsics;
        return nullptr;
    case SettingValueIndex::Matrix:
        if (const auto& matrix = std::get<std::shared_ptr<cv::Matx44d>>(value))
            return *matrix;
        return nullptr;
    default:
        return nullptr;
    }
}

void to_json(nlohmann::json& json, const IntrinsicCameraParameters& intrinsics)
{
    json = nlohmann::json{
        {"focal_length_x", intrinsics.focal_length_x},
        {"focal_length_y", intrinsics.focal_length_y},
        {"optical_center_x", intrinsics.optical_center_x},
        {"optical_center_y", intrinsics.optical_center_y},
        {"alpha", intrinsics.alpha},
        {"k1", intrinsics.k1},
        {"k2", intrinsics.k2},
        {"k3", intrinsics.k3},
        {"p1", intrinsics.p1},
        {"p2", intrinsics.p2},
    };
}

void cv::to_json(nlohmann::json& json, const cv::Matx44d& matrix)
{
    json = nlohmann::json::object();
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            const char key[] = {'m', static_cast<char>('0' + row), static_cast<char>('0' + column), '\0'};
            json[key] = matrix(row, column);
        }
    }
}

SDKError RestrictionTypeOdd::Check(const SettingValue& value)
{
    if (value.index() != SettingValueIndex::Integer)
        return SDKError(ARGUMENT_INVALID, "Passed argument Type doesn't match expected.");
    if ((static_cast<uint32_t>(std::get<int32_t>(value)) & 1u) != 0)
        return SDKError(SUCCESS);
    return SDKError(ARGUMENT_INVALID, "Passed argument has to be odd.");
}
