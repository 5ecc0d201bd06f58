#pragma once
// Numbers in the sensor's command texts, written and read the same way whatever locale the consumer set.
//
// Integer answers follow the standard text-to-int rules: leading white space, an optional sign, decimal
// digits; whatever follows the digits is ignored ("  42abc" is 42, "250.75" is 250).  Float answers follow
// the standard text-to-float rules (decimal, exponent or hexadecimal notation, infinity and NaN).  A
// failure is reported with the standard conversion's own text, never thrown.

#include <cstdint>
#include <string>
#include <string_view>

namespace GenTLCore::Quorvel {

inline constexpr const char* kInvalidInteger = "invalid stoi argument";
inline constexpr const char* kIntegerOutOfRange = "stoi argument out of range";
inline constexpr const char* kInvalidFloat = "invalid stof argument";
inline constexpr const char* kFloatOutOfRange = "stof argument out of range";

// Null on success with `value` set; otherwise the failure text and `value` untouched.
const char* ParseIntegerAnswer(std::string_view text, int32_t& value) noexcept;
const char* ParseFloatAnswer(std::string_view text, float& value) noexcept;

// Decimal digits without sign, separators or leading zeros ("0" for zero).
std::string FormatUnsigned(uint64_t value);
// Fixed notation with six digits after the point, as "%f" writes a double in the C locale; a value that is
// not finite gives "inf", "-inf" or "nan".
std::string FormatFloat(float value);

} // namespace GenTLCore::Quorvel
