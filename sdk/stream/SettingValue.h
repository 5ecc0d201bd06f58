#pragma once
// The value every setting holds, takes and returns, its text and JSON forms, the typing rule that
// turns texts into values, and the value restrictions a setting may carry.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>
#include <opencv2/core/matx.hpp>

#include "sdk/stream/SDKError.h"

// Camera intrinsics of a sensor: focal lengths, principal point, skew, radial and tangential distortion.
struct IntrinsicCameraParameters {
    double focal_length_x = 0.0;
    double focal_length_y = 0.0;
    double optical_center_x = 0.0;
    double optical_center_y = 0.0;
    double alpha = 0.0;
    double k1 = 0.0;
    double k2 = 0.0;
    double k3 = 0.0;
    double p1 = 0.0;
    double p2 = 0.0;
};

// The alternatives' indices are fixed: conversions and reference assignment dispatch on them.
//   0 nothing, 1 integer, 2 float, 3 text, 4 camera intrinsics, 5 4x4 matrix (extrinsics).
// A shared alternative may hold an empty pointer, which every conversion treats as nothing.
using SettingValue = std::variant<std::monostate, int32_t, float, std::string,
                                  std::shared_ptr<IntrinsicCameraParameters>, std::shared_ptr<cv::Matx44d>>;

namespace SettingValueIndex {
inline constexpr size_t None = 0;
inline constexpr size_t Integer = 1;
inline constexpr size_t Float = 2;
inline constexpr size_t Text = 3;
inline constexpr size_t Intrinsics = 4;
inline constexpr size_t Matrix = 5;
} // namespace SettingValueIndex

// Which value a read of a device setting asks for.
enum ValueType : int32_t {
    VALUE_MIN = 0,
    VALUE_MAX = 1,
    VALUE_CURRENT = 2,
};

// The typing rule of texts: empty gives nothing, a decimal 32-bit integer without a leading zero
// gives an integer, a number with a decimal point gives a float, anything else stays text.
SettingValue parseSettingValue(const std::string& text);
bool isIntegerString(const std::string& text);
bool isFloatString(const std::string& text);

// Text form: decimal integers, floats as printf "%g", texts unchanged, the shared kinds as compact JSON.
std::string settingValueToText(const SettingValue& value);
// JSON form: null, number, string or the object of a shared kind.
nlohmann::json settingValueToJson(const SettingValue& value);

// Ten members named after the fields.
void to_json(nlohmann::json& json, const IntrinsicCameraParameters& intrinsics);

namespace cv {
// Sixteen members "m<row><column>".  Declared in the matrix's own namespace so that nlohmann's
// conversions (json j = matrix) find it.
void to_json(nlohmann::json& json, const Matx44d& matrix);
} // namespace cv
using cv::to_json;

// A check a setting runs on every value written to it.  Always made and owned through a shared
// pointer created for the concrete class, so it needs no virtual destructor.
class RestrictionType {
public:
    virtual SDKError Check(const SettingValue& value) = 0;

protected:
    RestrictionType() = default;
    RestrictionType(const RestrictionType&) = default;
    RestrictionType& operator=(const RestrictionType&) = default;
    ~RestrictionType() = default;
};

// Accepts only odd integers (window sizes of filters).
class RestrictionTypeOdd final : public RestrictionType {
public:
    SDKError Check(const SettingValue& value) override;
};
