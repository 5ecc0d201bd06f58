#pragma once
// The test product's local device: it accepts the access flags 2, 3 and 4 only (as the product does),
// creates a TestRemoteDevice (or none, on request) and, when asked to have data streams, the
// TestDataStreams a test lists (none, several, null entries or repeated ids), logs every call of the
// product part in order, and runs a device event engine on a thread of its own that fires device events
// when a test asks for them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/gentl_product/TestDataStream.h"
#include "tests/gentl_product/TestRemoteDevice.h"
#include "vezer_izov/modules/GenTLLocalDevice.h"

namespace gentl_test {

class TestLocalDevice : public GenTLCore::GenTLLocalDevice {
public:
    explicit TestLocalDevice(const GenTLCore::SmartPointer<GenTLCore::DeviceTag>& tag);
    // Stops an engine a test left running.
    ~TestLocalDevice() override;

    GenTLCore::SmartPointer<GenTLCore::GenTLRemoteDeviceEvent> CreateRemoteDeviceEvent() override;
    GenTLCore::SmartPointer<GenTLCore::GenTLRemoteDevice> CreateRemoteDevice() override;
    void
    CreateDataStreams(std::vector<GenTLCore::SmartPointer<GenTLCore::GenTLDataStream>>& streams) override;
    bool HasDataStreams() override { return has_data_streams; }
    GC_ERROR OpenDevice(DEVICE_ACCESS_FLAGS access) override;
    void CloseDevice(GenTLCore::DeviceTag* tag) override;
    bool HasEventInterface() override { return has_event_interface; }
    GC_ERROR GetTimestampFrequency(uint64_t& frequency) override;
    void GetUserDefinedName(std::string& name) override { name = user_defined_name; }
    GC_ERROR
    StartEventEngine(const GenTLCore::SmartPointer<GenTLCore::GenTLRemoteDeviceEvent>& event) override;
    bool StopEventEngine() override;
    // With engine_control: the engine's thread parameters are engine_policy and engine_priority, and
    // each call is logged ("GetEventEngineThreadPriority", "SetEventEngineThreadPriority <p> <q>").
    // Without: the framework's defaults.
    bool SetEventEngineThreadPriority(int32_t policy, int32_t priority) override;
    bool GetEventEngineThreadPriority(int32_t& policy, int32_t& priority) override;

    // The engine fires `count` more device events (payload: the running number as 4 bytes).
    void RequestFire(int count);
    // Waits until the engine has fired that many events in total; false after the deadline.
    bool WaitFired(int count);

    // The calls of the product part, in order: "OpenDevice <flags>", "CloseDevice tag",
    // "CloseDevice null", "StartEventEngine", "StopEventEngine", "CreateDataStreams",
    // "CreateRemoteDevice".
    std::vector<std::string> Calls();

    // Choices, made before the device is finished or opened.
    bool has_event_interface = true;
    bool has_event = true;
    bool null_remote = false;
    // The streams an open creates, when has_data_streams: one per entry, its tag the device tag's id
    // with the entry as id suffix (stream id "<prefix>_STM<suffix>_<device tag id>"); an empty entry
    // stands for a null stream.  Each stream tag matches the alternative keys "stream" = suffix and
    // "name" = "stream" + suffix.
    bool has_data_streams = false;
    std::vector<std::string> stream_suffixes = {"0"};
    // Runs on every stream an open creates, before the framework finishes it.
    std::function<void(TestDataStream&)> on_create_stream;
    GC_ERROR start_result = GC_ERR_SUCCESS;
    GC_ERROR timestamp_result = GC_ERR_SUCCESS;
    uint64_t timestamp_frequency = 1000000000;
    std::string user_defined_name = "my-sensor";
    bool engine_control = false;
    bool engine_priority_ok = true;
    int32_t engine_policy = 0;
    int32_t engine_priority = 0;
    // The remote device of the last open.
    GenTLCore::SmartPointer<TestRemoteDevice> last_remote;
    // The streams of the last open, as created (null entries and left-out repeats included).
    std::vector<GenTLCore::SmartPointer<TestDataStream>> last_streams;
    // Events the engine fired, and how many of them the event accepted.
    std::atomic<int> fired{0};
    std::atomic<int> accepted{0};

private:
    void Log(const std::string& call);
    void EngineLoop();
    void StopThread();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
    std::thread engine_;
    bool stop_ = false;
    int requested_ = 0;
};

} // namespace gentl_test
