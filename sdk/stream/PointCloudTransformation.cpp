#include "sdk/stream/PointCloudTransformation.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/affine.hpp>

#include "sdk/stream/SDKLogger.h"
#include "sdk/stream/SettingValue.h"

namespace {

constexpr float kQuarterPi = 0.7853982f;

// A transformation file holds sixteen numbers; anything far larger is not one.
constexpr std::uintmax_t kMaxFileBytes = 1u << 20;

// The rotation of the rotation vector (0, 0, radians), as the matrix library builds an affine
// transformation from a rotation vector (the zero vector gives the identity).
cv::Matx44f rotationAboutZ(double radians)
{
    const cv::Affine3d affine(cv::Vec3d(0.0, 0.0, radians), cv::Vec3d(0.0, 0.0, 0.0));
    return cv::Matx44f(affine.matrix);
}

bool allFinite(const cv::Matx44f& m)
{
    for (float v : m.val)
        if (!std::isfinite(v))
            return false;
    return true;
}

SDKError notRepresentable()
{
    return SDKError(PROCESSING_FAILED, "Transformation result is not representable.");
}

SDKError wrongFormat()
{
    return SDKError(FILE_FORMAT_INVALID, "Couldn't parse loaded file. Wrong format.");
}

// The sixteen members, or the reason the document does not give them.
std::optional<cv::Matx44f> matrixFromJson(const nlohmann::json& document, std::string& failure)
{
    cv::Matx44f m;
    try {
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                const std::string name = "m" + std::to_string(r) + std::to_string(c);
                const nlohmann::json& member = document.at(name);
                // The library would read a boolean as 0 or 1; a transformation file holds numbers, so a
                // boolean fails as every other non-number does, with the library's own exception.
                if (member.is_boolean())
                    throw nlohmann::json::type_error::create(
                        302, "type must be number, but is " + std::string(member.type_name()), &member);
                const double value = member.get<double>();
                // A value a 32-bit float cannot hold would become infinite (or worse) on storing.
                if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(FLT_MAX)) {
                    failure = name + ": number out of range for the matrix";
                    return std::nullopt;
                }
                m(r, c) = static_cast<float>(value);
            }
        }
    } catch (const nlohmann::json::exception& e) {
        failure = e.what();
        return std::nullopt;
    }
    return m;
}

struct AffineRows {
    float m00, m01, m02, m03, m10, m11, m12, m13, m20, m21, m22, m23;
};

// The points [begin, end) of a packed run of (x, y, z) triples.  Every sum is formed column by
// column with separate multiplies and adds (never fused), so a point's result is the same whichever
// thread, vector lane or processor variant below computes it.
inline __attribute__((always_inline)) void transformKernel(float* xyz, int64_t begin, int64_t end,
                                                           const AffineRows& m)
{
    const float m00 = m.m00, m01 = m.m01, m02 = m.m02, m03 = m.m03;
    const float m10 = m.m10, m11 = m.m11, m12 = m.m12, m13 = m.m13;
    const float m20 = m.m20, m21 = m.m21, m22 = m.m22, m23 = m.m23;
#pragma omp simd
    for (int64_t i = begin; i < end; ++i) {
        float* p = xyz + 3 * i;
        const float x = p[0];
        const float y = p[1];
        const float z = p[2];
        // All three exactly 0 (-0 included): the sensor measured nothing here, and the point keeps
        // its bits.  Tested and kept with integer masks rather than compares and branches, so that
        // the loop is vectorised.
        const uint32_t bx = std::bit_cast<uint32_t>(x);
        const uint32_t by = std::bit_cast<uint32_t>(y);
        const uint32_t bz = std::bit_cast<uint32_t>(z);
        const uint32_t keep = 0u - static_cast<uint32_t>(((bx | by | bz) << 1) == 0);
        const float nx = m00 * x + m01 * y + m02 * z + m03;
        const float ny = m10 * x + m11 * y + m12 * z + m13;
        const float nz = m20 * x + m21 * y + m22 * z + m23;
        p[0] = std::bit_cast<float>((bx & keep) | (std::bit_cast<uint32_t>(nx) & ~keep));
        p[1] = std::bit_cast<float>((by & keep) | (std::bit_cast<uint32_t>(ny) & ~keep));
        p[2] = std::bit_cast<float>((bz & keep) | (std::bit_cast<uint32_t>(nz) & ~keep));
    }
}

// The same loop with the wider vectors (no fused multiply-add: the sums stay those of the baseline).
__attribute__((target("avx2"))) void transformRangeWide(float* xyz, int64_t begin, int64_t end,
                                                        const AffineRows& m)
{
    transformKernel(xyz, begin, end, m);
}

void transformRangeBaseline(float* xyz, int64_t begin, int64_t end, const AffineRows& m)
{
    transformKernel(xyz, begin, end, m);
}

// Chosen once, at the first transformation, from what the processor offers.
using RangeFunction = void (*)(float*, int64_t, int64_t, const AffineRows&);
RangeFunction transformRange()
{
    static const RangeFunction chosen = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? &transformRangeWide : &transformRangeBaseline;
    }();
    return chosen;
}

} // namespace

PointCloudTransformation::PointCloudTransformation(std::shared_ptr<SettingsInterface> settings)
    : settings_(std::move(settings))
{
    RegisterSettings();
    ResetTransformation();
}

PointCloudTransformation::~PointCloudTransformation()
{
    // The settings call into this object: a settings interface that outlives it must not hand them
    // out any more.  A setting that replaced one of them under the same name stays.
    owned_.RemoveSince(0);
}

void PointCloudTransformation::RegisterSettings()
{
    if (!settings_)
        return;
    using Remote = SettingsInterface::RemoteSetting;
    const auto writeOnly = [](Remote::Setter setter) {
        return std::make_shared<Remote>(WRITE_ONLY, Remote::Getter{}, std::move(setter));
    };
    const std::pair<const char*, std::shared_ptr<SettingsInterface::BaseSetting>> settings[] = {
        {"rotate45Z", writeOnly([this](const SettingValue&) { return RotateZ(kQuarterPi); })},
        {"rotateZ", writeOnly([this](const SettingValue& value) {
             const float* degrees = std::get_if<float>(&value);
             if (degrees == nullptr)
                 return SDKError(ARGUMENT_INVALID, "Wrong argument type. Float expected.");
             if (!std::isfinite(*degrees))
                 return SDKError(ARGUMENT_INVALID, "Rotation angle must be a finite number.");
             // Whole degrees, cut toward zero.
             const float whole = std::trunc(*degrees);
             return RotateZ(static_cast<float>(static_cast<double>(whole) / 180.0 * CV_PI));
         })},
        {"invertTransformation", writeOnly([this](const SettingValue&) { return InvertTransformation(); })},
        {"ResetTransformation", writeOnly([this](const SettingValue&) { return ResetTransformation(); })},
        {"LoadTransformation", writeOnly([this](const SettingValue& value) {
             return LoadTransformation(settingValueToText(value));
         })},
    };
    // On a name clash the settings of this call are taken back before the exception goes on.
    owned_.Add({std::begin(settings), std::end(settings)});
}

void PointCloudTransformation::SetEnabledLocked(bool on)
{
    enabled_.store(on, std::memory_order_release);
    enabledChanged_(on);
}

SDKError PointCloudTransformation::RotateZ(float radians)
{
    std::lock_guard<std::mutex> lock(*mutex_);
    const cv::Matx44f rotation = rotationAboutZ(static_cast<double>(radians));
    cv::Matx44f product;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k)
                sum += rotation(r, k) * matrix_(k, c);
            product(r, c) = sum;
        }
    }
    // Rotating keeps magnitudes, but the sums of elements near the float limit may overflow.
    if (!allFinite(product))
        return notRepresentable();
    matrix_ = product;
    SetEnabledLocked(true);
    return SDKError(SUCCESS);
}

SDKError PointCloudTransformation::InvertTransformation()
{
    std::lock_guard<std::mutex> lock(*mutex_);
    const double determinant = cv::determinant(matrix_);
    // Standard error: the host program's standard output is its own.
    std::fputs(std::fabs(determinant) > 1e-6 ? "Matrix ist invertierbar.\n"
                                             : "Matrix ist **nicht** invertierbar.\n",
               stderr);
    std::fflush(stderr);

    cv::Matx44f inverse;
    if (cv::invert(matrix_, inverse, cv::DECOMP_LU) == 0.0)
        return SDKError(PROCESSING_FAILED, "Transformation matrix is singular and cannot be inverted.");
    if (!allFinite(inverse))
        return notRepresentable();
    matrix_ = inverse;
    return SDKError(SUCCESS);
}

SDKError PointCloudTransformation::ResetTransformation()
{
    std::lock_guard<std::mutex> lock(*mutex_);
    matrix_ = rotationAboutZ(0.0);
    SetEnabledLocked(false);
    return SDKError(SUCCESS);
}

SDKError PointCloudTransformation::LoadTransformation(const std::string& path)
{
    if (path.empty())
        return SDKError(FILE_NOT_FOUND, "Empty filepath.");

    // Only a regular file: a pipe or device could block the caller or never end.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status))
        return SDKError(FILE_READ_ERROR, "Couldn't open transformation file");
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open())
        return SDKError(FILE_READ_ERROR, "Couldn't open transformation file");
    std::string text;
    text.resize(kMaxFileBytes + 1);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (file.bad())
        return SDKError(FILE_READ_ERROR, "Couldn't open transformation file");
    text.resize(static_cast<size_t>(file.gcount()));
    if (text.size() > kMaxFileBytes)
        return wrongFormat();

    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded())
        return wrongFormat();
    std::string failure;
    const std::optional<cv::Matx44f> loaded = matrixFromJson(document, failure);
    if (!loaded) {
        getLogger().LogMessage(DEBUG, "Failed parsing Json to Mat: %s", failure.c_str());
        return wrongFormat();
    }

    std::lock_guard<std::mutex> lock(*mutex_);
    matrix_ = *loaded;
    SetEnabledLocked(true);
    return SDKError(SUCCESS);
}

cv::Matx44f PointCloudTransformation::GetMatrix() const
{
    std::lock_guard<std::mutex> lock(*mutex_);
    return matrix_;
}

bool PointCloudTransformation::Process(std::shared_ptr<PointCloud_XYZ32f> cloud)
{
    std::lock_guard<std::mutex> lock(*mutex_);
    if (!cloud)
        return true;
    const int64_t started = steadyClockMs();
    cv::Mat matrix = cloud->GetMatrix();
    if (!matrix.empty() && matrix.isContinuous() && matrix.type() == PointCloud_XYZ32f::kMatrixType)
        TransformPoints(matrix.ptr<float>(), static_cast<int64_t>(matrix.total()), matrix_);
    getLogger().LogMessage(INFO, "New transform duration: %" PRId64, steadyClockMs() - started);
    return true;
}

void PointCloudTransformation::TransformPoints(float* xyz, int64_t count, const cv::Matx44f& m)
{
    const AffineRows rows{m(0, 0), m(0, 1), m(0, 2), m(0, 3), m(1, 0), m(1, 1),
                          m(1, 2), m(1, 3), m(2, 0), m(2, 1), m(2, 2), m(2, 3)};
    const RangeFunction range = transformRange();
    // Static blocks of consecutive points, one per thread of the default team: each thread writes
    // only its own points.  The two atomics repeat, where tools that do not know the OpenMP runtime
    // (the thread sanitizer) can see it, the hand-over that the runtime's fork and join already make:
    // the caller's points to the team, and the team's results back.
    std::atomic<int> handOver{0};
    handOver.store(1, std::memory_order_release);
#pragma omp parallel
    {
        (void)handOver.load(std::memory_order_acquire);
        const int64_t threads = omp_get_num_threads();
        const int64_t thread = omp_get_thread_num();
        const int64_t base = count / threads;
        const int64_t extra = count % threads;
        const int64_t begin = thread * base + std::min(thread, extra);
        const int64_t end = begin + base + (thread < extra ? 1 : 0);
        range(xyz, begin, end, rows);
        handOver.fetch_add(1, std::memory_order_release);
    }
    (void)handOver.load(std::memory_order_acquire);
}
