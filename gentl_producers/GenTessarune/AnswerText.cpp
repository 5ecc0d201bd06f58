#include "gentl_producers/GenTessarune/AnswerText.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace GenTLCore::Quorvel {

namespace {

// White space as the C locale knows it.
bool IsSpace(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// Skips leading white space and takes one optional sign.
std::string_view TakeSign(std::string_view text, bool& negative) noexcept
{
    size_t at = 0;
    while (at < text.size() && IsSpace(text[at]))
        ++at;
    negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    return text.substr(at);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) noexcept
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

} // namespace

const char* ParseIntegerAnswer(std::string_view text, int32_t& value) noexcept
{
    bool negative = false;
    const std::string_view digits = TakeSign(text, negative);
    if (digits.empty() || !IsDigit(digits.front()))
        return kInvalidInteger;
    // Every digit is read, as the standard conversion does, so a long number is out of range rather than
    // cut; the magnitude saturates instead of wrapping.
    constexpr uint64_t kLimit = uint64_t{1} << 32;
    uint64_t magnitude = 0;
    for (size_t i = 0; i < digits.size() && IsDigit(digits[i]); ++i) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(digits[i] - '0');
        if (magnitude > kLimit)
            magnitude = kLimit;
    }
    if (negative ? magnitude > uint64_t{1} << 31 : magnitude > INT32_MAX)
        return kIntegerOutOfRange;
    value =
        negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
    return nullptr;
}

const char* ParseFloatAnswer(std::string_view text, float& value) noexcept
{
    bool negative = false;
    std::string_view rest = TakeSign(text, negative);
    // A second sign is not part of the number; from_chars would take "-" itself.
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-'))
        return kInvalidFloat;
    std::chars_format format = std::chars_format::general;
    if (StartsWithNoCase(rest, "0x") && rest.size() > 2 && rest[2] != '+' && rest[2] != '-') {
        const std::string_view hex = rest.substr(2);
        float parsed = 0.0f;
        const auto [end, ec] =
            std::from_chars(hex.data(), hex.data() + hex.size(), parsed, std::chars_format::hex);
        if (ec == std::errc()) {
            value = negative ? -parsed : parsed;
            return nullptr;
        }
        if (ec == std::errc::result_out_of_range)
            return kFloatOutOfRange;
        // "0x" without hexadecimal digits: the standard conversion takes the "0".
        (void)end;
        format = std::chars_format::general;
    }
    float parsed = 0.0f;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parsed, format);
    if (ec == std::errc::invalid_argument)
        return kInvalidFloat;
    if (ec == std::errc::result_out_of_range)
        return kFloatOutOfRange;
    (void)end;
    value = negative ? -parsed : parsed;
    return nullptr;
}

std::string FormatUnsigned(uint64_t value)
{
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
    (void)ec;
    return std::string(digits, end);
}

std::string FormatFloat(float value)
{
    const double wide = value;
    if (std::isnan(wide))
        return std::signbit(wide) ? "-nan" : "nan";
    // The largest float has 39 digits before the point.
    char digits[64];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), wide, std::chars_format::fixed, 6);
    (void)ec;
    return std::string(digits, end);
}

} // namespace GenTLCore::Quorvel
