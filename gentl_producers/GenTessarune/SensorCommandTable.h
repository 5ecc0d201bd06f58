#pragma once
// The sensor's plain commands: the kinds a plain command comes in, the description of one command that
// the register table (FeatureRegisters.h) gives with its words written out, and the list of the
// command methods and caches that SensorInterface offers by name.
//
// A kind decides which words exist, how the value is written, how the answer is read and what reaches
// the cache:
//
//   Int           set word with an unsigned decimal; get word with an integer answer; int64_t, sign-extended
//   IntRead       get word only; int64_t
//   Int32         as Int with a uint32_t value; int32_t
//   Int32Read     get word only; int32_t
//   Float         set word with the value as "%f"; get word with a float answer; float
//   FloatRead     get word only; float
//   TextRead      get word only, the whole answer; std::string
//   Command       the bare set word; no cache
//   Code012       as Int32 with a uint64_t value, but only 0, 1 and 2 reach the cache, in both directions
//   Flag          as Code012, the cache holding 1 for any non-zero value and 0 otherwise
//   Microseconds  set word with the value as "%f"; get word with an integer answer (a fraction is
//                 dropped); float
//   LimitQuery    the get word, a float read that never fails: a failed query or an answer that is no
//                 number gives the last number read (0.0 before the first)
//
// Commands with logic of their own (acquisition start and stop, triggers, I/O lines, user sets and their
// text, device reset, scan-3D axes) are written out in SensorInterface.

#include <cstdint>
#include <string>
#include <string_view>

namespace GenTLCore::Quorvel {

class SensorInterface;

enum class CommandKind : uint8_t {
    kNone, // no plain command: the register has handlers of its own
    kInt,
    kIntRead,
    kInt32,
    kInt32Read,
    kFloat,
    kFloatRead,
    kTextRead,
    kCommand,
    kCode012,
    kFlag,
    kMicroseconds,
    kLimitQuery,
};

// The SensorInterface member that holds a command's last known value, of one of the four cache types.
struct CacheRef {
    constexpr CacheRef() = default;
    constexpr CacheRef(int64_t SensorInterface::*member) : integer(member) {}
    constexpr CacheRef(int32_t SensorInterface::*member) : integer32(member) {}
    constexpr CacheRef(float SensorInterface::*member) : number(member) {}
    constexpr CacheRef(std::string SensorInterface::*member) : text(member) {}

    int64_t SensorInterface::*integer = nullptr;
    int32_t SensorInterface::*integer32 = nullptr;
    float SensorInterface::*number = nullptr;
    std::string SensorInterface::*text = nullptr;
};

// One plain command: its kind, its words as they are sent ("SetExposureTime=", "GetExposureTime"; null
// where the kind has none) and its cache.
struct SensorCommand {
    CommandKind kind = CommandKind::kNone;
    const char* set_word = nullptr;
    const char* get_word = nullptr;
    CacheRef cache;

    constexpr bool Writes() const { return set_word != nullptr; }
    constexpr bool Reads() const { return get_word != nullptr; }
};

// Whether `word` is `prefix` followed by `name` and `suffix`: a command method is named after its word.
constexpr bool WordNames(const char* word, std::string_view prefix, std::string_view name,
                         std::string_view suffix)
{
    if (word == nullptr)
        return false;
    const std::string_view w(word);
    return w.size() == prefix.size() + name.size() + suffix.size() && w.starts_with(prefix) &&
           w.substr(prefix.size(), name.size()) == name && w.ends_with(suffix);
}

} // namespace GenTLCore::Quorvel

// The command methods SensorInterface offers by name, one row per feature: X(kind, Name, cache).  Each
// row gives Set<Name> and Get<Name> where its kind has the word, the cache member and its accessor
// Name(); the words themselves and the register of each feature are in FeatureRegisters.h, where the
// methods find them by their name.

// clang-format off
#define ORT_SENSOR_COMMAND_TABLE(X)                                                         \
    /* acquisition, engines and components */                                              \
    X(Int,          AcquisitionMode,            acquisition_mode)                           \
    X(IntRead,      PayloadSize,                payload_size)                               \
    X(Int,          AcquisitionEngine,          acquisition_engine)                         \
    X(Code012,      AcquisitionPriority,        acquisition_priority)                       \
    X(Int,          Engine3D,                   engine_3d)                                  \
    X(Int,          StackSize,                  stack_size)                                 \
    X(Int,          Projection2D,               projection_2d)                              \
    X(Int,          ComponentEnableIntensity,   component_enable_intensity)                 \
    X(Int,          ComponentEnableConfidence,  component_enable_confidence)                \
    X(Int,          ComponentEnableRange,       component_enable_range)                     \
    X(Command,      AutoAdjust,                 none)                                       \
    /* timer 0, in microseconds */                                                          \
    X(Microseconds, Timer0Duration,             timer0_duration)                            \
    X(LimitQuery,   Timer0DurationMin,          timer0_duration_min)                        \
    X(LimitQuery,   Timer0DurationMax,          timer0_duration_max)                        \
    X(Microseconds, Timer0Delay,                timer0_delay)                               \
    X(LimitQuery,   Timer0DelayMin,             timer0_delay_min)                           \
    X(LimitQuery,   Timer0DelayMax,             timer0_delay_max)                           \
    X(Flag,         Timer0Source,               timer0_source)                              \
    /* user sets */                                                                         \
    X(Int32,        UserSetDefault,             user_set_default)                           \
    X(Int32Read,    UserSetCurrent,             user_set_current)                           \
    /* device state, in degrees Celsius, and identity */                                    \
    X(FloatRead,    TemperatureCPU,             temperature_cpu)                            \
    X(FloatRead,    TemperatureLightEngine,     temperature_light_engine)                   \
    X(FloatRead,    TemperatureImageSensor,     temperature_image_sensor)                   \
    X(FloatRead,    TemperatureLED,             temperature_led)                            \
    X(FloatRead,    TemperatureInternalHousing, temperature_internal_housing)               \
    X(TextRead,     DeviceFirmwareVersion,      device_firmware_version)                    \
    X(TextRead,     DeviceSerialNumber,         device_serial_number)                       \
    X(TextRead,     DeviceVersion,              device_version)                             \
    X(TextRead,     DeviceVendorName,           device_vendor_name)                         \
    X(TextRead,     DeviceModelName,            device_model_name)                          \
    /* filters and working area; the SDK keeps the outlier and smoothing filters and the */ \
    /* working area along C itself, the last as floats whose integer part is read here */   \
    X(Int,          ConfidenceFilter,           confidence_filter)                          \
    X(Int32,        ConfidenceThreshold,        confidence_threshold)                       \
    X(Int32Read,    ConfidenceThresholdMin,     confidence_threshold_min)                   \
    X(Int32Read,    ConfidenceThresholdMax,     confidence_threshold_max)                   \
    X(Int,          ExtendedWorkingArea,        extended_working_area)                      \
    X(Int,          WorkingAreaCFilter,         working_area_c_filter)                      \
    X(Int,          WorkingAreaCMin,            working_area_c_min)                         \
    X(IntRead,      WorkingAreaCMinMin,         working_area_c_min_min)                     \
    X(IntRead,      WorkingAreaCMinMax,         working_area_c_min_max)                     \
    X(Int,          WorkingAreaCMax,            working_area_c_max)                         \
    X(IntRead,      WorkingAreaCMaxMin,         working_area_c_max_min)                     \
    X(IntRead,      WorkingAreaCMaxMax,         working_area_c_max_max)                     \
    X(Int,          OutlierFilter,              outlier_filter)                             \
    X(Int,          OutlierFilterMinCluster,    outlier_filter_min_cluster)                 \
    X(IntRead,      OutlierFilterMinClusterMin, outlier_filter_min_cluster_min)             \
    X(IntRead,      OutlierFilterMinClusterMax, outlier_filter_min_cluster_max)             \
    X(Float,        OutlierFilterSigma,         outlier_filter_sigma)                       \
    X(FloatRead,    OutlierFilterSigmaMin,      outlier_filter_sigma_min)                   \
    X(FloatRead,    OutlierFilterSigmaMax,      outlier_filter_sigma_max)                   \
    X(Int,          SmoothingFilter,            smoothing_filter)                           \
    X(Int,          SmoothingFilterKernel,      smoothing_filter_kernel)                    \
    X(IntRead,      SmoothingFilterKernelMin,   smoothing_filter_kernel_min)                \
    X(IntRead,      SmoothingFilterKernelMax,   smoothing_filter_kernel_max)                \
    X(Int,          MedianFilter,               median_filter)                              \
    /* image and exposure */                                                                \
    X(Int,          HDREnable,                  hdr_enable)                                 \
    X(Float,        AcquisitionFrameRate,       acquisition_frame_rate)                     \
    X(FloatRead,    AcquisitionFrameRateMin,    acquisition_frame_rate_min)                 \
    X(FloatRead,    AcquisitionFrameRateMax,    acquisition_frame_rate_max)                 \
    X(Int,          Decimation,                 decimation)                                 \
    X(Int,          AutoAdjustAOIWidth,         auto_adjust_aoi_width)                      \
    X(IntRead,      AutoAdjustAOIWidthMax,      auto_adjust_aoi_width_max)                  \
    X(Int,          AutoAdjustAOIHeight,        auto_adjust_aoi_height)                     \
    X(IntRead,      AutoAdjustAOIHeightMax,     auto_adjust_aoi_height_max)                 \
    X(Int,          AutoAdjustAOIOffsetX,       auto_adjust_aoi_offset_x)                   \
    X(IntRead,      AutoAdjustAOIOffsetXMax,    auto_adjust_aoi_offset_x_max)               \
    X(Int,          AutoAdjustAOIOffsetY,       auto_adjust_aoi_offset_y)                   \
    X(IntRead,      AutoAdjustAOIOffsetYMax,    auto_adjust_aoi_offset_y_max)               \
    X(Int,          ExposureTime,               exposure_time)                              \
    X(IntRead,      ExposureTimeMin,            exposure_time_min)                          \
    X(IntRead,      ExposureTimeMax,            exposure_time_max)                          \
    X(Int,          Gain,                       gain)                                       \
    X(Int,          LightBrightness,            light_brightness)                           \
    /* the scan size has no write command */                                                \
    X(IntRead,      Width,                      width)                                      \
    X(IntRead,      Height,                     height)
// clang-format on

// The declarations of one row inside SensorInterface: its methods and the accessor of its cache.
#define ORT_SENSOR_DECLARE(kind, Name, cache) ORT_SENSOR_DECLARE_##kind(Name)
#define ORT_SENSOR_DECLARE_Int(Name)                                                                         \
    CommandResult Set##Name(uint64_t value);                                                                 \
    CommandResult Get##Name();                                                                               \
    int64_t Name() const;
#define ORT_SENSOR_DECLARE_IntRead(Name)                                                                     \
    CommandResult Get##Name();                                                                               \
    int64_t Name() const;
#define ORT_SENSOR_DECLARE_Int32(Name)                                                                       \
    CommandResult Set##Name(uint32_t value);                                                                 \
    CommandResult Get##Name();                                                                               \
    int32_t Name() const;
#define ORT_SENSOR_DECLARE_Int32Read(Name)                                                                   \
    CommandResult Get##Name();                                                                               \
    int32_t Name() const;
#define ORT_SENSOR_DECLARE_Float(Name)                                                                       \
    CommandResult Set##Name(float value);                                                                    \
    CommandResult Get##Name();                                                                               \
    float Name() const;
#define ORT_SENSOR_DECLARE_FloatRead(Name)                                                                   \
    CommandResult Get##Name();                                                                               \
    float Name() const;
#define ORT_SENSOR_DECLARE_TextRead(Name)                                                                    \
    CommandResult Get##Name();                                                                               \
    std::string Name() const;
#define ORT_SENSOR_DECLARE_Command(Name) CommandResult Set##Name();
#define ORT_SENSOR_DECLARE_Code012(Name)                                                                     \
    CommandResult Set##Name(uint64_t value);                                                                 \
    CommandResult Get##Name();                                                                               \
    int32_t Name() const;
#define ORT_SENSOR_DECLARE_Flag(Name) ORT_SENSOR_DECLARE_Code012(Name)
#define ORT_SENSOR_DECLARE_Microseconds(Name) ORT_SENSOR_DECLARE_Float(Name)
#define ORT_SENSOR_DECLARE_LimitQuery(Name) float Get##Name();

// The cache member of one row.
#define ORT_SENSOR_CACHE(kind, Name, cache) ORT_SENSOR_CACHE_##kind(cache)
#define ORT_SENSOR_CACHE_Int(cache) int64_t cache = 0;
#define ORT_SENSOR_CACHE_IntRead(cache) int64_t cache = 0;
#define ORT_SENSOR_CACHE_Int32(cache) int32_t cache = 0;
#define ORT_SENSOR_CACHE_Int32Read(cache) int32_t cache = 0;
#define ORT_SENSOR_CACHE_Float(cache) float cache = 0.0f;
#define ORT_SENSOR_CACHE_FloatRead(cache) float cache = 0.0f;
#define ORT_SENSOR_CACHE_TextRead(cache) std::string cache;
#define ORT_SENSOR_CACHE_Command(cache)
#define ORT_SENSOR_CACHE_Code012(cache) int32_t cache = 0;
#define ORT_SENSOR_CACHE_Flag(cache) int32_t cache = 0;
#define ORT_SENSOR_CACHE_Microseconds(cache) float cache = 0.0f;
// The last number the query read.
#define ORT_SENSOR_CACHE_LimitQuery(cache) float cache = 0.0f;
