#pragma once
// The producer's one link to a connected sensor.  One object per open device, shared by the local device,
// the remote device and the data stream.  It owns no connection: it runs the sensor's text commands
// through the SDK, keeps the last known value of each feature, receives the SDK's frame handles into a
// queue of five, and computes the GenDC announcement (descriptor, flow sizes, flow table).  Its methods
// live in three files, one per concern: SensorInterface.cpp (construction and the commands),
// FrameInbox.cpp (the frame callback and the stream engine's waits) and GenDCAnnouncement.cpp.
//
// Commands run in four shapes (a set with a value, a bare command, a number read, a text read).  Each
// holds `command_lock` from building its text until its cache is updated, changes its cache only when
// the command succeeded, and returns a CommandResult for the caller to map with CommandResultToError; no
// command method logs or throws a failed command.  An answer that does not parse as the feature's number
// is a failed command too (CommandResult::answer_failure).
//
// Once the device lets go of its connection (the sensor was lost, or the device closes), the interface is
// detached: the SDK may hand the same handle value to the next sensor that connects, so from then on no
// SDK call carries the handle; every command answers NOT_CONNECTED (-2) without reaching the SDK, and
// the destructor has nothing left to unregister.
//
// Locks: `command_lock` (recursive) before `handle_lock`, which every SDK call with the handle holds
// shared and the detach holds exclusively; `command_lock` before `wait_mutex`, `wait_mutex` before the
// queue's own lock.  The frame callback runs on the SDK's stream thread and takes only `wait_mutex` and
// the queue's lock.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gentl_producers/GenTessarune/CommandResult.h"
#include "gentl_producers/GenTessarune/FrameHandleQueue.h"
#include "gentl_producers/GenTessarune/GenDCAnnouncement.h"
#include "gentl_producers/GenTessarune/SensorCommandTable.h"
#include "sdk/control/OrtivaneSDK.h"

namespace GenTLCore::Quorvel {

// Receiver of the sensor's event texts, installed by the local device; no operation here calls it.
struct EventSink {
    void (*callback)(const std::string& text, void* owner) = nullptr;
    void* owner = nullptr;
};

struct FeatureRegisterTable;

class SensorInterface {
public:
    static constexpr size_t kFrameQueueCapacity = 5;
    static constexpr size_t kAnswerAreaSize = 1024;
    static constexpr size_t kLostFramesAnswerAreaSize = 64;
    // VariableFields of the descriptor that is served.
    static constexpr uint16_t kServedVariableFields = 0x0037;

    // Reads the scan size, frame rate and HDR state, registers the frame callback, then reads the scan-3D
    // axes, the FrameStart trigger, the four lines and the current and default user sets.  Never fails on
    // an SDK code or an answer (what fails keeps its start value); running out of memory after the
    // registration takes the registration back before the exception leaves.
    explicit SensorInterface(SensorHandle_t* sensor);
    // Unregisters the frame callback unless detached, then gives every queued frame handle back to the SDK.
    ~SensorInterface();
    SensorInterface(const SensorInterface&) = delete;
    SensorInterface& operator=(const SensorInterface&) = delete;

    // Lets go of the sensor for good, before the connection is let go of: waits for the SDK calls under
    // way, unregisters the frame callback, and from then on calls the SDK with the handle no more.
    // Queued frames stay for the engine (frames carry no sensor handle); a second call does nothing.
    void Detach();
    // The device is closing: ends at once the commands that wait for the sensor's reply, without the
    // locks they hold, and every command from now on fails at once without reaching the sensor.  Each
    // such command answers kDeviceClosedCode.  For a close that must not wait for a frozen sensor.
    void FailPendingCommands();
    // The sensor's handle; null once detached.
    SensorHandle_t* GetSensorHandle() const;

    // ---- command methods of the table (SensorCommandTable.h): Set<Name>/Get<Name> and the cache <Name>()
    ORT_SENSOR_COMMAND_TABLE(ORT_SENSOR_DECLARE)

    // ---- a plain command of the register table (FeatureRegisters.h) by its row, as its kind says.  A
    // kind without the direction asked for fails with ORTIVANE_UNHANDLED and sends nothing.
    // The set word with the value in decimal, or the bare word of a command (the value unused).
    CommandResult Write(const SensorCommand& command, uint64_t value);
    // The set word with the value as "%f".
    CommandResult WriteFloat(const SensorCommand& command, float value);
    // The get word, its answer into the cache.
    CommandResult Read(const SensorCommand& command);
    // A limit query: the number itself, never a failure.
    float ReadLimit(const SensorCommand& command);
    // The command's cache: an integer cache widened, a float cache, a text cache.
    int64_t CachedInteger(const SensorCommand& command) const;
    float CachedFloat(const SensorCommand& command) const;
    std::string CachedText(const SensorCommand& command) const;

    // ---- acquisition start and stop
    // Gives the queued frames back, sends the start and marks the acquisition started, whatever the code.
    CommandResult SetAcquisitionStart();
    // Runs without `command_lock` (the SDK serialises it with the sensor's other text calls), then marks
    // the acquisition stopped, whatever the code, and wakes a waiting PopFrame.
    CommandResult SetAcquisitionStop();

    // ---- triggers.  The selected trigger is 0 (FrameStart, "SetTriggerSource=") or 1 (acquisition
    // active, "SetSensorEnable="); the sensor takes a trigger's mode and source as one value, so a source
    // chosen while the trigger is off is kept here and sent when it is switched on.  Sources: 1 Software,
    // 2 to 5 Line1 to Line4.  Another selector is refused (-102) with nothing sent.
    // Every method of the triggers and lines below that sends a command, and the three availability
    // answers, first read both triggers and the four lines again while their copy is not known to match
    // the sensor (see UserSetLoad); when the sensor does not answer that, it is the method's result.
    void SetTriggerSelector(int32_t selector);
    int32_t GetTriggerSelector() const;
    CommandResult WriteTriggerMode(bool on);
    // A source outside 1 to 5 is refused with {"Not supported Trigger Source", -4}.
    CommandResult WriteTriggerSource(uint64_t source);
    // Reads the selected trigger's state from the sensor into its entry.
    CommandResult ReadTriggerState();
    // Sent only while the selected trigger's source is Software; otherwise nothing is sent and it succeeds.
    CommandResult SetTriggerSoftware();
    // The selected trigger's cached mode (0 Off, 1 On) and source; 0 for a selector without a trigger.
    uint8_t TriggerMode() const;
    int32_t TriggerSource() const;

    // ---- I/O lines EA1 to EA4: the words carry the selected line's number.  A selector outside 1 to 4
    // is refused (-102) with nothing sent.  Modes: 0 Input, 1 Output; sources: 0 FrameActive,
    // 1 SensorBusy, 2 Timer0.
    void SetLineSelector(int32_t line);
    int32_t GetLineSelector() const;
    CommandResult SetLineMode(uint64_t mode);
    CommandResult GetLineMode();
    CommandResult SetLineSource(uint64_t source);
    CommandResult GetLineSource();
    // The selected line's cached mode and source; 0 for a selector without a line.
    int32_t LineMode() const;
    int32_t LineSource() const;
    // Whether the line (1 to 4) may serve as a trigger source: it is not an output.  `confirmed`, when
    // given, takes the result of the re-read that made sure of the copy (success when none was needed);
    // a re-read the sensor did not answer leaves the answer to the copy as it stands.
    bool IsLineTriggerSourceAvailable(int32_t line, CommandResult* confirmed = nullptr);
    // Whether the selected line may be an output: it is not the FrameStart trigger's source.
    bool IsLineOutputAvailable(CommandResult* confirmed = nullptr);
    // Whether timer 0 drives one of the output lines.
    bool IsTimer0Assigned(CommandResult* confirmed = nullptr);

    // ---- user sets.  Load and save name the selected user set and take no value of their own.
    // A load (of a user set or of the settings text) and the reset change many settings at once: after
    // each that the sensor answered, whatever its code, both triggers and the four lines are read again
    // under the same hold of `command_lock`, so that the copy of them is the sensor's again.  One that
    // timed out or found the sensor gone sends nothing more, as every further command would wait as long
    // again: the copy is then marked as not known to match, and the next trigger or line method re-reads
    // it first.  The mark goes once a re-read is answered throughout.
    void SetUserSetSelector(uint32_t selector);
    uint32_t UserSetSelector() const;
    CommandResult UserSetLoad();
    CommandResult UserSetSave();
    // Reads the whole user set as text into SettingsText(); on success the result carries that text in
    // place of the command word, on failure an empty text.
    CommandResult SaveUserSetToString();
    CommandResult LoadUserSetFromString(const std::string& text);
    std::string SettingsText() const;
    // "SetDeviceReset": the sensor's settings back to their defaults.
    CommandResult DeviceReset();

    // ---- scan-3D axes, read once at construction.  Axes 0 A, 1 B, 2 C; another selector reads 0.
    void SetScan3dCoordinateSelector(int32_t selector);
    int32_t GetScan3dCoordinateSelector() const;
    float GetScan3dCoordinateScale() const;
    float GetScan3dCoordinateOffset() const;
    float Scan3dAxisMin() const;
    float Scan3dAxisMax() const;
    float Scan3dAxisMinStart() const;
    float Scan3dAxisMaxStart() const;

    // ---- stream statistics and the SDK's output queue
    CommandResult ResetStreamStatistics();
    CommandResult UpdateLostFramesTotal();
    // The SDK's code itself, not mapped.
    int32_t ResetOutputQueue();

    void SetEventSink(EventSink sink);
    EventSink GetEventSink() const;

    // ---- cached values without a command
    bool GetChunkModeActive() const;
    void SetChunkModeActive(bool active);
    bool GetChunkEnable() const;
    bool AcquisitionStarted();
    int32_t LostFramesTotal() const noexcept { return lost_frames_total.load(); }
    void ClearLostFramesTotal() noexcept { lost_frames_total.store(0); }
    int32_t ProducerDroppedFrames() const noexcept { return producer_dropped_frames.load(); }
    void CountProducerDroppedFrame() noexcept { producer_dropped_frames.fetch_add(1); }
    // Sets the count and returns the previous one.
    int32_t ExchangeProducerDroppedFrames(int32_t value) noexcept
    {
        return producer_dropped_frames.exchange(value);
    }

    // ---- frame handles
    // The SDK's frame callback; `user` is the SensorInterface.  Queues the handle and wakes PopFrame.
    static void OnFrame(FrameHandle_t* frame, void* user);
    // The oldest queued handle (true), waiting for one while the acquisition is started; false when the
    // queue is empty and the acquisition is not started (or stops while waiting).  The handle is then the
    // caller's to give back.
    bool PopFrame(FrameHandle_t*& frame);
    // Marks the acquisition stopped and wakes every PopFrame.
    void StopWaiting();
    // Gives every queued handle back to the SDK, oldest first.
    void ReleaseQueuedFrames();
    // The stream engine's wait: the oldest queued handle (true), waiting for one whatever the acquisition
    // state, so that an engine without frames blocks instead of polling; false once CancelFrameWait was
    // called, until ResumeFrameWait.
    bool WaitFrame(FrameHandle_t*& frame);
    void CancelFrameWait();
    void ResumeFrameWait();
    size_t QueuedFrameCount() const { return frame_queue.Size(); }

    // ---- GenDC announcement.  The flow sizes, the flow table and the descriptor describe the sensor's
    // current scan size: each first reads "GetWidth" and "GetHeight" (a failed read keeps the last value).
    // The sizes of the descriptor and of the flow table depend on no scan size and send no command.
    DescriptorParams GetDescriptorParams() const;
    std::vector<uint64_t> GetFlowSizes();
    std::vector<uint8_t> GetFlowMappingTable();
    // Empty when the scan size cannot be described; `described` (when given) takes the scan size used.
    std::vector<uint8_t> GetGenDCDescriptor(DescriptorParams* described = nullptr);
    uint64_t GetDescriptorSize() const;
    uint64_t GetFlowMappingTableSize() const;
    uint64_t GetMaxDataSize();

private:
    using Lock = std::lock_guard<std::recursive_mutex>;
    static constexpr const char* kLogTag = "TLErr";
    // Its rows name the caches.
    friend struct FeatureRegisterTable;

    struct TriggerEntry {
        uint8_t mode = 0; // 0 Off, 1 On
        int32_t source = 0;
    };
    struct LineEntry {
        int32_t mode = 0;
        int32_t source = 0;
    };
    struct AxisEntry {
        float scale = 0.0f;
        float offset = 0.0f;
        float min = 0.0f;
        float max = 0.0f;
        float min_start = 0.0f;
        float max_start = 0.0f;
    };
    static constexpr int32_t kTriggerCount = 2;
    static constexpr int32_t kLineCount = 4;
    static constexpr int32_t kAxisCount = 3;

    // Shape 1: the word (ending in "=") and the value in decimal; the cache takes the value on success.
    template <typename Cache> CommandResult SetUnsigned(std::string_view word, uint64_t value, Cache& cache);
    // Shape 1 with a float written as "%f"; a value that is not finite is refused (-102) before the SDK.
    CommandResult SetFloat(std::string_view word, float value, float& cache);
    // Shape 2.
    CommandResult RunCommand(std::string_view word);
    // Shape 3, an answer of the number type `Value` (int32_t or float) handed to `store` when the command
    // succeeded and the answer parsed.
    template <typename Value, typename Store>
    CommandResult ReadNumber(std::string_view word, size_t area_size, Store store);
    // Shape 3, an integer answer.
    template <typename Store> CommandResult ReadInteger(std::string_view word, size_t area_size, Store store);
    // Shape 3, a float answer.
    CommandResult ReadFloat(std::string_view word, float& cache);
    // Shape 4, the whole answer text.
    CommandResult ReadText(std::string_view word, size_t area_size, std::string& cache);
    // The SDK write of a whole command text; the code of the call.
    int32_t WriteCommand(const std::string& command);
    // The SDK read into a zero-terminated answer; the code of the call.
    int32_t ReadAnswer(const std::string& word, std::vector<char>& area, size_t area_size);

    // A limit query: the answer as a float, or `last` when the query fails; `last` keeps the number read.
    float QueryLimit(std::string_view word, float& last);

    // Sends the selected trigger's mode and source as the sensor takes them; the caller holds
    // `command_lock`.  The entry takes both when the sensor accepted them.
    CommandResult ApplyTrigger(uint8_t mode, int32_t source);
    // The entry at `index` of a table; null outside it.
    template <typename Entry, size_t N> static Entry* EntryAt(Entry (&table)[N], int32_t index)
    {
        return index >= 0 && index < static_cast<int32_t>(N) ? &table[index] : nullptr;
    }
    // The selected trigger's, line's or axis's entry; null for a selector outside the table.
    TriggerEntry* SelectedTrigger() { return EntryAt(triggers, trigger_selector); }
    const TriggerEntry* SelectedTrigger() const { return EntryAt(triggers, trigger_selector); }
    LineEntry* SelectedLine() { return EntryAt(lines, line_selector - 1); }
    const LineEntry* SelectedLine() const { return EntryAt(lines, line_selector - 1); }
    const AxisEntry* SelectedAxis() const { return EntryAt(axes, coordinate_selector); }
    // "SetEA" / "GetEA", the selected line's number and the rest of the word.
    std::string LineWord(const char* prefix, const char* rest) const;
    // The state of trigger `index` (0 FrameStart, 1 acquisition active) into its entry.
    CommandResult ReadTrigger(int32_t index);
    // Both triggers and the four lines from the sensor: what fails keeps its value, and a read that
    // times out or finds the sensor gone ends the reads.  The copy is known to match afterwards when
    // every read was answered; otherwise the result is the read that was not.
    CommandResult RereadTriggersAndLines();
    // RereadTriggersAndLines while the copy is not known to match; success otherwise.
    CommandResult ConfirmTriggersAndLines();
    // After a command that changes many settings at once: the re-read when the sensor answered it, the
    // mark when it did not.  The caller holds `command_lock`.
    void FollowBulkChange(const CommandResult& change);
    // Whether a code says that the sensor did not answer (timed out, gone, or the device closing).
    static bool Unanswered(int32_t code);
    // The LineSource and LineMode reads of one line into its entry.
    CommandResult ReadLineSource(int32_t line);
    CommandResult ReadLineMode(int32_t line);
    // Run once by the constructor, whatever the sensor answers.
    void ReadScan3dAxes();
    void ReadAllLines();

    // Reads "GetHeight" and "GetWidth", ignoring their results.
    void RefreshScanSize();
    std::vector<uint64_t> ComputeFlowSizes(const DescriptorParams& params) const;
    void GiveBackQueuedFrames();
    // The oldest queued handle into `frame` (true); false when the queue is empty.  The caller holds
    // `wait_mutex`.
    bool TakeQueuedFrame(FrameHandle_t*& frame);

    // The SDK's result of `call(handle)`, with `handle_lock` held shared; NOT_CONNECTED without calling
    // it once detached.
    template <typename Call> int32_t WithSensor(Call call) const;
    // Takes the frame callback back unless detached, closing or not (with `handle_lock` held shared).
    void UnregisterFrameCallback();

    mutable std::shared_mutex handle_lock;
    std::atomic<bool> closing{false};
    SensorHandle_t* sensor_handle; // under handle_lock; null once detached
    mutable std::recursive_mutex command_lock;

    ORT_SENSOR_COMMAND_TABLE(ORT_SENSOR_CACHE)

    int32_t trigger_selector = 0;
    // The copy of the triggers and lines may differ from the sensor: a bulk change was not answered.
    bool triggers_and_lines_unknown = false;
    TriggerEntry triggers[kTriggerCount];
    int32_t line_selector = 0;
    LineEntry lines[kLineCount]; // line n at n - 1
    int32_t coordinate_selector = 0;
    AxisEntry axes[kAxisCount];
    uint32_t user_set_selector = 0;
    std::string settings_text;
    bool chunk_mode_active = true;
    const bool chunk_enable = true;
    EventSink event_sink;

    std::atomic<int32_t> lost_frames_total{0};
    std::atomic<int32_t> producer_dropped_frames{0};

    std::mutex wait_mutex;
    std::condition_variable frame_available;
    bool acquisition_started = false;  // under wait_mutex
    bool frame_wait_cancelled = false; // under wait_mutex
    FrameHandleQueue frame_queue;
};

} // namespace GenTLCore::Quorvel
