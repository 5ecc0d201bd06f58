#include "sdk/stream/ZFilter.h"

#include <omp.h>

#include <atomic>
#include <cinttypes>
#include <mutex>
#include <utility>

#include "sdk/stream/SDKLogger.h"

ZFilter::ZFilter(std::shared_ptr<SettingsInterface> settings,
                 std::shared_ptr<DeviceInformationInterface> deviceInfo)
    : settings_(std::move(settings)), deviceInfo_(std::move(deviceInfo))
{
}

ZFilter::~ZFilter()
{
    // The settings point into this object: a settings interface that outlives the filter must not
    // hand them out any more.  A setting that replaced one of them under the same name stays.
    owned_.RemoveSince(0);
}

bool ZFilter::SetupFromDevice()
{
    if (!deviceInfo_)
        return false;
    const std::optional<int32_t> minimum = deviceInfo_->Scan3dAxisMinC();
    if (!minimum)
        return false;
    {
        std::lock_guard<std::mutex> lock(*mutex_);
        cMin_ = static_cast<float>(*minimum);
    }
    const std::optional<int32_t> maximum = deviceInfo_->Scan3dAxisMaxC();
    if (!maximum)
        return false;
    {
        std::lock_guard<std::mutex> lock(*mutex_);
        cMax_ = static_cast<float>(*maximum);
    }
    RegisterSettings();
    return true;
}

void ZFilter::RegisterSettings()
{
    if (!settings_)
        return;
    float lowest = 0.0f;
    float highest = 0.0f;
    {
        std::lock_guard<std::mutex> lock(*mutex_);
        lowest = cMin_;
        highest = cMax_;
    }
    // Each end moves only inside the sensor's range and never past the other end's live value.
    auto minSetting = std::make_shared<SettingsInterface::LockableReferenceSetting>(
        READ_WRITE, &cMin_, mutex_, SettingLimits(LimitValue(lowest), LimitValue(&cMax_)));
    auto maxSetting = std::make_shared<SettingsInterface::LockableReferenceSetting>(
        READ_WRITE, &cMax_, mutex_, SettingLimits(LimitValue(&cMin_), LimitValue(highest)));
    auto enableSetting = std::make_shared<SettingsInterface::RemoteSetting>(
        READ_WRITE,
        [this](SettingValue& value) {
            value = static_cast<int32_t>(IsEnabled() ? 1 : 0);
            return SDKError(SUCCESS);
        },
        [this](const SettingValue& value) { return SetEnabledSetting(value); },
        SettingLimits(LimitValue(int32_t{0}), LimitValue(int32_t{1})));

    const std::pair<const char*, std::shared_ptr<SettingsInterface::BaseSetting>> settings[] = {
        {"WorkingAreaCMin", minSetting},
        {"WorkingAreaCMax", maxSetting},
        {"WorkingAreaCFilter", enableSetting},
    };
    // On a name clash the settings of this call are taken back before the exception goes on.
    owned_.Add({std::begin(settings), std::end(settings)});
}

SDKError ZFilter::SetEnabledSetting(const SettingValue& value)
{
    const int32_t* on = std::get_if<int32_t>(&value);
    if (on == nullptr)
        return SDKError(ARGUMENT_INVALID, "Wrong argument type. Int expected. ");
    SetEnabled(enabled_, *on != 0);
    return SDKError(SUCCESS);
}

float ZFilter::GetCMin() const
{
    std::lock_guard<std::mutex> lock(*mutex_);
    return cMin_;
}

float ZFilter::GetCMax() const
{
    std::lock_guard<std::mutex> lock(*mutex_);
    return cMax_;
}

bool ZFilter::Process(std::shared_ptr<PointCloud_XYZ32f> cloud)
{
    std::lock_guard<std::mutex> lock(*mutex_);
    if (!IsEnabled() || !cloud)
        return true;
    const int64_t started = steadyClockMs();
    const int threads = omp_get_max_threads();
    getLogger().LogMessage(INFO, "Run Working Area C Filter - C Max: %fC Min : %f - Number Threads : %d",
                           static_cast<double>(cMax_), static_cast<double>(cMin_), threads);

    cv::Mat matrix = cloud->GetMatrix();
    if (!matrix.empty() && matrix.isContinuous() && matrix.type() == PointCloud_XYZ32f::kMatrixType)
        FilterPoints(matrix.ptr<float>(), static_cast<int64_t>(matrix.total()), cMin_, cMax_);

    getLogger().LogMessage(INFO, "Working Area C filter duration: %" PRId64, steadyClockMs() - started);
    return true;
}

void ZFilter::FilterPoints(float* xyz, int64_t count, float cMin, float cMax)
{
    // Each thread writes only the points of its own block.  A point is written only when it goes,
    // so the cache lines of the points that stay are never dirtied.  A NaN Z compares false both
    // ways and stays; an invalid point (all three exactly 0, -0 included) is left as it is.
    // The two atomics repeat, where tools that do not know the OpenMP runtime (the thread sanitizer)
    // can see it, the hand-over that the runtime's fork and join already make.
    std::atomic<int> handOver{0};
    handOver.store(1, std::memory_order_release);
#pragma omp parallel
    {
        (void)handOver.load(std::memory_order_acquire);
#pragma omp for schedule(static) nowait
        for (int64_t i = 0; i < count; ++i) {
            float* p = xyz + 3 * i;
            const float z = p[2];
            if ((z < cMin || z > cMax) && !(p[0] == 0.0f && p[1] == 0.0f && z == 0.0f)) {
                p[0] = 0.0f;
                p[1] = 0.0f;
                p[2] = 0.0f;
            }
        }
        handOver.fetch_add(1, std::memory_order_release);
    }
    (void)handOver.load(std::memory_order_acquire);
}
