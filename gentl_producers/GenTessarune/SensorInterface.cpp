#include "gentl_producers/GenTessarune/SensorInterface.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "gentl_producers/GenTessarune/AnswerText.h"
#include "gentl_producers/GenTessarune/FeatureRegisters.h"
#include "gentl_producers/GenTessarune/SdkFunctions.h"
#include "platform/ScanStamps.h"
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

constexpr int32_t kSourceSoftware = 1;
constexpr int32_t kLastTriggerSource = 5;
constexpr int32_t kLastSensorEnable = 4;
constexpr int32_t kLineSourceTimer0 = 2;
constexpr size_t kSettingsAnswerAreaSize = 4096;

// A selector that names no entry of its table: nothing is sent and no table is indexed.
CommandResult RefusedSelector(const char* selector, int64_t value)
{
    return {std::string(selector) + "=" + std::to_string(value), ORTIVANE_ARGUMENT_OUT_OF_RANGE};
}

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

template <typename Call> int32_t SensorInterface::WithSensor(Call call) const
{
    std::shared_lock<std::shared_mutex> lock(handle_lock);
    if (sensor_handle == nullptr)
        return ORTIVANE_NOT_CONNECTED;
    return call(sensor_handle);
}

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
        WithSensor([this](SensorHandle_t* h) {
            return Sdk().RegisterFrameCallback(h, &SensorInterface::OnFrame, this);
        });

        ReadScan3dAxes();
        trigger_selector = 0;
        triggers[0] = {0, kSourceSoftware};
        triggers[1] = {0, kSourceSoftware + 1};
        ReadTriggerState();
        ReadAllLines();
        line_selector = 1;
        GetUserSetCurrent();
        GetUserSetDefault();
    } catch (...) {
        WithSensor([](SensorHandle_t* h) { return Sdk().UnregisterFrameCallback(h); });
        GiveBackQueuedFrames();
        throw;
    }
}

SensorInterface::~SensorInterface()
{
    // Once this returns the SDK runs no OnFrame any more, so the queue only shrinks from here on.  A
    // detached interface unregistered its callback when it let go of the sensor.
    WithSensor([](SensorHandle_t* h) { return Sdk().UnregisterFrameCallback(h); });
    GiveBackQueuedFrames();
}

void SensorInterface::Detach()
{
    // Exclusive: the calls under way end first, and none starts until the handle is gone.
    std::lock_guard<std::shared_mutex> lock(handle_lock);
    if (sensor_handle == nullptr)
        return;
    // When this returns the SDK runs no OnFrame of this sensor any more.
    Sdk().UnregisterFrameCallback(sensor_handle);
    sensor_handle = nullptr;
}

SensorHandle_t* SensorInterface::GetSensorHandle() const
{
    std::shared_lock<std::shared_mutex> lock(handle_lock);
    return sensor_handle;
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
    result.code = WithSensor([&](SensorHandle_t* h) { return Sdk().WriteData(h, result.command.c_str()); });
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
    result.code = WithSensor([&](SensorHandle_t* h) { return Sdk().WriteData(h, result.command.c_str()); });
    if (result.code == 0)
        cache = value;
    return result;
}

CommandResult SensorInterface::RunCommand(std::string_view word)
{
    Lock lock(command_lock);
    CommandResult result;
    result.command.assign(word);
    result.code = WithSensor([&](SensorHandle_t* h) { return Sdk().WriteData(h, result.command.c_str()); });
    return result;
}

int32_t SensorInterface::ReadAnswer(const std::string& word, std::vector<char>& area, size_t area_size)
{
    area.assign(area_size, '\0');
    const int32_t code = WithSensor([&](SensorHandle_t* h) {
        return Sdk().ReadData(h, word.c_str(), area.data(), static_cast<int32_t>(area_size));
    });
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

// Plain commands by their row of the register table.

namespace {

// A kind asked for a direction it has not: an internal inconsistency, answered without reaching the SDK.
CommandResult NotOfItsKind(const char* word)
{
    return {word != nullptr ? word : "", ORTIVANE_UNHANDLED};
}

} // namespace

CommandResult SensorInterface::Write(const SensorCommand& c, uint64_t value)
{
    switch (c.kind) {
    case CommandKind::kInt:
        return SetUnsigned(c.set_word, value, this->*c.cache.integer);
    case CommandKind::kInt32:
        return SetUnsigned(c.set_word, value, this->*c.cache.integer32);
    case CommandKind::kCommand:
        return RunCommand(c.set_word);
    case CommandKind::kCode012: {
        // The value is sent whatever it is; only the known codes 0, 1 and 2 are kept.
        Lock lock(command_lock);
        int32_t sent = 0;
        CommandResult result = SetUnsigned(c.set_word, value, sent);
        if (result.code == 0 && value <= 2)
            this->*c.cache.integer32 = sent;
        return result;
    }
    case CommandKind::kFlag: {
        Lock lock(command_lock);
        uint64_t sent = 0;
        CommandResult result = SetUnsigned(c.set_word, value, sent);
        if (result.code == 0)
            this->*c.cache.integer32 = sent != 0 ? 1 : 0;
        return result;
    }
    default:
        return NotOfItsKind(c.set_word);
    }
}

CommandResult SensorInterface::WriteFloat(const SensorCommand& c, float value)
{
    if (c.kind != CommandKind::kFloat && c.kind != CommandKind::kMicroseconds)
        return NotOfItsKind(c.set_word);
    return SetFloat(c.set_word, value, this->*c.cache.number);
}

CommandResult SensorInterface::Read(const SensorCommand& c)
{
    switch (c.kind) {
    case CommandKind::kInt:
    case CommandKind::kIntRead:
        return ReadInteger(c.get_word, kAnswerAreaSize, [&](int32_t v) { this->*c.cache.integer = v; });
    case CommandKind::kInt32:
    case CommandKind::kInt32Read:
        return ReadInteger(c.get_word, kAnswerAreaSize, [&](int32_t v) { this->*c.cache.integer32 = v; });
    case CommandKind::kFloat:
    case CommandKind::kFloatRead:
        return ReadFloat(c.get_word, this->*c.cache.number);
    case CommandKind::kTextRead:
        return ReadText(c.get_word, kAnswerAreaSize, this->*c.cache.text);
    case CommandKind::kCode012:
        return ReadInteger(c.get_word, kAnswerAreaSize, [&](int32_t v) {
            if (v >= 0 && v <= 2)
                this->*c.cache.integer32 = v;
        });
    case CommandKind::kFlag:
        return ReadInteger(c.get_word, kAnswerAreaSize,
                           [&](int32_t v) { this->*c.cache.integer32 = v != 0 ? 1 : 0; });
    case CommandKind::kMicroseconds:
        // Written as a float, read back as a whole number of microseconds.
        return ReadInteger(c.get_word, kAnswerAreaSize,
                           [&](int32_t v) { this->*c.cache.number = static_cast<float>(v); });
    default:
        return NotOfItsKind(c.get_word);
    }
}

float SensorInterface::ReadLimit(const SensorCommand& c)
{
    if (c.kind != CommandKind::kLimitQuery)
        return 0.0f;
    return QueryLimit(c.get_word, this->*c.cache.number);
}

int64_t SensorInterface::CachedInteger(const SensorCommand& c) const
{
    Lock lock(command_lock);
    if (c.cache.integer != nullptr)
        return this->*c.cache.integer;
    return c.cache.integer32 != nullptr ? this->*c.cache.integer32 : 0;
}

float SensorInterface::CachedFloat(const SensorCommand& c) const
{
    Lock lock(command_lock);
    return c.cache.number != nullptr ? this->*c.cache.number : 0.0f;
}

std::string SensorInterface::CachedText(const SensorCommand& c) const
{
    Lock lock(command_lock);
    return c.cache.text != nullptr ? this->*c.cache.text : std::string();
}

// The methods of each row of the command list: each runs the register-table row that sends its words,
// which must be of the same kind.
#define ORT_SENSOR_ROW(Name) FeatureRegisterTable::CommandNamed(#Name)
#define ORT_SENSOR_DEFINE(Kind, Name, cache)                                                                 \
    static_assert(ORT_SENSOR_ROW(Name).kind == CommandKind::k##Kind, #Name ": another kind in the table");   \
    ORT_SENSOR_DEFINE_##Kind(Name, cache)

#define ORT_SENSOR_ACCESSOR(Type, Name, cache)                                                               \
    Type SensorInterface::Name() const                                                                       \
    {                                                                                                        \
        Lock lock(command_lock);                                                                             \
        return cache;                                                                                        \
    }
#define ORT_SENSOR_SET(Name, Value, run)                                                                     \
    CommandResult SensorInterface::Set##Name(Value value)                                                    \
    {                                                                                                        \
        return run(ORT_SENSOR_ROW(Name), value);                                                             \
    }
#define ORT_SENSOR_GET(Name)                                                                                 \
    CommandResult SensorInterface::Get##Name()                                                               \
    {                                                                                                        \
        return Read(ORT_SENSOR_ROW(Name));                                                                   \
    }

#define ORT_SENSOR_DEFINE_Int(Name, cache)                                                                   \
    ORT_SENSOR_SET(Name, uint64_t, Write) ORT_SENSOR_GET(Name) ORT_SENSOR_ACCESSOR(int64_t, Name, cache)
#define ORT_SENSOR_DEFINE_IntRead(Name, cache) ORT_SENSOR_GET(Name) ORT_SENSOR_ACCESSOR(int64_t, Name, cache)
#define ORT_SENSOR_DEFINE_Int32(Name, cache)                                                                 \
    ORT_SENSOR_SET(Name, uint32_t, Write) ORT_SENSOR_GET(Name) ORT_SENSOR_ACCESSOR(int32_t, Name, cache)
#define ORT_SENSOR_DEFINE_Int32Read(Name, cache)                                                             \
    ORT_SENSOR_GET(Name) ORT_SENSOR_ACCESSOR(int32_t, Name, cache)
#define ORT_SENSOR_DEFINE_Float(Name, cache)                                                                 \
    ORT_SENSOR_SET(Name, float, WriteFloat) ORT_SENSOR_GET(Name) ORT_SENSOR_ACCESSOR(float, Name, cache)
#define ORT_SENSOR_DEFINE_FloatRead(Name, cache) ORT_SENSOR_GET(Name) ORT_SENSOR_ACCESSOR(float, Name, cache)
#define ORT_SENSOR_DEFINE_TextRead(Name, cache)                                                              \
    ORT_SENSOR_GET(Name) ORT_SENSOR_ACCESSOR(std::string, Name, cache)
#define ORT_SENSOR_DEFINE_Command(Name, cache)                                                               \
    CommandResult SensorInterface::Set##Name()                                                               \
    {                                                                                                        \
        return Write(ORT_SENSOR_ROW(Name), 0);                                                               \
    }
#define ORT_SENSOR_DEFINE_Code012(Name, cache) ORT_SENSOR_DEFINE_Int32Flags(Name, cache)
#define ORT_SENSOR_DEFINE_Flag(Name, cache) ORT_SENSOR_DEFINE_Int32Flags(Name, cache)
#define ORT_SENSOR_DEFINE_Int32Flags(Name, cache)                                                            \
    ORT_SENSOR_SET(Name, uint64_t, Write) ORT_SENSOR_GET(Name) ORT_SENSOR_ACCESSOR(int32_t, Name, cache)
#define ORT_SENSOR_DEFINE_Microseconds(Name, cache) ORT_SENSOR_DEFINE_Float(Name, cache)
#define ORT_SENSOR_DEFINE_LimitQuery(Name, cache)                                                            \
    float SensorInterface::Get##Name()                                                                       \
    {                                                                                                        \
        return ReadLimit(ORT_SENSOR_ROW(Name));                                                              \
    }

ORT_SENSOR_COMMAND_TABLE(ORT_SENSOR_DEFINE)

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
    result.code = WithSensor([&](SensorHandle_t* h) { return Sdk().WriteData(h, result.command.c_str()); });
    std::lock_guard<std::mutex> wait_lock(wait_mutex);
    acquisition_started = false;
    frame_available.notify_one();
    return result;
}

// ---------------------------------------------------------------------------------------------------------
// Triggers

SensorInterface::TriggerEntry* SensorInterface::SelectedTrigger()
{
    return trigger_selector >= 0 && trigger_selector < kTriggerCount ? &triggers[trigger_selector] : nullptr;
}

const SensorInterface::TriggerEntry* SensorInterface::SelectedTrigger() const
{
    return trigger_selector >= 0 && trigger_selector < kTriggerCount ? &triggers[trigger_selector] : nullptr;
}

CommandResult SensorInterface::ApplyTrigger(uint8_t mode, int32_t source)
{
    Lock lock(command_lock);
    TriggerEntry* entry = SelectedTrigger();
    if (entry == nullptr)
        return RefusedSelector("TriggerSelector", trigger_selector);
    CommandResult result;
    if (trigger_selector == 0) {
        result.command = "SetTriggerSource=" + std::to_string(mode != 0 ? source : 0);
    } else {
        // The acquisition-active trigger takes a line number; software has none.
        if (mode != 0 && source == kSourceSoftware)
            return {"SoftwareTrigger not supported for Acquisition Active", ORTIVANE_UNHANDLED};
        result.command = "SetSensorEnable=" + std::to_string(mode != 0 ? source - 1 : 0);
    }
    result.code = WithSensor([&](SensorHandle_t* h) { return Sdk().WriteData(h, result.command.c_str()); });
    if (result.code == 0) {
        entry->mode = mode;
        entry->source = source;
    }
    return result;
}

void SensorInterface::SetTriggerSelector(int32_t selector)
{
    Lock lock(command_lock);
    trigger_selector = selector;
}

int32_t SensorInterface::GetTriggerSelector() const
{
    Lock lock(command_lock);
    return trigger_selector;
}

CommandResult SensorInterface::WriteTriggerMode(bool on)
{
    Lock lock(command_lock);
    const TriggerEntry* entry = SelectedTrigger();
    if (entry == nullptr)
        return RefusedSelector("TriggerSelector", trigger_selector);
    return ApplyTrigger(on ? 1 : 0, entry->source);
}

CommandResult SensorInterface::WriteTriggerSource(uint64_t source)
{
    Lock lock(command_lock);
    TriggerEntry* entry = SelectedTrigger();
    if (entry == nullptr)
        return RefusedSelector("TriggerSelector", trigger_selector);
    if (source < kSourceSoftware || source > kLastTriggerSource)
        return {"Not supported Trigger Source", ORTIVANE_UNHANDLED};
    if (entry->mode != 0)
        return ApplyTrigger(entry->mode, static_cast<int32_t>(source));
    // Off: the source waits here until the trigger is switched on.
    entry->source = static_cast<int32_t>(source);
    return {};
}

CommandResult SensorInterface::ReadTriggerState()
{
    Lock lock(command_lock);
    TriggerEntry* entry = SelectedTrigger();
    if (entry == nullptr)
        return RefusedSelector("TriggerSelector", trigger_selector);
    const bool frame_start = trigger_selector == 0;
    bool known = true;
    CommandResult result = ReadInteger(
        frame_start ? "GetTriggerSource" : "GetSensorEnable", kAnswerAreaSize, [&](int32_t answer) {
            if (answer == 0) {
                entry->mode = 0;
            } else if (frame_start && answer >= 1 && answer <= kLastTriggerSource) {
                entry->mode = 1;
                entry->source = answer;
            } else if (!frame_start && answer >= 1 && answer <= kLastSensorEnable) {
                entry->mode = 1;
                entry->source = answer + 1;
            } else {
                known = false;
            }
        });
    if (!known)
        result.code = ORTIVANE_UNHANDLED;
    return result;
}

CommandResult SensorInterface::SetTriggerSoftware()
{
    Lock lock(command_lock);
    const TriggerEntry* entry = SelectedTrigger();
    if (entry == nullptr)
        return RefusedSelector("TriggerSelector", trigger_selector);
    if (entry->source == kSourceSoftware)
        return RunCommand("SetTriggerSoftware");
    GENTL_LOG(kLogTag, kLogLevelAlways, "Acquisition has not yet started.");
    return {"SetTriggerSoftware", 0};
}

uint8_t SensorInterface::TriggerMode() const
{
    Lock lock(command_lock);
    const TriggerEntry* entry = SelectedTrigger();
    return entry != nullptr ? entry->mode : 0;
}

int32_t SensorInterface::TriggerSource() const
{
    Lock lock(command_lock);
    const TriggerEntry* entry = SelectedTrigger();
    return entry != nullptr ? entry->source : 0;
}

// ---------------------------------------------------------------------------------------------------------
// I/O lines

SensorInterface::LineEntry* SensorInterface::SelectedLine()
{
    return line_selector >= 1 && line_selector <= kLineCount ? &lines[line_selector - 1] : nullptr;
}

const SensorInterface::LineEntry* SensorInterface::SelectedLine() const
{
    return line_selector >= 1 && line_selector <= kLineCount ? &lines[line_selector - 1] : nullptr;
}

std::string SensorInterface::LineWord(const char* prefix, const char* rest) const
{
    return prefix + std::to_string(line_selector) + rest;
}

void SensorInterface::SetLineSelector(int32_t line)
{
    Lock lock(command_lock);
    line_selector = line;
}

int32_t SensorInterface::GetLineSelector() const
{
    Lock lock(command_lock);
    return line_selector;
}

CommandResult SensorInterface::SetLineMode(uint64_t mode)
{
    Lock lock(command_lock);
    LineEntry* entry = SelectedLine();
    if (entry == nullptr)
        return RefusedSelector("LineSelector", line_selector);
    uint64_t sent = 0;
    CommandResult result = SetUnsigned(LineWord("SetEA", "LineMode="), mode, sent);
    if (result.code == 0)
        entry->mode = sent != 0 ? 1 : 0;
    return result;
}

CommandResult SensorInterface::SetLineSource(uint64_t source)
{
    Lock lock(command_lock);
    LineEntry* entry = SelectedLine();
    if (entry == nullptr)
        return RefusedSelector("LineSelector", line_selector);
    CommandResult result = RunCommand(LineWord("SetEA", "LineSource=") + FormatUnsigned(source));
    // Other sources the sensor may accept have no place in the table.
    if (result.code == 0 && source <= kLineSourceTimer0)
        entry->source = static_cast<int32_t>(source);
    return result;
}

CommandResult SensorInterface::ReadLineMode(int32_t line)
{
    LineEntry& entry = lines[line - 1];
    return ReadInteger("GetEA" + std::to_string(line) + "LineMode", kAnswerAreaSize,
                       [&entry](int32_t answer) { entry.mode = answer != 0 ? 1 : 0; });
}

CommandResult SensorInterface::ReadLineSource(int32_t line)
{
    LineEntry& entry = lines[line - 1];
    return ReadInteger("GetEA" + std::to_string(line) + "LineSource", kAnswerAreaSize,
                       [&entry](int32_t answer) {
                           if (answer >= 0 && answer <= kLineSourceTimer0)
                               entry.source = answer;
                       });
}

CommandResult SensorInterface::GetLineMode()
{
    Lock lock(command_lock);
    if (SelectedLine() == nullptr)
        return RefusedSelector("LineSelector", line_selector);
    return ReadLineMode(line_selector);
}

CommandResult SensorInterface::GetLineSource()
{
    Lock lock(command_lock);
    if (SelectedLine() == nullptr)
        return RefusedSelector("LineSelector", line_selector);
    return ReadLineSource(line_selector);
}

int32_t SensorInterface::LineMode() const
{
    Lock lock(command_lock);
    const LineEntry* entry = SelectedLine();
    return entry != nullptr ? entry->mode : 0;
}

int32_t SensorInterface::LineSource() const
{
    Lock lock(command_lock);
    const LineEntry* entry = SelectedLine();
    return entry != nullptr ? entry->source : 0;
}

void SensorInterface::ReadAllLines()
{
    Lock lock(command_lock);
    for (int32_t line = 1; line <= kLineCount; ++line) {
        ReadLineSource(line);
        ReadLineMode(line);
    }
}

bool SensorInterface::IsLineTriggerSourceAvailable(int32_t line) const
{
    Lock lock(command_lock);
    return line >= 1 && line <= kLineCount && lines[line - 1].mode != 1;
}

bool SensorInterface::IsLineOutputAvailable() const
{
    Lock lock(command_lock);
    return triggers[0].source - 1 != line_selector;
}

bool SensorInterface::IsTimer0Assigned() const
{
    Lock lock(command_lock);
    for (const LineEntry& line : lines)
        if (line.mode == 1 && line.source == kLineSourceTimer0)
            return true;
    return false;
}

// ---------------------------------------------------------------------------------------------------------
// Timer limits

float SensorInterface::QueryLimit(std::string_view word, float& last)
{
    Lock lock(command_lock);
    std::vector<char> area;
    if (ReadAnswer(std::string(word), area, kAnswerAreaSize) == 0) {
        float value = 0.0f;
        if (ParseFloatAnswer(area.data(), value) == nullptr)
            last = value;
    }
    return last;
}

// ---------------------------------------------------------------------------------------------------------
// User sets

void SensorInterface::SetUserSetSelector(uint32_t selector)
{
    Lock lock(command_lock);
    user_set_selector = selector;
}

uint32_t SensorInterface::UserSetSelector() const
{
    Lock lock(command_lock);
    return user_set_selector;
}

CommandResult SensorInterface::UserSetLoad()
{
    Lock lock(command_lock);
    return RunCommand("UserSetLoad=" + FormatUnsigned(user_set_selector));
}

CommandResult SensorInterface::UserSetSave()
{
    Lock lock(command_lock);
    return RunCommand("UserSetSave=" + FormatUnsigned(user_set_selector));
}

CommandResult SensorInterface::SaveUserSetToString()
{
    Lock lock(command_lock);
    std::vector<char> area;
    CommandResult result;
    result.code = ReadAnswer("SaveUserSetToString", area, kSettingsAnswerAreaSize);
    if (result.code == 0) {
        settings_text.assign(area.data());
        result.command = settings_text;
    }
    return result;
}

CommandResult SensorInterface::LoadUserSetFromString(const std::string& text)
{
    return RunCommand("LoadUserSetFromString=" + text);
}

std::string SensorInterface::SettingsText() const
{
    Lock lock(command_lock);
    return settings_text;
}

// ---------------------------------------------------------------------------------------------------------
// Scan-3D axes

const SensorInterface::AxisEntry* SensorInterface::SelectedAxis() const
{
    return coordinate_selector >= 0 && coordinate_selector < kAxisCount ? &axes[coordinate_selector]
                                                                        : nullptr;
}

void SensorInterface::ReadScan3dAxes()
{
    coordinate_selector = 1;
    for (AxisEntry& axis : axes) {
        axis.scale = 1.0f;
        axis.offset = 0.0f;
    }
    struct Limit {
        const char* word;
        float AxisEntry::*field;
        int axis;
    };
    // Axis C has no start values.
    static constexpr Limit kLimits[] = {
        {"GetScan3dAxisMinA", &AxisEntry::min, 0},
        {"GetScan3dAxisMaxA", &AxisEntry::max, 0},
        {"GetScan3dAxisMinB", &AxisEntry::min, 1},
        {"GetScan3dAxisMaxB", &AxisEntry::max, 1},
        {"GetScan3dAxisMinC", &AxisEntry::min, 2},
        {"GetScan3dAxisMaxC", &AxisEntry::max, 2},
        {"GetScan3dAxisMinStartA", &AxisEntry::min_start, 0},
        {"GetScan3dAxisMaxStartA", &AxisEntry::max_start, 0},
        {"GetScan3dAxisMinStartB", &AxisEntry::min_start, 1},
        {"GetScan3dAxisMaxStartB", &AxisEntry::max_start, 1},
    };
    for (const Limit& limit : kLimits) {
        float& field = axes[limit.axis].*limit.field;
        ReadInteger(limit.word, kAnswerAreaSize, [&field](int32_t v) { field = static_cast<float>(v); });
    }
}

void SensorInterface::SetScan3dCoordinateSelector(int32_t selector)
{
    Lock lock(command_lock);
    coordinate_selector = selector;
}

int32_t SensorInterface::GetScan3dCoordinateSelector() const
{
    Lock lock(command_lock);
    return coordinate_selector;
}

#define ORT_AXIS_ACCESSOR(Name, field)                                                                       \
    float SensorInterface::Name() const                                                                      \
    {                                                                                                        \
        Lock lock(command_lock);                                                                             \
        const AxisEntry* axis = SelectedAxis();                                                              \
        return axis != nullptr ? axis->field : 0.0f;                                                         \
    }
ORT_AXIS_ACCESSOR(GetScan3dCoordinateScale, scale)
ORT_AXIS_ACCESSOR(GetScan3dCoordinateOffset, offset)
ORT_AXIS_ACCESSOR(Scan3dAxisMin, min)
ORT_AXIS_ACCESSOR(Scan3dAxisMax, max)
ORT_AXIS_ACCESSOR(Scan3dAxisMinStart, min_start)
ORT_AXIS_ACCESSOR(Scan3dAxisMaxStart, max_start)
#undef ORT_AXIS_ACCESSOR

// ---------------------------------------------------------------------------------------------------------
// Stream statistics and output queue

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
    return WithSensor([](SensorHandle_t* h) { return Sdk().WriteData(h, "ResetOutputQueue"); });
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

bool SensorInterface::GetChunkModeActive() const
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
    // The id is read before the push: once queued, the handle may be the engine's and already given back.
    uint64_t stamp_id = 0;
    if constexpr (platform::kScanStamps)
        Sdk().FrameGetID(frame, &stamp_id);
    try {
        {
            std::lock_guard<std::mutex> wait_lock(self->wait_mutex);
            self->frame_queue.Push(frame);
            platform::StampScan(platform::ScanStep::FrameQueued, stamp_id);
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

bool SensorInterface::WaitFrame(FrameHandle_t*& frame)
{
    std::unique_lock<std::mutex> wait_lock(wait_mutex);
    frame_available.wait(wait_lock, [this] { return frame_wait_cancelled || frame_queue.Size() > 0; });
    if (frame_wait_cancelled)
        return false;
    FrameHandle_t* handle = frame_queue.TryPop();
    if (handle == nullptr)
        return false;
    frame = handle;
    return true;
}

void SensorInterface::CancelFrameWait()
{
    std::lock_guard<std::mutex> wait_lock(wait_mutex);
    frame_wait_cancelled = true;
    frame_available.notify_all();
}

void SensorInterface::ResumeFrameWait()
{
    std::lock_guard<std::mutex> wait_lock(wait_mutex);
    frame_wait_cancelled = false;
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

std::vector<uint8_t> SensorInterface::GetGenDCDescriptor(DescriptorParams* described)
{
    Lock lock(command_lock);
    RefreshScanSize();
    const DescriptorParams params = GetDescriptorParams();
    if (described != nullptr)
        *described = params;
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
