/*
 * Turns feature reads and writes into text commands for one sensor and keeps the last known values
 * beside them. A command goes through a shared shape that builds the text, sends it by WithSensor
 * and changes the cache only after the sensor accepted or answered it. Apart from the acquisition
 * stop, commands hold command_lock, which nested calls take again, and handle_lock inside it keeps
 * the handle in place against Detach. Triggers and lines live in tables that a bulk change can
 * outdate; a flag marks them and later commands on them re-read first. A close can end waiting
 * commands with FailPendingCommands, so that Detach need not wait them out.
 */
#include "gentl_producers/GenTessarune/SensorInterface.h"

#include <cmath>
#include <type_traits>

#include "gentl_producers/GenTessarune/AnswerText.h"
#include "gentl_producers/GenTessarune/FeatureRegisters.h"
#include "gentl_producers/GenTessarune/SdkFunctions.h"
#include "vezer_izov/modules/ThreadStepHook.h"
#include "vezer_izov/runtime/Logger.h"

namespace GenTLCore::Quorvel {

namespace {

constexpr int32_t kSourceSoftware = 1;
constexpr int32_t kLastTriggerSource = 5;
// One below the last source, because the acquisition-active trigger has no software source: code 4
// is source 5.
constexpr int32_t kLastSensorEnable = 4;
// Also the highest line source the line table keeps.
constexpr int32_t kLineSourceTimer0 = 2;
// Includes the closing zero byte, so at most 4095 characters of settings text are kept.
constexpr size_t kSettingsAnswerAreaSize = 4096;

// A selector that names no entry of its table: nothing is sent and no table is indexed.
CommandResult RefusedSelector(const char* selector, int64_t value)
{
    // The text takes the place of a command in the result: a refused line selector of -1 reads
    // "LineSelector=-1".
    return {std::string(selector) + "=" + std::to_string(value), ORTIVANE_ARGUMENT_OUT_OF_RANGE};
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Construction and destruction

template <typename Call> int32_t SensorInterface::WithSensor(Call call) const
{
    // Shared, so calls from several threads may overlap while Detach waits for all of them. The
    // call passed in must not take handle_lock again: one thread may not lock a std::shared_mutex
    // twice.
    std::shared_lock<std::shared_mutex> lock(handle_lock);
    if (sensor_handle == nullptr)
        return ORTIVANE_NOT_CONNECTED;
    // Tested once before the call and again after it: the first test keeps new commands from
    // starting, the second renames the failure of one that was already waiting.
    if (closing.load())
        return kDeviceClosedCode;
    // A close's cancel that comes from here on, before the SDK has listed the command as waiting,
    // holds in the SDK until the sensor's next connection: the command then fails there at once.
    ThreadStepScope step(ThreadStep::SensorCall);
    // The handle is passed in rather than read by the caller, so it is used only while the lock
    // holds it in place.
    const int32_t code = call(sensor_handle);
    // A command the close ended failed for that reason, whatever the SDK answered.
    return code != 0 && closing.load() ? kDeviceClosedCode : code;
}

// The reads before the registration may throw freely, as no callback points here yet. From the
// registration on, the catch block has to undo it, because the destructor does not run for an
// object whose constructor throws.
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

        // The axes, triggers and lines get their start values before they are read, so a failed
        // read leaves something defined behind.
        ReadScan3dAxes();
        trigger_selector = 0;
        // Both triggers start switched off. The second starts at source 2, the first line, because
        // ApplyTrigger refuses software for it.
        triggers[0] = {0, kSourceSoftware};
        triggers[1] = {0, kSourceSoftware + 1};
        // With selector 0 this reads the first trigger only; the second keeps its start value
        // until it is selected and read, or until a bulk change re-reads both.
        ReadTriggerState();
        ReadAllLines();
        line_selector = 1;
        GetUserSetCurrent();
        GetUserSetDefault();
    } catch (...) {
        // Same order as in the destructor: emptied first, the queue could still receive a frame
        // from a callback that is running.
        UnregisterFrameCallback();
        GiveBackQueuedFrames();
        throw;
    }
}

SensorInterface::~SensorInterface()
{
    // Once this returns the SDK runs no OnFrame any more, so the queue only shrinks from here on.  A
    // detached interface unregistered its callback when it let go of the sensor.
    UnregisterFrameCallback();
    GiveBackQueuedFrames();
}

void SensorInterface::UnregisterFrameCallback()
{
    // Not through WithSensor: the closing flag refuses commands to the sensor, never the SDK's own
    // bookkeeping, and a callback left registered would point at a freed interface.
    std::shared_lock<std::shared_mutex> lock(handle_lock);
    // Null after Detach, which has already unregistered, so the destructor does not do it twice.
    if (sensor_handle != nullptr)
        Sdk().UnregisterFrameCallback(sensor_handle);
}

// Waits until every call holding the handle has returned, which can be as long as a command's
// time-out unless FailPendingCommands ended it first. Must not be called from inside a WithSensor
// call, which would then wait for itself.
void SensorInterface::Detach()
{
    // Exclusive: the calls under way end first, and none starts until the handle is gone.
    std::lock_guard<std::shared_mutex> lock(handle_lock);
    if (sensor_handle == nullptr)
        return;
    // When this returns the SDK runs no OnFrame of this sensor any more.
    Sdk().UnregisterFrameCallback(sensor_handle);
    // From here on WithSensor answers ORTIVANE_NOT_CONNECTED, and the caches stay readable.
    sensor_handle = nullptr;
}

// Takes no command_lock: a waiting command holds it, so asking for it here would mean waiting for
// the very command that is to be ended.
void SensorInterface::FailPendingCommands()
{
    // Set before the cancel, so that a command ended by it finds the flag set when WithSensor
    // picks its code and reports kDeviceClosedCode.
    closing.store(true);
    // Shared, as the waiting commands hold it: the handle stays valid meanwhile, and nothing here waits
    // for them.
    std::shared_lock<std::shared_mutex> lock(handle_lock);
    if (sensor_handle != nullptr)
        Sdk().FailPendingCommands(sensor_handle);
}

SensorHandle_t* SensorInterface::GetSensorHandle() const
{
    // The lock covers the read alone: a Detach may follow before the caller uses the returned
    // handle.
    std::shared_lock<std::shared_mutex> lock(handle_lock);
    return sensor_handle;
}

// ---------------------------------------------------------------------------------------------------------
// The four shapes

int32_t SensorInterface::WriteCommand(const std::string& command)
{
    // The text goes out as a C string, so it ends at its first zero byte.
    return WithSensor([&](SensorHandle_t* h) { return Sdk().WriteData(h, command.c_str()); });
}

template <typename Cache>
CommandResult SensorInterface::SetUnsigned(std::string_view word, uint64_t value, Cache& cache)
{
    // Held over both the sending and the cache update, so that two writers cannot leave the cache
    // with the value that was sent first. Callers often hold it already, so it has to be a lock
    // that one thread can take repeatedly.
    Lock lock(command_lock);
    CommandResult result;
    result.command.assign(word);
    result.command += FormatUnsigned(value);
    result.code = WriteCommand(result.command);
    // A refused or unanswered write leaves the cache at the last value known. The cast narrows
    // when the cache is smaller than the value, so callers that must tell large values apart pass
    // a uint64_t.
    if (result.code == 0)
        cache = static_cast<Cache>(value);
    return result;
}

CommandResult SensorInterface::SetFloat(std::string_view word, float value, float& cache)
{
    Lock lock(command_lock);
    CommandResult result;
    result.command.assign(word);
    // Built before the check, so that a refused value still shows up in the result's command text.
    result.command += FormatFloat(value);
    if (!std::isfinite(value)) {
        // No sensor has a use for it, and "%f" of it is no number the sensor could read.
        result.code = ORTIVANE_ARGUMENT_OUT_OF_RANGE;
        return result;
    }
    result.code = WriteCommand(result.command);
    if (result.code == 0)
        cache = value;
    return result;
}

CommandResult SensorInterface::RunCommand(std::string_view word)
{
    Lock lock(command_lock);
    CommandResult result;
    result.command.assign(word);
    result.code = WriteCommand(result.command);
    return result;
}

// The area must hold at least one byte, because its last one is overwritten with the end mark, and
// its size must fit an int32_t. An answer filling the whole area loses its last character.
int32_t SensorInterface::ReadAnswer(const std::string& word, std::vector<char>& area, size_t area_size)
{
    // Zero-filled on each use, so a short or missing answer never shows remains of an earlier one.
    area.assign(area_size, '\0');
    const int32_t code = WithSensor([&](SensorHandle_t* h) {
        return Sdk().ReadData(h, word.c_str(), area.data(), static_cast<int32_t>(area_size));
    });
    // The answer ends at its zero byte, and never past the area.
    area.back() = '\0';
    return code;
}

// Reads an answer as text, parses it and hands the number to `store`, which runs under
// command_lock and only for a good number. A caller that wants to know whether the value is fresh
// must look at both the code and answer_failure: an answer that does not parse leaves the code at
// 0.
template <typename Value, typename Store>
CommandResult SensorInterface::ReadNumber(std::string_view word, size_t area_size, Store store)
{
    Lock lock(command_lock);
    CommandResult result;
    result.command.assign(word);
    std::vector<char> area;
    result.code = ReadAnswer(result.command, area, area_size);
    if (result.code != 0)
        return result;
    // The type chosen by the caller selects the parser at compile time; anything but float is
    // parsed as an integer.
    Value value{};
    if constexpr (std::is_same_v<Value, float>)
        result.answer_failure = ParseFloatAnswer(area.data(), value);
    else
        result.answer_failure = ParseIntegerAnswer(area.data(), value);
    if (result.answer_failure == nullptr)
        store(value);
    return result;
}

template <typename Store>
CommandResult SensorInterface::ReadInteger(std::string_view word, size_t area_size, Store store)
{
    // Parsed as int32_t even for the 64-bit caches; storing it there extends the sign, so -1 stays
    // -1.
    return ReadNumber<int32_t>(word, area_size, store);
}

CommandResult SensorInterface::ReadFloat(std::string_view word, float& cache)
{
    return ReadNumber<float>(word, kAnswerAreaSize, [&cache](float v) { cache = v; });
}

CommandResult SensorInterface::ReadText(std::string_view word, size_t area_size, std::string& cache)
{
    Lock lock(command_lock);
    CommandResult result;
    result.command.assign(word);
    std::vector<char> area;
    result.code = ReadAnswer(result.command, area, area_size);
    // Kept as it came up to its zero byte; an empty answer with code 0 empties the cache.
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
    // The null check matters because a kind without the direction also has no word, and a
    // std::string may not be built from null.
    return {word != nullptr ? word : "", ORTIVANE_UNHANDLED};
}

} // namespace

// Sends a whole-number or bare command according to its kind. The kind also vouches for the cache:
// each case uses the one member pointer that belongs to it, so a row with the wrong cache type
// would go through a null member pointer.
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
        // Tests the full value and not the narrowed copy: 4294967297 would narrow to 1 and pass
        // for a known code.
        if (result.code == 0 && value <= 2)
            this->*c.cache.integer32 = sent;
        return result;
    }
    case CommandKind::kFlag: {
        Lock lock(command_lock);
        // 64 bits wide on purpose: 4294967296 narrowed to 32 bits would be 0 and the flag would be
        // kept as off, while here it is kept as 1.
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

// Both kinds share one way out, "%f" text and a float cache; they differ only in how Read takes
// the answer.
CommandResult SensorInterface::WriteFloat(const SensorCommand& c, float value)
{
    if (c.kind != CommandKind::kFloat && c.kind != CommandKind::kMicroseconds)
        return NotOfItsKind(c.set_word);
    return SetFloat(c.set_word, value, this->*c.cache.number);
}

// Picks the parser and the cache from the kind. The lambdas run inside ReadNumber with
// command_lock held, so they may write the caches directly, and they do not run at all when the
// read or the parsing failed.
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
        // An answer outside 0 to 2 is still a successful read: for 3 the code is 0 and the cache
        // keeps its former value.
        return ReadInteger(c.get_word, kAnswerAreaSize, [&](int32_t v) {
            if (v >= 0 && v <= 2)
                this->*c.cache.integer32 = v;
        });
    // Any non-zero answer counts as on, a negative one too, so the cache holds 0 or 1 and nothing
    // else.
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

// Returns a bare number, so a failed query cannot be told from a good one by the result. Another
// kind gives 0.0 without a query.
float SensorInterface::ReadLimit(const SensorCommand& c)
{
    if (c.kind != CommandKind::kLimitQuery)
        return 0.0f;
    return QueryLimit(c.get_word, this->*c.cache.number);
}

// Serves both integer widths from whichever member pointer the row has set; a row with neither
// gives 0. No command is sent.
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

// Returns a copy made under the lock, as another thread may be assigning the string at that
// moment.
std::string SensorInterface::CachedText(const SensorCommand& c) const
{
    Lock lock(command_lock);
    return c.cache.text != nullptr ? this->*c.cache.text : std::string();
}

// The methods of each row of the command list: each runs the register-table row that sends its words,
// which must be of the same kind.
#define ORT_SENSOR_ROW(Name) FeatureRegisterTable::CommandNamed(#Name)
// The check runs at compile time, so a feature whose kind differs between the command list and the
// register table stops the build instead of using the wrong cache at run time.
#define ORT_SENSOR_DEFINE(Kind, Name, cache)                                                                 \
    static_assert(ORT_SENSOR_ROW(Name).kind == CommandKind::k##Kind, #Name ": another kind in the table");   \
    ORT_SENSOR_DEFINE_##Kind(Name, cache)

// Returns a copy of the member under command_lock without asking the sensor: the value is as old
// as the last successful read or write.
#define ORT_SENSOR_ACCESSOR(Type, Name, cache)                                                               \
    Type SensorInterface::Name() const                                                                       \
    {                                                                                                        \
        Lock lock(command_lock);                                                                             \
        return cache;                                                                                        \
    }
// The setter of a value kept under `command_lock` that no command sends.
#define ORT_SENSOR_SETTER(Type, Name, member)                                                                \
    void SensorInterface::Name(Type value)                                                                   \
    {                                                                                                        \
        Lock lock(command_lock);                                                                             \
        member = value;                                                                                      \
    }
// A field of the selected trigger, line or axis; zero when the selector names no entry.
#define ORT_SENSOR_SELECTED_ACCESSOR(Type, Name, Selected, field)                                            \
    Type SensorInterface::Name() const                                                                       \
    {                                                                                                        \
        Lock lock(command_lock);                                                                             \
        const auto* entry = Selected();                                                                      \
        return entry != nullptr ? entry->field : Type{};                                                     \
    }
// `run` is Write or WriteFloat, both of which take the table row and the value.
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

// One row becomes a full set of methods: X(Int, Gain, gain) defines SetGain(uint64_t), GetGain()
// and Gain(), the last returning the int64_t member gain.
#define ORT_SENSOR_DEFINE_Int(Name, cache)                                                                   \
    ORT_SENSOR_SET(Name, uint64_t, Write) ORT_SENSOR_GET(Name) ORT_SENSOR_ACCESSOR(int64_t, Name, cache)
#define ORT_SENSOR_DEFINE_IntRead(Name, cache) ORT_SENSOR_GET(Name) ORT_SENSOR_ACCESSOR(int64_t, Name, cache)
// The setter takes 32 bits, so the value always survives the widening on its way into Write.
#define ORT_SENSOR_DEFINE_Int32(Name, cache)                                                                 \
    ORT_SENSOR_SET(Name, uint32_t, Write) ORT_SENSOR_GET(Name) ORT_SENSOR_ACCESSOR(int32_t, Name, cache)
#define ORT_SENSOR_DEFINE_Int32Read(Name, cache)                                                             \
    ORT_SENSOR_GET(Name) ORT_SENSOR_ACCESSOR(int32_t, Name, cache)
#define ORT_SENSOR_DEFINE_Float(Name, cache)                                                                 \
    ORT_SENSOR_SET(Name, float, WriteFloat) ORT_SENSOR_GET(Name) ORT_SENSOR_ACCESSOR(float, Name, cache)
#define ORT_SENSOR_DEFINE_FloatRead(Name, cache) ORT_SENSOR_GET(Name) ORT_SENSOR_ACCESSOR(float, Name, cache)
#define ORT_SENSOR_DEFINE_TextRead(Name, cache)                                                              \
    ORT_SENSOR_GET(Name) ORT_SENSOR_ACCESSOR(std::string, Name, cache)
// The 0 only fills the parameter; the bare command is sent without a value.
#define ORT_SENSOR_DEFINE_Command(Name, cache)                                                               \
    CommandResult SensorInterface::Set##Name()                                                               \
    {                                                                                                        \
        return Write(ORT_SENSOR_ROW(Name), 0);                                                               \
    }
// Both kinds give the same method signatures; the difference in what reaches the cache is made by
// the kind in Write and Read.
#define ORT_SENSOR_DEFINE_Code012(Name, cache) ORT_SENSOR_DEFINE_Int32Flags(Name, cache)
#define ORT_SENSOR_DEFINE_Flag(Name, cache) ORT_SENSOR_DEFINE_Int32Flags(Name, cache)
#define ORT_SENSOR_DEFINE_Int32Flags(Name, cache)                                                            \
    ORT_SENSOR_SET(Name, uint64_t, Write) ORT_SENSOR_GET(Name) ORT_SENSOR_ACCESSOR(int32_t, Name, cache)
// Same methods as a float; only Read treats the kind differently, by parsing a whole number.
#define ORT_SENSOR_DEFINE_Microseconds(Name, cache) ORT_SENSOR_DEFINE_Float(Name, cache)
// Returns the number itself and defines no accessor, since a failed query already falls back to
// the cached one.
#define ORT_SENSOR_DEFINE_LimitQuery(Name, cache)                                                            \
    float SensorInterface::Get##Name()                                                                       \
    {                                                                                                        \
        return ReadLimit(ORT_SENSOR_ROW(Name));                                                              \
    }

// Defines the methods of every row here. A new row also needs its words in the register table,
// under the same name and kind.
ORT_SENSOR_COMMAND_TABLE(ORT_SENSOR_DEFINE)

CommandResult SensorInterface::SetAcquisitionStart()
{
    // Frames queued before the start belong to the previous acquisition.
    ReleaseQueuedFrames();
    GENTL_LOG(kLogTag, kLogLevelAlways, "Start Acquisition");
    // Taken after the old frames are released, so giving them back does not hold up other
    // commands.
    Lock lock(command_lock);
    CommandResult result = RunCommand("SetAcquisitionStart");
    {
        // wait_mutex is taken inside command_lock here; code that needs both must keep this order
        // or the two could wait for each other.
        std::lock_guard<std::mutex> wait_lock(wait_mutex);
        acquisition_started = true;
    }
    return result;
}

// Sends without command_lock, so a stop is not held up in this class by a command another thread
// is still waiting for.
CommandResult SensorInterface::SetAcquisitionStop()
{
    GENTL_LOG(kLogTag, kLogLevelAlways, "Stop Acquisition");
    CommandResult result;
    result.command = "SetAcquisitionStop";
    result.code = WriteCommand(result.command);
    // The flag changes under the mutex that goes with frame_available, so a waiter cannot test the
    // old value and then miss the wake-up.
    std::lock_guard<std::mutex> wait_lock(wait_mutex);
    acquisition_started = false;
    // Wakes a thread waiting for a frame, which can then see that the acquisition has ended.
    frame_available.notify_one();
    return result;
}

// ---------------------------------------------------------------------------------------------------------
// Triggers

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
    result.code = WriteCommand(result.command);
    // Both fields change together and only on success. Switching off keeps the source in the
    // table, although 0 was sent, so that switching on again can use it.
    if (result.code == 0) {
        entry->mode = mode;
        entry->source = source;
    }
    return result;
}

ORT_SENSOR_SETTER(int32_t, SetTriggerSelector, trigger_selector)
ORT_SENSOR_ACCESSOR(int32_t, GetTriggerSelector, trigger_selector)

CommandResult SensorInterface::WriteTriggerMode(bool on)
{
    Lock lock(command_lock);
    const TriggerEntry* entry = SelectedTrigger();
    if (entry == nullptr)
        return RefusedSelector("TriggerSelector", trigger_selector);
    // The source sent below comes from the table, so a table in doubt is re-read first; if that
    // fails, nothing is sent.
    if (CommandResult confirmed = ConfirmTriggersAndLines(); confirmed.code != 0)
        return confirmed;
    // `entry` points into the table, so the source read here is already the one the re-read may
    // have brought.
    return ApplyTrigger(on ? 1 : 0, entry->source);
}

// Only a trigger that is on is told its new source at once, because the sensor has no command for
// the source of a trigger that is off.
CommandResult SensorInterface::WriteTriggerSource(uint64_t source)
{
    Lock lock(command_lock);
    TriggerEntry* entry = SelectedTrigger();
    if (entry == nullptr)
        return RefusedSelector("TriggerSelector", trigger_selector);
    // Checked at full width before any cast: 0, 6 and everything above are refused without a
    // command.
    if (source < kSourceSoftware || source > kLastTriggerSource)
        return {"Not supported Trigger Source", ORTIVANE_UNHANDLED};
    if (CommandResult confirmed = ConfirmTriggersAndLines(); confirmed.code != 0)
        return confirmed;
    if (entry->mode != 0)
        return ApplyTrigger(entry->mode, static_cast<int32_t>(source));
    // Off: the source waits here until the trigger is switched on.
    entry->source = static_cast<int32_t>(source);
    // An empty result with no command text: nothing was sent.
    return {};
}

CommandResult SensorInterface::ReadTriggerState()
{
    Lock lock(command_lock);
    if (SelectedTrigger() == nullptr)
        return RefusedSelector("TriggerSelector", trigger_selector);
    if (CommandResult confirmed = ConfirmTriggersAndLines(); confirmed.code != 0)
        return confirmed;
    // After a re-read this asks once more, so the result returned is that of the selected
    // trigger's own command.
    return ReadTrigger(trigger_selector);
}

// Reverses the coding of ApplyTrigger for one trigger. The index is not checked, so callers pass
// one that is known to exist, and the table is not confirmed first, because the re-read itself is
// built on this method.
CommandResult SensorInterface::ReadTrigger(int32_t index)
{
    Lock lock(command_lock);
    TriggerEntry* entry = &triggers[index];
    const bool frame_start = index == 0;
    // Stays true when the read fails or does not parse, as the lambda does not run then; the SDK's
    // own code is returned in that case.
    bool known = true;
    CommandResult result = ReadInteger(
        frame_start ? "GetTriggerSource" : "GetSensorEnable", kAnswerAreaSize, [&](int32_t answer) {
            // Off says nothing about the source, so the one in the table is kept.
            if (answer == 0) {
                entry->mode = 0;
            } else if (frame_start && answer >= 1 && answer <= kLastTriggerSource) {
                entry->mode = 1;
                entry->source = answer;
            } else if (!frame_start && answer >= 1 && answer <= kLastSensorEnable) {
                entry->mode = 1;
                // The sensor answers with the line: 2 becomes source 3, matching the source - 1
                // sent by ApplyTrigger.
                entry->source = answer + 1;
            } else {
                // Mode and source both stay as they were, and the caller gets ORTIVANE_UNHANDLED.
                // That code counts as an answer, so a re-read goes on with the next entry.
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
    if (CommandResult confirmed = ConfirmTriggersAndLines(); confirmed.code != 0)
        return confirmed;
    // Decided by the source alone; with a line as source no command is sent and the result carries
    // code 0.
    if (entry->source == kSourceSoftware)
        return RunCommand("SetTriggerSoftware");
    GENTL_LOG(kLogTag, kLogLevelAlways, "Acquisition has not yet started.");
    return {"SetTriggerSoftware", 0};
}

ORT_SENSOR_SELECTED_ACCESSOR(uint8_t, TriggerMode, SelectedTrigger, mode)
ORT_SENSOR_SELECTED_ACCESSOR(int32_t, TriggerSource, SelectedTrigger, source)

// ---------------------------------------------------------------------------------------------------------
// I/O lines

std::string SensorInterface::LineWord(const char* prefix, const char* rest) const
{
    return prefix + std::to_string(line_selector) + rest;
}

ORT_SENSOR_SETTER(int32_t, SetLineSelector, line_selector)
ORT_SENSOR_ACCESSOR(int32_t, GetLineSelector, line_selector)

CommandResult SensorInterface::SetLineMode(uint64_t mode)
{
    Lock lock(command_lock);
    LineEntry* entry = SelectedLine();
    if (entry == nullptr)
        return RefusedSelector("LineSelector", line_selector);
    if (CommandResult confirmed = ConfirmTriggersAndLines(); confirmed.code != 0)
        return confirmed;
    // As for flags, 64 bits wide so that no large non-zero value narrows to 0.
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
    if (CommandResult confirmed = ConfirmTriggersAndLines(); confirmed.code != 0)
        return confirmed;
    // Sent as ready-made text, not through SetUnsigned, because only some of the accepted sources
    // are kept.
    CommandResult result = RunCommand(LineWord("SetEA", "LineSource=") + FormatUnsigned(source));
    // Other sources the sensor may accept have no place in the table.
    if (result.code == 0 && source <= kLineSourceTimer0)
        entry->source = static_cast<int32_t>(source);
    return result;
}

CommandResult SensorInterface::ReadLineMode(int32_t line)
{
    // Lines count from 1 and the table from 0. The caller vouches for the range, and the line is
    // passed in rather than taken from the selector so that all lines can be read without changing
    // it.
    LineEntry& entry = lines[line - 1];
    return ReadInteger("GetEA" + std::to_string(line) + "LineMode", kAnswerAreaSize,
                       [&entry](int32_t answer) { entry.mode = answer != 0 ? 1 : 0; });
}

CommandResult SensorInterface::ReadLineSource(int32_t line)
{
    LineEntry& entry = lines[line - 1];
    return ReadInteger("GetEA" + std::to_string(line) + "LineSource", kAnswerAreaSize,
                       [&entry](int32_t answer) {
                           // An unknown source leaves the entry unchanged and is not reported as a
                           // failure, unlike an unknown trigger answer.
                           if (answer >= 0 && answer <= kLineSourceTimer0)
                               entry.source = answer;
                       });
}

CommandResult SensorInterface::GetLineMode()
{
    Lock lock(command_lock);
    if (SelectedLine() == nullptr)
        return RefusedSelector("LineSelector", line_selector);
    // Confirms the whole table although only one line is read, since the flag covers triggers and
    // lines together.
    if (CommandResult confirmed = ConfirmTriggersAndLines(); confirmed.code != 0)
        return confirmed;
    return ReadLineMode(line_selector);
}

CommandResult SensorInterface::GetLineSource()
{
    Lock lock(command_lock);
    if (SelectedLine() == nullptr)
        return RefusedSelector("LineSelector", line_selector);
    if (CommandResult confirmed = ConfirmTriggersAndLines(); confirmed.code != 0)
        return confirmed;
    return ReadLineSource(line_selector);
}

ORT_SENSOR_SELECTED_ACCESSOR(int32_t, LineMode, SelectedLine, mode)
ORT_SENSOR_SELECTED_ACCESSOR(int32_t, LineSource, SelectedLine, source)

void SensorInterface::ReadAllLines()
{
    Lock lock(command_lock);
    // Results are dropped: a line that cannot be read keeps what the table held.
    for (int32_t line = 1; line <= kLineCount; ++line) {
        ReadLineSource(line);
        ReadLineMode(line);
    }
}

// Answers from the table even when the confirming re-read failed; a caller that must know passes
// `confirmed` and looks at its code.
bool SensorInterface::IsLineTriggerSourceAvailable(int32_t line, CommandResult* confirmed)
{
    Lock lock(command_lock);
    CommandResult result = ConfirmTriggersAndLines();
    if (confirmed != nullptr)
        *confirmed = std::move(result);
    // The range is tested first, so a line such as 0 gives false without indexing the table.
    return line >= 1 && line <= kLineCount && lines[line - 1].mode != 1;
}

bool SensorInterface::IsLineOutputAvailable(CommandResult* confirmed)
{
    Lock lock(command_lock);
    CommandResult result = ConfirmTriggersAndLines();
    if (confirmed != nullptr)
        *confirmed = std::move(result);
    return triggers[0].source - 1 != line_selector;
}

bool SensorInterface::IsTimer0Assigned(CommandResult* confirmed)
{
    Lock lock(command_lock);
    CommandResult result = ConfirmTriggersAndLines();
    if (confirmed != nullptr)
        *confirmed = std::move(result);
    // A line counts only with mode 1 and the timer as source; the source of a line in the other
    // mode is ignored.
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
    // The result can be dropped because ReadFloat writes `last` only after a number was parsed, so
    // a failure returns the previous one.
    ReadFloat(word, last);
    return last;
}

// ---------------------------------------------------------------------------------------------------------
// User sets

ORT_SENSOR_SETTER(uint32_t, SetUserSetSelector, user_set_selector)
ORT_SENSOR_ACCESSOR(uint32_t, UserSetSelector, user_set_selector)

bool SensorInterface::Unanswered(int32_t code)
{
    return code == ORTIVANE_TIMEOUT || code == ORTIVANE_NOT_CONNECTED ||
           code == ORTIVANE_SOCKET_COMMUNICATION || code == kDeviceClosedCode;
}

// Uses the reads that do not confirm the table first. ReadTriggerState or GetLineMode would come
// back here for as long as the flag is set, without end.
CommandResult SensorInterface::RereadTriggersAndLines()
{
    Lock lock(command_lock);
    // A sensor that is gone, or that let a read time out, would only make each further read wait as
    // long again while every other command of the device waits for the lock: those reads are left out,
    // and the copy stays marked until a re-read is answered throughout.
    CommandResult unanswered;
    // Keeps the first unanswered result for the caller and marks the table. A refusal passes as
    // answered, and its entry keeps its old value.
    const auto answered = [&](CommandResult r) {
        if (!Unanswered(r.code))
            return true;
        unanswered = std::move(r);
        triggers_and_lines_unknown = true;
        return false;
    };
    for (int32_t index = 0; index < kTriggerCount; ++index)
        if (!answered(ReadTrigger(index)))
            return unanswered;
    for (int32_t line = 1; line <= kLineCount; ++line)
        if (!answered(ReadLineSource(line)) || !answered(ReadLineMode(line)))
            return unanswered;
    // Cleared only here, after every trigger and line has been asked and none was left unanswered.
    triggers_and_lines_unknown = false;
    return {};
}

// The gate in front of commands that use the triggers or lines. It costs nothing while the table
// is good; a non-zero code means it is still in doubt and the caller should send nothing that
// depends on it.
CommandResult SensorInterface::ConfirmTriggersAndLines()
{
    Lock lock(command_lock);
    return triggers_and_lines_unknown ? RereadTriggersAndLines() : CommandResult{};
}

// Callers hold command_lock from the change until this returns, so no other command sees the old
// table in between. The re-read's result is not needed, as it sets the flag itself if it goes
// unanswered. Only triggers and lines are covered; caches of plain commands keep their values
// until they are read again.
void SensorInterface::FollowBulkChange(const CommandResult& change)
{
    // A change that failed part-way may have applied part of its settings, and one that the sensor did
    // not answer may have applied any of them.  Re-read now only what a sensor that answers can tell:
    // after a time-out the first read would wait as long again, with every other command of the device
    // waiting for the lock.
    if (Unanswered(change.code))
        triggers_and_lines_unknown = true;
    else
        RereadTriggersAndLines();
}

CommandResult SensorInterface::UserSetLoad()
{
    Lock lock(command_lock);
    // The returned result is that of the load itself, whatever the re-read after it brings.
    CommandResult result = RunCommand("UserSetLoad=" + FormatUnsigned(user_set_selector));
    FollowBulkChange(result);
    return result;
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
    // Goes past RunCommand and ReadText because the area is larger and the result is filled
    // differently.
    result.code = ReadAnswer("SaveUserSetToString", area, kSettingsAnswerAreaSize);
    if (result.code == 0) {
        settings_text.assign(area.data());
        // On success the command field carries the settings text and not the word that was sent;
        // on failure it stays empty.
        result.command = settings_text;
    }
    return result;
}

CommandResult SensorInterface::LoadUserSetFromString(const std::string& text)
{
    Lock lock(command_lock);
    CommandResult result = RunCommand("LoadUserSetFromString=" + text);
    FollowBulkChange(result);
    return result;
}

CommandResult SensorInterface::DeviceReset()
{
    Lock lock(command_lock);
    CommandResult result = RunCommand("SetDeviceReset");
    // Handled like a user-set load: if the reset goes unanswered, the re-read waits until the next
    // trigger or line command.
    FollowBulkChange(result);
    return result;
}

ORT_SENSOR_ACCESSOR(std::string, SettingsText, settings_text)

// ---------------------------------------------------------------------------------------------------------
// Scan-3D axes

void SensorInterface::ReadScan3dAxes()
{
    coordinate_selector = 1;
    // Scale and offset are set here and not asked from the sensor; only the limits below are.
    for (AxisEntry& axis : axes) {
        axis.scale = 1.0f;
        axis.offset = 0.0f;
    }
    // Ties a command word to the axis and field its answer belongs to; axes 0, 1 and 2 are A, B
    // and C.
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
    // Each limit is read on its own, so one failure does not keep the others from being filled. A
    // float holds whole numbers exactly up to 16777216; larger limits may be rounded.
    for (const Limit& limit : kLimits) {
        float& field = axes[limit.axis].*limit.field;
        ReadInteger(limit.word, kAnswerAreaSize, [&field](int32_t v) { field = static_cast<float>(v); });
    }
}

ORT_SENSOR_SETTER(int32_t, SetScan3dCoordinateSelector, coordinate_selector)
ORT_SENSOR_ACCESSOR(int32_t, GetScan3dCoordinateSelector, coordinate_selector)
ORT_SENSOR_SELECTED_ACCESSOR(float, GetScan3dCoordinateScale, SelectedAxis, scale)
ORT_SENSOR_SELECTED_ACCESSOR(float, GetScan3dCoordinateOffset, SelectedAxis, offset)
ORT_SENSOR_SELECTED_ACCESSOR(float, Scan3dAxisMin, SelectedAxis, min)
ORT_SENSOR_SELECTED_ACCESSOR(float, Scan3dAxisMax, SelectedAxis, max)
ORT_SENSOR_SELECTED_ACCESSOR(float, Scan3dAxisMinStart, SelectedAxis, min_start)
ORT_SENSOR_SELECTED_ACCESSOR(float, Scan3dAxisMaxStart, SelectedAxis, max_start)

// ---------------------------------------------------------------------------------------------------------
// Stream statistics and output queue

CommandResult SensorInterface::ResetStreamStatistics()
{
    Lock lock(command_lock);
    CommandResult result = RunCommand("ResetStreamStatistics");
    // The local total goes to zero only when the sensor has reset its own, so the two do not drift
    // apart after a refused reset.
    if (result.code == 0)
        lost_frames_total.store(0);
    return result;
}

CommandResult SensorInterface::UpdateLostFramesTotal()
{
    // The sensor's total replaces the local one; it is not added to it.
    return ReadInteger("LostFramesTotal", kLostFramesAnswerAreaSize,
                       [this](int32_t v) { lost_frames_total.store(v); });
}

int32_t SensorInterface::ResetOutputQueue()
{
    GENTL_LOG(kLogTag, kLogLevelAlways, "ResetOutputQueue");
    // Concerns the sensor's side only: frames already in frame_queue stay there, and the caller
    // gets the bare code without the command text.
    Lock lock(command_lock);
    return WriteCommand("ResetOutputQueue");
}

ORT_SENSOR_SETTER(EventSink, SetEventSink, event_sink)
ORT_SENSOR_ACCESSOR(EventSink, GetEventSink, event_sink)

// ---------------------------------------------------------------------------------------------------------
// Cached values

ORT_SENSOR_ACCESSOR(bool, GetChunkModeActive, chunk_mode_active)
ORT_SENSOR_SETTER(bool, SetChunkModeActive, chunk_mode_active)
ORT_SENSOR_ACCESSOR(bool, GetChunkEnable, chunk_enable)

} // namespace GenTLCore::Quorvel
