/*
 * Stands in for a local device and fires device events from its own thread. RequestFire raises
 * requested_, EngineLoop takes the requests one at a time and raises `fired`, and WaitFired waits
 * for that total. The call log, the stop flag and the request count share mutex_, and a single
 * condition variable serves both the engine and the waiting tests, hence notify_all throughout.
 * The framework's calls are logged before their outcome is decided, so refused ones show up as
 * well.
 */
#include "tests/gentl_product/TestLocalDevice.h"

#include <chrono>

#include "tests/gentl_product/TestTags.h"
#include "vezer_izov/runtime/ErrorHandling.h"

namespace gentl_test {

using namespace GenTLCore;

TestLocalDevice::TestLocalDevice(const SmartPointer<DeviceTag>& tag) : GenTLLocalDevice(tag) {}

TestLocalDevice::~TestLocalDevice()
{
    // The thread uses this object's mutex and condition variable, and destroying a std::thread
    // that is still joinable ends the program, so it is joined before the members go.
    StopThread();
}

void TestLocalDevice::Log(const std::string& call)
{
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back(call);
}

std::vector<std::string> TestLocalDevice::Calls()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
}

SmartPointer<GenTLRemoteDeviceEvent> TestLocalDevice::CreateRemoteDeviceEvent()
{
    if (!has_event)
        return SmartPointer<GenTLRemoteDeviceEvent>();
    return SmartPointer<GenTLRemoteDeviceEvent>(new GenTLVirtualRemoteDeviceEvent(64));
}

SmartPointer<GenTLRemoteDevice> TestLocalDevice::CreateRemoteDevice()
{
    Log("CreateRemoteDevice");
    // A null answer leaves last_remote at the device of an earlier call.
    if (null_remote)
        return SmartPointer<GenTLRemoteDevice>();
    last_remote = SmartPointer<TestRemoteDevice>(new TestRemoteDevice(Tag()));
    return last_remote;
}

void TestLocalDevice::CreateDataStreams(std::vector<SmartPointer<GenTLDataStream>>& streams)
{
    Log("CreateDataStreams");
    last_streams.clear();
    for (const std::string& suffix : stream_suffixes) {
        SmartPointer<TestDataStream> stream;
        if (!suffix.empty()) {
            SmartPointer<TestStreamTag> stream_tag(new TestStreamTag(Tag()->GetID(), suffix));
            stream_tag->keys["stream"] = suffix;
            stream_tag->keys["name"] = "stream" + suffix;
            stream = SmartPointer<TestDataStream>(new TestDataStream(stream_tag));
            if (on_create_stream)
                on_create_stream(*stream);
        }
        // Null streams go into both lists, so positions in last_streams match stream_suffixes:
        // {"0", "", "1"} gives three entries with the second one null. The caller's list is
        // appended to, not cleared.
        last_streams.push_back(stream);
        streams.push_back(stream);
    }
}

GC_ERROR TestLocalDevice::OpenDevice(DEVICE_ACCESS_FLAGS access)
{
    Log("OpenDevice " + std::to_string(access));
    if (access != DEVICE_ACCESS_READONLY && access != DEVICE_ACCESS_CONTROL &&
        access != DEVICE_ACCESS_EXCLUSIVE)
        return ReportError(GC_ERR_INVALID_PARAMETER,
                           "OpenDevice: access flags not supported by the test device");
    return GC_ERR_SUCCESS;
}

void TestLocalDevice::CloseDevice(DeviceTag* tag)
{
    Log(tag != nullptr ? "CloseDevice tag" : "CloseDevice null");
}

GC_ERROR TestLocalDevice::GetTimestampFrequency(uint64_t& frequency)
{
    if (timestamp_result != GC_ERR_SUCCESS)
        return ReportError(timestamp_result, "GetTimestampFrequency: refused by the test");
    frequency = timestamp_frequency;
    return GC_ERR_SUCCESS;
}

GC_ERROR TestLocalDevice::StartEventEngine(const SmartPointer<GenTLRemoteDeviceEvent>&)
{
    Log("StartEventEngine");
    if (start_result != GC_ERR_SUCCESS)
        return ReportError(start_result, "StartEventEngine: refused by the test");
    // Assigning to a std::thread that is still joinable ends the program, so an earlier engine is
    // joined first. That sets stop_, which is why it is cleared again before the new thread
    // starts. requested_ is kept, so requests made while no engine ran are fired now.
    StopThread();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = false;
    }
    engine_ = std::thread(&TestLocalDevice::EngineLoop, this);
    return GC_ERR_SUCCESS;
}

bool TestLocalDevice::StopEventEngine()
{
    Log("StopEventEngine");
    StopThread();
    return true;
}

bool TestLocalDevice::SetEventEngineThreadPriority(int32_t policy, int32_t priority)
{
    // Calls passed on to the framework's default are not logged.
    if (!engine_control)
        return GenTLLocalDevice::SetEventEngineThreadPriority(policy, priority);
    Log("SetEventEngineThreadPriority " + std::to_string(policy) + " " + std::to_string(priority));
    if (!engine_priority_ok)
        return false;
    engine_policy = policy;
    engine_priority = priority;
    return true;
}

bool TestLocalDevice::GetEventEngineThreadPriority(int32_t& policy, int32_t& priority)
{
    if (!engine_control)
        return GenTLLocalDevice::GetEventEngineThreadPriority(policy, priority);
    Log("GetEventEngineThreadPriority");
    if (!engine_priority_ok)
        return false;
    policy = engine_policy;
    priority = engine_priority;
    return true;
}

// Harmless to repeat, since only a joinable thread is joined. It must not be called with mutex_
// held or from the engine's thread, as the join would never finish.
void TestLocalDevice::StopThread()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Set under the lock so that the engine cannot test its condition, miss the change and
        // then sleep through the notification.
        stop_ = true;
    }
    cv_.notify_all();
    if (engine_.joinable())
        engine_.join();
}

void TestLocalDevice::RequestFire(int count)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        requested_ += count;
    }
    cv_.notify_all();
}

bool TestLocalDevice::WaitFired(int count)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The count is a total since the object was created: after RequestFire(2) and RequestFire(3),
    // WaitFired(5) waits for all of them. The limit is 30 seconds.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return fired.load() >= count; });
}

void TestLocalDevice::EngineLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return stop_ || requested_ > 0; });
        // A stop takes precedence over open requests, which stay in requested_ for the next start.
        if (stop_)
            return;
        --requested_;
        // The number of events fired before this one, so the first carries 0 and the third carries
        // 2. Only this thread raises `fired`, so the value cannot change before the packet is
        // built.
        const uint32_t number = static_cast<uint32_t>(fired.load());
        // Released while the event is fired, so that Log, RequestFire and StopThread on other
        // threads are not held up.
        lock.unlock();
        const std::vector<uint8_t> packet = MakeVirtualRemoteDeviceEventPacket(&number, sizeof(number));
        if (FireDeviceEvent(packet.data(), packet.size()))
            accepted.fetch_add(1);
        lock.lock();
        // Raised after `accepted`, so once WaitFired returns, `accepted` already covers the events
        // waited for. Holding the lock keeps a waiter from missing the change.
        fired.fetch_add(1);
        cv_.notify_all();
    }
}

} // namespace gentl_test
