#pragma once
// The producer's one link to a connected sensor.  One object per open device, shared by the local device,
// the remote device and the data stream.  It owns no connection: it runs the sensor's text commands
// through the SDK, keeps the last known value of each feature, receives the SDK's frame handles into a
// queue of five, and computes the GenDC announcement (descriptor, flow sizes, flow table).
//
// Commands run in four shapes (a set with a value, a bare command, a number read, a text read).  Each
// holds `command_lock` from building its text until its cache is updated, changes its cache only when
// the command succeeded, and returns a CommandResult for the caller to map with CommandResultToError; no
// command method logs or throws a failed command.  An answer that does not parse as the feature's number
// is a failed command too (CommandResult::answer_failure).
//
// Locks: `command_lock` (recursive) before `wait_mutex`, `wait_mutex` before the queue's own lock.  The
// frame callback runs on the SDK's stream thread and takes only `wait_mutex` and the queue's lock.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gentl_producers/GenTessarune/CommandResult.h"
#include "gentl_producers/GenTessarune/FrameHandleQueue.h"
#include "sdk/control/OrtivaneSDK.h"

namespace GenTLCore::Quorvel {

// What the GenDC announcement is computed from.
struct DescriptorParams {
    uint64_t width = 0;
    uint64_t height = 0;
    bool chunk_mode_active = false;
    bool chunk_enable = false;
};

// The descriptor of a scan of the given size: its byte count, and its bytes in `out` when an area of at
// least that size is given.  Without an area and without flow sizes only the size is computed (it depends
// only on the number of components).  0 when the scan size cannot be described: byte offsets or sizes
// that would not fit in 64 bits.
size_t BuildGenDCDescriptor(uint8_t* out, size_t out_size, const DescriptorParams& params,
                            uint16_t variable_fields, const std::vector<uint64_t>& flow_sizes);

// Receiver of the sensor's event texts, installed by the local device; no operation here calls it.
struct EventSink {
    void (*callback)(const std::string& text, void* owner) = nullptr;
    void* owner = nullptr;
};

class SensorInterface {
public:
    static constexpr size_t kFrameQueueCapacity = 5;
    static constexpr size_t kAnswerAreaSize = 1024;
    static constexpr size_t kLostFramesAnswerAreaSize = 64;
    // VariableFields of the descriptor that is served.
    static constexpr uint16_t kServedVariableFields = 0x0037;

    // Reads the scan size, frame rate and HDR state (whatever they answer), then registers the frame
    // callback.  Never fails on an SDK code or an answer; running out of memory after the registration
    // takes the registration back before the exception leaves.
    explicit SensorInterface(SensorHandle_t* sensor);
    // Unregisters the frame callback, then gives every queued frame handle back to the SDK.
    ~SensorInterface();
    SensorInterface(const SensorInterface&) = delete;
    SensorInterface& operator=(const SensorInterface&) = delete;

    SensorHandle_t* GetSensorHandle() const noexcept { return sensor_handle; }

    // ---- command methods
    CommandResult GetWidth();
    CommandResult GetHeight();
    CommandResult GetAcquisitionFrameRate();
    CommandResult SetAcquisitionFrameRate(float value);
    CommandResult GetHDREnable();
    CommandResult GetGain();
    CommandResult SetGain(uint64_t value);
    CommandResult GetExposureTime();
    CommandResult SetExposureTime(uint64_t value);
    CommandResult GetDeviceModelName();
    // Gives the queued frames back, sends the start and marks the acquisition started, whatever the code.
    CommandResult SetAcquisitionStart();
    // Runs without `command_lock` (the SDK serialises it with the sensor's other text calls), then marks
    // the acquisition stopped, whatever the code, and wakes a waiting PopFrame.
    CommandResult SetAcquisitionStop();

    // ---- stream statistics and the SDK's output queue
    CommandResult ResetStreamStatistics();
    CommandResult UpdateLostFramesTotal();
    // The SDK's code itself, not mapped.
    int32_t ResetOutputQueue();

    void SetEventSink(EventSink sink);
    EventSink GetEventSink() const;

    // ---- cached values
    int64_t Width() const;
    int64_t Height() const;
    float AcquisitionFrameRate() const;
    int64_t HdrEnable() const;
    int64_t Gain() const;
    int64_t ExposureTime() const;
    std::string DeviceModelName() const;
    int64_t PayloadSize() const;
    bool ChunkModeActive() const;
    void SetChunkModeActive(bool active);
    bool GetChunkEnable() const;
    bool AcquisitionStarted();
    int32_t LostFramesTotal() const noexcept { return lost_frames_total.load(); }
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
    size_t QueuedFrameCount() const { return frame_queue.Size(); }

    // ---- GenDC announcement.  The flow sizes, the flow table and the descriptor describe the sensor's
    // current scan size: each first reads "GetWidth" and "GetHeight" (a failed read keeps the last value).
    // The sizes of the descriptor and of the flow table depend on no scan size and send no command.
    DescriptorParams GetDescriptorParams() const;
    std::vector<uint64_t> GetFlowSizes();
    std::vector<uint8_t> GetFlowMappingTable();
    std::vector<uint8_t> GetGenDCDescriptor();
    uint64_t GetDescriptorSize() const;
    uint64_t GetFlowMappingTableSize() const;
    uint64_t GetMaxDataSize();

private:
    // Shape 1: the word (ending in "=") and the value in decimal; the cache takes the value on success.
    template <typename Cache> CommandResult SetUnsigned(std::string_view word, uint64_t value, Cache& cache);
    // Shape 1 with a float written as "%f"; a value that is not finite is refused (-102) before the SDK.
    CommandResult SetFloat(std::string_view word, float value, float& cache);
    // Shape 2.
    CommandResult RunCommand(std::string_view word);
    // Shape 3, an integer answer handed to `store` when the command succeeded and the answer parsed.
    template <typename Store> CommandResult ReadInteger(std::string_view word, size_t area_size, Store store);
    // Shape 3, a float answer.
    CommandResult ReadFloat(std::string_view word, float& cache);
    // Shape 4, the whole answer text.
    CommandResult ReadText(std::string_view word, size_t area_size, std::string& cache);
    // The SDK read into a zero-terminated answer; the code of the call.
    int32_t ReadAnswer(const std::string& word, std::vector<char>& area, size_t area_size);

    // Reads "GetHeight" and "GetWidth", ignoring their results.
    void RefreshScanSize();
    std::vector<uint64_t> ComputeFlowSizes(const DescriptorParams& params) const;
    void GiveBackQueuedFrames();

    SensorHandle_t* const sensor_handle;
    mutable std::recursive_mutex command_lock;

    int64_t width = 0;
    int64_t height = 0;
    float acquisition_frame_rate = 0.0f;
    int64_t hdr_enable = 0;
    int64_t gain = 0;
    int64_t exposure_time = 0;
    int64_t payload_size = 0;
    std::string device_model_name;
    bool chunk_mode_active = true;
    const bool chunk_enable = true;
    EventSink event_sink;

    std::atomic<int32_t> lost_frames_total{0};
    std::atomic<int32_t> producer_dropped_frames{0};

    std::mutex wait_mutex;
    std::condition_variable frame_available;
    bool acquisition_started = false; // under wait_mutex
    FrameHandleQueue frame_queue;
};

} // namespace GenTLCore::Quorvel
