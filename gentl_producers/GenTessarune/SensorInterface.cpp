#include "gentl_producers/GenTessarune/SensorInterface.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "gentl_producers/GenTessarune/AnswerText.h"
#include "gentl_producers/GenTessarune/SdkFunctions.h"
#include "vezer_izov/modules/GenDCProtocolSupport.h"
#include "vezer_izov/runtime/Logger.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore::Quorvel {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr const char* kLogTag = "TLErr";

// Component type ids and pixel formats of the announced container.
constexpr uint64_t kIntensityTypeId = 1;
constexpr uint64_t kConfidenceTypeId = 6;
constexpr uint64_t kRangeTypeId = 4;
constexpr uint32_t kPfncMono12 = 0x01100005;
constexpr uint32_t kPfncConfidence16 = 0x011000C7;
constexpr uint32_t kPfncCoord3D_ABC32f = 0x026000C0;
constexpr uint64_t kChunkLength = 56;
// The maximum data size keeps this much after the image data for the chunk component.
constexpr uint64_t kChunkReserve = 64;

// Byte figures of a scan of N = W x H pixels; `ok` false when one of them would not fit in 64 bits.
struct ScanBytes {
    uint64_t n = 0;
    bool ok = false;
};

ScanBytes CountScanBytes(uint64_t w, uint64_t h) noexcept
{
    ScanBytes bytes;
    uint64_t with_reserve = 0;
    bytes.ok = !__builtin_mul_overflow(w, h, &bytes.n) &&
               !__builtin_mul_overflow(bytes.n, uint64_t{16}, &with_reserve) &&
               !__builtin_add_overflow(with_reserve, kChunkReserve, &with_reserve);
    return bytes;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// GenDC descriptor

size_t BuildGenDCDescriptor(uint8_t* out, size_t out_size, const DescriptorParams& params,
                            uint16_t variable_fields, const std::vector<uint64_t>& flow_sizes)
{
    GenDCDescriptorBuilder builder;
    builder.SetVariableFields(variable_fields);
    const bool sizing_only = out == nullptr && flow_sizes.empty();
    if (!sizing_only && !builder.SetFlowTable(flow_sizes))
        return 0;
    if (!builder.SelectFlow(1))
        return 0;

    ScanBytes bytes = CountScanBytes(params.width, params.height);
    if (!bytes.ok) {
        // The byte count depends only on the components, so a size can still be given; a descriptor of
        // such a scan cannot.
        if (!sizing_only)
            return 0;
        bytes.n = 0;
    }
    const uint64_t n = bytes.n;
    const auto size_x = static_cast<uint32_t>(params.width);
    const auto size_y = static_cast<uint32_t>(params.height);
    builder.AddImageComponent(0, 2 * n, kIntensityTypeId, size_x, size_y, kPfncMono12);
    builder.AddImageComponent(2 * n, 2 * n, kConfidenceTypeId, size_x, size_y, kPfncConfidence16);
    builder.AddImageComponent(4 * n, 12 * n, kRangeTypeId, size_x, size_y, kPfncCoord3D_ABC32f);
    if (params.chunk_mode_active && params.chunk_enable)
        builder.AddChunkComponent(16 * n, kChunkLength);

    const size_t size = builder.WriteDescriptor(nullptr);
    if (out != nullptr && size != 0 && out_size >= size)
        builder.WriteDescriptor(out);
    return size;
}

// ---------------------------------------------------------------------------------------------------------
// Construction and destruction

SensorInterface::SensorInterface(SensorHandle_t* sensor)
    : sensor_handle(sensor), frame_queue(kFrameQueueCapacity, [this] { CountProducerDroppedFrame(); })
{
    // Failed reads leave their caches at zero; an answer that does not parse is a failed read too.
    GetHeight();
    GetWidth();
    GetAcquisitionFrameRate();
    GetHDREnable();

    // From the registration on, frames arrive on the SDK's stream thread.  Nothing may leave the
    // constructor with the callback still pointing at this object.
    try {
        Sdk().RegisterFrameCallback(sensor_handle, &SensorInterface::OnFrame, this);
    } catch (...) {
        Sdk().UnregisterFrameCallback(sensor_handle);
        GiveBackQueuedFrames();
        throw;
    }
}

SensorInterface::~SensorInterface()
{
    // Once this returns the SDK runs no OnFrame any more, so the queue only shrinks from here on.
    Sdk().UnregisterFrameCallback(sensor_handle);
    GiveBackQueuedFrames();
}

// ---------------------------------------------------------------------------------------------------------
// The four shapes

template <typename Cache>
CommandResult SensorInterface::SetUnsigned(std::string_view word, uint64_t value, Cache& cache)
{
    Lock lock(command_lock);
    CommandResult result;
    result.command.assign(word);
    result.command += FormatUnsigned(value);
    result.code = Sdk().WriteData(sensor_handle, result.command.c_str());
    if (result.code == 0)
        cache = static_cast<Cache>(value);
    return result;
}

CommandResult SensorInterface::SetFloat(std::string_view word, float value, float& cache)
{
    Lock lock(command_lock);
    CommandResult result;
    result.command.assign(word);
    result.command += FormatFloat(value);
    if (!std::isfinite(value)) {
        // No sensor has a use for it, and "%f" of it is no number the sensor could read.
        result.code = ORTIVANE_ARGUMENT_OUT_OF_RANGE;
        return result;
    }
    result.code = Sdk().WriteData(sensor_handle, result.command.c_str());
    if (result.code == 0)
        cache = value;
    return result;
}

CommandResult SensorInterface::RunCommand(std::string_view word)
{
    Lock lock(command_lock);
    CommandResult result;
    result.command.assign(word);
    result.code = Sdk().WriteData(sensor_handle, result.command.c_str());
    return result;
}

int32_t SensorInterface::ReadAnswer(const std::string& word, std::vector<char>& area, size_t area_size)
{
    area.assign(area_size, '\0');
    const int32_t code =
        Sdk().ReadData(sensor_handle, word.c_str(), area.data(), static_cast<int32_t>(area_size));
    // The answer ends at its zero byte, and never past the area.
    area.back() = '\0';
    return code;
}

template <typename Store>
CommandResult SensorInterface::ReadInteger(std::string_view word, size_t area_size, Store store)
{
    Lock lock(command_lock);
    CommandResult result;
    result.command.assign(word);
    std::vector<char> area;
    result.code = ReadAnswer(result.command, area, area_size);
    if (result.code != 0)
        return result;
    int32_t value = 0;
    result.answer_failure = ParseIntegerAnswer(area.data(), value);
    if (result.answer_failure == nullptr)
        store(value);
    return result;
}

CommandResult SensorInterface::ReadFloat(std::string_view word, float& cache)
{
    Lock lock(command_lock);
    CommandResult result;
    result.command.assign(word);
    std::vector<char> area;
    result.code = ReadAnswer(result.command, area, kAnswerAreaSize);
    if (result.code != 0)
        return result;
    float value = 0.0f;
    result.answer_failure = ParseFloatAnswer(area.data(), value);
    if (result.answer_failure == nullptr)
        cache = value;
    return result;
}

CommandResult SensorInterface::ReadText(std::string_view word, size_t area_size, std::string& cache)
{
    Lock lock(command_lock);
    CommandResult result;
    result.command.assign(word);
    std::vector<char> area;
    result.code = ReadAnswer(result.command, area, area_size);
    if (result.code == 0)
        cache.assign(area.data());
    return result;
}

// ---------------------------------------------------------------------------------------------------------
// Command methods

CommandResult SensorInterface::GetWidth()
{
    return ReadInteger("GetWidth", kAnswerAreaSize, [this](int32_t v) { width = v; });
}

CommandResult SensorInterface::GetHeight()
{
    return ReadInteger("GetHeight", kAnswerAreaSize, [this](int32_t v) { height = v; });
}

CommandResult SensorInterface::GetAcquisitionFrameRate()
{
    return ReadFloat("GetAcquisitionFrameRate", acquisition_frame_rate);
}

CommandResult SensorInterface::SetAcquisitionFrameRate(float value)
{
    return SetFloat("SetAcquisitionFrameRate=", value, acquisition_frame_rate);
}

CommandResult SensorInterface::GetHDREnable()
{
    return ReadInteger("GetHDREnable", kAnswerAreaSize, [this](int32_t v) { hdr_enable = v; });
}

CommandResult SensorInterface::GetGain()
{
    return ReadInteger("GetGain", kAnswerAreaSize, [this](int32_t v) { gain = v; });
}

CommandResult SensorInterface::SetGain(uint64_t value)
{
    return SetUnsigned("SetGain=", value, gain);
}

CommandResult SensorInterface::GetExposureTime()
{
    return ReadInteger("GetExposureTime", kAnswerAreaSize, [this](int32_t v) { exposure_time = v; });
}

CommandResult SensorInterface::SetExposureTime(uint64_t value)
{
    return SetUnsigned("SetExposureTime=", value, exposure_time);
}

CommandResult SensorInterface::GetDeviceModelName()
{
    return ReadText("GetDeviceModelName", kAnswerAreaSize, device_model_name);
}

CommandResult SensorInterface::SetAcquisitionStart()
{
    // Frames queued before the start belong to the previous acquisition.
    ReleaseQueuedFrames();
    GENTL_LOG(kLogTag, kLogLevelAlways, "Start Acquisition");
    Lock lock(command_lock);
    CommandResult result = RunCommand("SetAcquisitionStart");
    {
        std::lock_guard<std::mutex> wait_lock(wait_mutex);
        acquisition_started = true;
    }
    return result;
}

CommandResult SensorInterface::SetAcquisitionStop()
{
    GENTL_LOG(kLogTag, kLogLevelAlways, "Stop Acquisition");
    CommandResult result;
    result.command = "SetAcquisitionStop";
    result.code = Sdk().WriteData(sensor_handle, result.command.c_str());
    std::lock_guard<std::mutex> wait_lock(wait_mutex);
    acquisition_started = false;
    frame_available.notify_one();
    return result;
}

CommandResult SensorInterface::ResetStreamStatistics()
{
    Lock lock(command_lock);
    CommandResult result = RunCommand("ResetStreamStatistics");
    if (result.code == 0)
        lost_frames_total.store(0);
    return result;
}

CommandResult SensorInterface::UpdateLostFramesTotal()
{
    return ReadInteger("LostFramesTotal", kLostFramesAnswerAreaSize,
                       [this](int32_t v) { lost_frames_total.store(v); });
}

int32_t SensorInterface::ResetOutputQueue()
{
    GENTL_LOG(kLogTag, kLogLevelAlways, "ResetOutputQueue");
    Lock lock(command_lock);
    return Sdk().WriteData(sensor_handle, "ResetOutputQueue");
}

void SensorInterface::SetEventSink(EventSink sink)
{
    Lock lock(command_lock);
    event_sink = sink;
}

EventSink SensorInterface::GetEventSink() const
{
    Lock lock(command_lock);
    return event_sink;
}

// ---------------------------------------------------------------------------------------------------------
// Cached values

int64_t SensorInterface::Width() const
{
    Lock lock(command_lock);
    return width;
}

int64_t SensorInterface::Height() const
{
    Lock lock(command_lock);
    return height;
}

float SensorInterface::AcquisitionFrameRate() const
{
    Lock lock(command_lock);
    return acquisition_frame_rate;
}

int64_t SensorInterface::HdrEnable() const
{
    Lock lock(command_lock);
    return hdr_enable;
}

int64_t SensorInterface::Gain() const
{
    Lock lock(command_lock);
    return gain;
}

int64_t SensorInterface::ExposureTime() const
{
    Lock lock(command_lock);
    return exposure_time;
}

std::string SensorInterface::DeviceModelName() const
{
    Lock lock(command_lock);
    return device_model_name;
}

int64_t SensorInterface::PayloadSize() const
{
    Lock lock(command_lock);
    return payload_size;
}

bool SensorInterface::ChunkModeActive() const
{
    Lock lock(command_lock);
    return chunk_mode_active;
}

void SensorInterface::SetChunkModeActive(bool active)
{
    Lock lock(command_lock);
    chunk_mode_active = active;
}

bool SensorInterface::GetChunkEnable() const
{
    Lock lock(command_lock);
    return chunk_enable;
}

bool SensorInterface::AcquisitionStarted()
{
    std::lock_guard<std::mutex> wait_lock(wait_mutex);
    return acquisition_started;
}

// ---------------------------------------------------------------------------------------------------------
// Frame handles

void SensorInterface::OnFrame(FrameHandle_t* frame, void* user)
{
    auto* self = static_cast<SensorInterface*>(user);
    if (self == nullptr || frame == nullptr)
        return;
    try {
        {
            std::lock_guard<std::mutex> wait_lock(self->wait_mutex);
            self->frame_queue.Push(frame);
        }
        self->frame_available.notify_one();
    } catch (...) {
        // Out of memory on the SDK's thread: the frame is dropped, never kept.
        Sdk().ReleaseFrame(frame);
        self->CountProducerDroppedFrame();
    }
}

bool SensorInterface::PopFrame(FrameHandle_t*& frame)
{
    std::unique_lock<std::mutex> wait_lock(wait_mutex);
    frame_available.wait(wait_lock, [this] { return frame_queue.Size() > 0 || !acquisition_started; });
    FrameHandle_t* handle = frame_queue.TryPop();
    if (handle == nullptr)
        return false;
    frame = handle;
    return true;
}

void SensorInterface::StopWaiting()
{
    std::lock_guard<std::mutex> wait_lock(wait_mutex);
    acquisition_started = false;
    frame_available.notify_all();
}

void SensorInterface::ReleaseQueuedFrames()
{
    Lock lock(command_lock);
    GiveBackQueuedFrames();
}

void SensorInterface::GiveBackQueuedFrames()
{
    // A handle the SDK no longer knows is reported by the SDK and skipped; the rest still go back.
    while (FrameHandle_t* handle = frame_queue.TryPop())
        Sdk().ReleaseFrame(handle);
}

// ---------------------------------------------------------------------------------------------------------
// GenDC announcement

void SensorInterface::RefreshScanSize()
{
    GetHeight();
    GetWidth();
}

DescriptorParams SensorInterface::GetDescriptorParams() const
{
    Lock lock(command_lock);
    DescriptorParams params;
    params.width = static_cast<uint64_t>(width);
    params.height = static_cast<uint64_t>(height);
    params.chunk_mode_active = chunk_mode_active;
    params.chunk_enable = chunk_enable;
    return params;
}

std::vector<uint64_t> SensorInterface::ComputeFlowSizes(const DescriptorParams& params) const
{
    const uint64_t descriptor_size = BuildGenDCDescriptor(nullptr, 0, params, 0, {});
    const ScanBytes bytes = CountScanBytes(params.width, params.height);
    // A size that cannot be counted is announced as the largest one rather than as a wrapped small one.
    uint64_t max_data_size = std::numeric_limits<uint64_t>::max();
    if (bytes.ok)
        max_data_size = 16 * bytes.n + (params.chunk_mode_active ? kChunkReserve : 0);
    GENTL_LOG(kLogTag, kLogLevelAlways,
              "[BDataStream] Compute Max Data Size:" << FormatUnsigned(max_data_size));
    return {descriptor_size, max_data_size};
}

std::vector<uint64_t> SensorInterface::GetFlowSizes()
{
    Lock lock(command_lock);
    RefreshScanSize();
    return ComputeFlowSizes(GetDescriptorParams());
}

std::vector<uint8_t> SensorInterface::GetFlowMappingTable()
{
    return BuildFlowMappingTable(GetFlowSizes());
}

std::vector<uint8_t> SensorInterface::GetGenDCDescriptor()
{
    Lock lock(command_lock);
    RefreshScanSize();
    const DescriptorParams params = GetDescriptorParams();
    const std::vector<uint64_t> flow_sizes = ComputeFlowSizes(params);
    const size_t expected = BuildGenDCDescriptor(nullptr, 0, params, kServedVariableFields, flow_sizes);
    std::vector<uint8_t> descriptor(expected, 0);
    const size_t actual =
        BuildGenDCDescriptor(descriptor.data(), descriptor.size(), params, kServedVariableFields, flow_sizes);
    GENTL_ASSERT_TEXT(actual == expected, "act_descr_size == exp_descr_size");
    return descriptor;
}

uint64_t SensorInterface::GetDescriptorSize() const
{
    return BuildGenDCDescriptor(nullptr, 0, GetDescriptorParams(), 0, {});
}

uint64_t SensorInterface::GetFlowMappingTableSize() const
{
    return kGenDCFlowTableHeaderSize + 8 * 2;
}

uint64_t SensorInterface::GetMaxDataSize()
{
    return GetFlowSizes()[1];
}

} // namespace GenTLCore::Quorvel
