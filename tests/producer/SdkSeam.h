#pragma once
// A table of SDK functions for the producer's tests: every call goes on to the real SDK unless the test
// fails it or gives its answer, and every call is logged.  Frames delivered through a registered callback
// pass a trampoline that notes their ids before the producer's callback sees them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gentl_producers/GenTessarune/SdkFunctions.h"
#include "tests/gentl/FailingAllocation.h"

namespace producer_test {

using GenTLCore::Quorvel::RealSdkFunctions;
using GenTLCore::Quorvel::SdkFunctions;

class SdkSeam {
public:
    SdkSeam()
    {
        Instance() = this;
        previous_ = GenTLCore::Quorvel::InstallSdkFunctions(&kTable);
    }
    ~SdkSeam()
    {
        GenTLCore::Quorvel::InstallSdkFunctions(previous_);
        Instance() = nullptr;
    }
    SdkSeam(const SdkSeam&) = delete;
    SdkSeam& operator=(const SdkSeam&) = delete;

    // Calls of this kind ("ReadData GetWidth", "WriteData SetGain", "RegisterFrameCallback", ...) return
    // `code` without reaching the SDK.
    void Fail(const std::string& call, int32_t code)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failures_[call] = code;
    }
    // Calls of this kind reach the SDK again.
    void Pass(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failures_.erase(call);
    }
    // A read of `word` answers `text` with code 0 without reaching the SDK.
    void Answer(const std::string& word, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_[word] = text;
    }
    // Calls of this kind return 0 without reaching the SDK, as if the sensor had accepted them.
    void Accept(const std::string& call) { Fail(call, 0); }
    // Calls of this kind stop inside the seam, on the caller's thread, until Unhold.
    void Hold(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = call;
    }
    void Unhold()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hold_.clear();
        }
        changed_.notify_all();
    }
    // Waits until a call of this kind (a whole logged call, "WriteData SetAcquisitionStop") is logged.
    bool WaitForCall(const std::string& call, std::chrono::milliseconds deadline)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] {
            for (const auto& c : calls_)
                if (c == call)
                    return true;
            return false;
        });
    }
    // The registration of a frame callback reaches the SDK, then throws as if memory had run out.
    void ThrowAfterRegistering() { throw_after_register_ = true; }
    // What calls of the kind passed to Throw throw once logged: no std::exception, a fault no caller
    // expects.
    struct Fault {};
    // Calls of this kind throw a Fault; an empty kind throws no more.
    void Throw(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        throw_ = call;
    }
    // The next successful connect answers `value` in place of the SDK's new handle, and from then on every
    // call that carries `value` reaches the SDK with that new handle: the SDK handing a freed handle's
    // value to the next sensor, as it may.
    void ReuseHandleValue(SensorHandle_t* value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reuse_value_ = value;
    }

    // "WriteData SetGain=640", "ReadData GetWidth", "RegisterFrameCallback", "ReleaseFrame 3" (the id of
    // a frame delivered through the trampoline, "?" for another), ...
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    size_t Count(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& c : calls_)
            n += c == call;
        return n;
    }
    void ClearCalls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }
    // Ids of the frames delivered through the trampoline, in order.
    std::vector<uint64_t> Delivered()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return delivered_;
    }
    size_t DeliveredCount()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return delivered_.size();
    }
    std::vector<FrameHandle_t*> DeliveredHandles()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return delivered_handles_;
    }
    // Ids of the frames given back through the seam, in order.
    std::vector<uint64_t> Released()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return released_;
    }
    std::optional<uint64_t> IdOf(FrameHandle_t* frame)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = ids_.find(frame);
        if (it == ids_.end())
            return std::nullopt;
        return it->second;
    }

private:
    static SdkSeam*& Instance()
    {
        static SdkSeam* instance = nullptr;
        return instance;
    }
    static SdkSeam& Self() { return *Instance(); }

    // The frame functions stand for the SDK's C functions, which never throw: an allocation failure a test
    // armed for the engine's own steps waits until the call is over.
    class ArmedFailureAside {
    public:
        ArmedFailureAside() noexcept
            : countdown_(std::exchange(gentl_test::t_fail_countdown, 0)),
              every_(std::exchange(gentl_test::t_fail_every, false))
        {
        }
        ~ArmedFailureAside()
        {
            gentl_test::t_fail_countdown = countdown_;
            gentl_test::t_fail_every = every_;
        }
        ArmedFailureAside(const ArmedFailureAside&) = delete;
        ArmedFailureAside& operator=(const ArmedFailureAside&) = delete;

    private:
        int countdown_;
        bool every_;
    };

    // The code to return instead of the SDK call, after logging the call.
    std::optional<int32_t> Log(const std::string& call, const std::string& key)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        calls_.push_back(call);
        changed_.notify_all();
        changed_.wait(lock, [&] { return hold_.empty() || hold_ != key; });
        if (!throw_.empty() && throw_ == key)
            throw Fault{};
        const auto it = failures_.find(key);
        if (it == failures_.end())
            return std::nullopt;
        return it->second;
    }
    // The SDK's handle behind a handle the seam handed out.
    static SensorHandle_t* Real(SensorHandle_t* sensor)
    {
        std::lock_guard<std::mutex> lock(Self().mutex_);
        const auto it = Self().aliases_.find(sensor);
        return it != Self().aliases_.end() ? it->second : sensor;
    }
    static std::string WordOf(const char* text)
    {
        const std::string t = text != nullptr ? text : "";
        return t.substr(0, t.find('='));
    }

    static int32_t UpdateDeviceList(int32_t* count)
    {
        if (auto c = Self().Log("UpdateDeviceList", "UpdateDeviceList"))
            return *c;
        return RealSdkFunctions().UpdateDeviceList(count);
    }
    static int32_t GetDeviceInfo(int32_t index, DeviceInfo_t* info)
    {
        if (auto c = Self().Log("GetDeviceInfo", "GetDeviceInfo"))
            return *c;
        return RealSdkFunctions().GetDeviceInfo(index, info);
    }
    static SensorHandle_t* Connect(const char* address, int32_t timeout_ms)
    {
        if (Self().Log("Connect", "Connect"))
            return nullptr;
        SensorHandle_t* const handle = RealSdkFunctions().Connect(address, timeout_ms);
        std::lock_guard<std::mutex> lock(Self().mutex_);
        if (handle == nullptr || Self().reuse_value_ == nullptr)
            return handle;
        SensorHandle_t* const value = std::exchange(Self().reuse_value_, nullptr);
        Self().aliases_[value] = handle;
        return value;
    }
    static int32_t Disconnect(SensorHandle_t* sensor)
    {
        if (auto c = Self().Log("Disconnect", "Disconnect"))
            return *c;
        return RealSdkFunctions().Disconnect(Real(sensor));
    }
    static int32_t FailPendingCommands(SensorHandle_t* sensor)
    {
        if (auto c = Self().Log("FailPendingCommands", "FailPendingCommands"))
            return *c;
        return RealSdkFunctions().FailPendingCommands(Real(sensor));
    }
    static int32_t ResumeCommands(SensorHandle_t* sensor)
    {
        if (auto c = Self().Log("ResumeCommands", "ResumeCommands"))
            return *c;
        return RealSdkFunctions().ResumeCommands(Real(sensor));
    }
    static int32_t GetSensorStatus(SensorHandle_t* sensor, uint32_t* status)
    {
        if (auto c = Self().Log("GetSensorStatus", "GetSensorStatus"))
            return *c;
        return RealSdkFunctions().GetSensorStatus(Real(sensor), status);
    }
    static int32_t SetupDeviceNetwork(const char* a, const char* s, const char* ip, const char* mask,
                                      const char* gw, const char* name)
    {
        if (auto c = Self().Log("SetupDeviceNetwork", "SetupDeviceNetwork"))
            return *c;
        return RealSdkFunctions().SetupDeviceNetwork(a, s, ip, mask, gw, name);
    }
    static int32_t WriteData(SensorHandle_t* sensor, const char* text)
    {
        if (auto c = Self().Log("WriteData " + std::string(text != nullptr ? text : ""),
                                "WriteData " + WordOf(text)))
            return *c;
        return RealSdkFunctions().WriteData(Real(sensor), text);
    }
    static int32_t ReadData(SensorHandle_t* sensor, const char* name, char* buffer, int32_t length)
    {
        const std::string word = name != nullptr ? name : "";
        if (auto c = Self().Log("ReadData " + word, "ReadData " + word))
            return *c;
        std::optional<std::string> answer;
        {
            std::lock_guard<std::mutex> lock(Self().mutex_);
            const auto it = Self().answers_.find(word);
            if (it != Self().answers_.end())
                answer = it->second;
        }
        if (answer) {
            if (answer->size() + 1 > static_cast<size_t>(length))
                return -104;
            std::memcpy(buffer, answer->c_str(), answer->size() + 1);
            return 0;
        }
        return RealSdkFunctions().ReadData(Real(sensor), name, buffer, length);
    }
    static void Trampoline(FrameHandle_t* frame, void* user)
    {
        SdkSeam& self = *static_cast<SdkSeam*>(user);
        uint64_t id = 0;
        RealSdkFunctions().FrameGetID(frame, &id);
        FrameCallback callback;
        void* callback_user;
        {
            std::lock_guard<std::mutex> lock(self.mutex_);
            self.ids_[frame] = id;
            self.delivered_.push_back(id);
            self.delivered_handles_.push_back(frame);
            callback = self.callback_;
            callback_user = self.callback_user_;
        }
        if (callback != nullptr)
            callback(frame, callback_user);
    }
    static int32_t RegisterFrameCallback(SensorHandle_t* sensor, FrameCallback callback, void* user)
    {
        SdkSeam& self = Self();
        if (auto c = self.Log("RegisterFrameCallback", "RegisterFrameCallback"))
            return *c;
        {
            std::lock_guard<std::mutex> lock(self.mutex_);
            self.callback_ = callback;
            self.callback_user_ = user;
        }
        const int32_t code = RealSdkFunctions().RegisterFrameCallback(Real(sensor), &Trampoline, &self);
        if (self.throw_after_register_)
            throw std::bad_alloc();
        return code;
    }
    static int32_t UnregisterFrameCallback(SensorHandle_t* sensor)
    {
        if (auto c = Self().Log("UnregisterFrameCallback", "UnregisterFrameCallback"))
            return *c;
        return RealSdkFunctions().UnregisterFrameCallback(Real(sensor));
    }
    static int32_t FrameGetID(FrameHandle_t* frame, uint64_t* id)
    {
        const ArmedFailureAside aside;
        if (auto c = Self().Log("FrameGetID", "FrameGetID"))
            return *c;
        return RealSdkFunctions().FrameGetID(frame, id);
    }
    static int32_t FrameGetDataSizeBytes(FrameHandle_t* frame, uint64_t* size)
    {
        const ArmedFailureAside aside;
        if (auto c = Self().Log("FrameGetDataSizeBytes", "FrameGetDataSizeBytes"))
            return *c;
        return RealSdkFunctions().FrameGetDataSizeBytes(frame, size);
    }
    static int32_t FrameGetRawData(FrameHandle_t* frame, void* buffer, uint32_t size)
    {
        const ArmedFailureAside aside;
        if (auto c = Self().Log("FrameGetRawData", "FrameGetRawData"))
            return *c;
        return RealSdkFunctions().FrameGetRawData(frame, buffer, size);
    }
    static int32_t ReleaseFrame(FrameHandle_t* frame)
    {
        const ArmedFailureAside aside;
        SdkSeam& self = Self();
        std::optional<uint64_t> id = self.IdOf(frame);
        if (auto c =
                self.Log("ReleaseFrame " + (id ? std::to_string(*id) : std::string("?")), "ReleaseFrame"))
            return *c;
        if (id) {
            std::lock_guard<std::mutex> lock(self.mutex_);
            self.released_.push_back(*id);
        }
        return RealSdkFunctions().ReleaseFrame(frame);
    }

    static constexpr SdkFunctions kTable = {
        &UpdateDeviceList,
        &GetDeviceInfo,
        &Connect,
        &Disconnect,
        &GetSensorStatus,
        &SetupDeviceNetwork,
        &WriteData,
        &ReadData,
        &RegisterFrameCallback,
        &UnregisterFrameCallback,
        &FrameGetID,
        &FrameGetDataSizeBytes,
        &FrameGetRawData,
        &ReleaseFrame,
        &FailPendingCommands,
        &ResumeCommands,
    };

    const SdkFunctions* previous_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string hold_;
    std::string throw_;
    std::vector<std::string> calls_;
    std::map<std::string, int32_t> failures_;
    std::map<std::string, std::string> answers_;
    SensorHandle_t* reuse_value_ = nullptr;
    std::map<SensorHandle_t*, SensorHandle_t*> aliases_; // handed-out value -> the SDK's handle
    std::map<FrameHandle_t*, uint64_t> ids_;
    std::vector<uint64_t> delivered_;
    std::vector<FrameHandle_t*> delivered_handles_;
    std::vector<uint64_t> released_;
    FrameCallback callback_ = nullptr;
    void* callback_user_ = nullptr;
    std::atomic<bool> throw_after_register_{false};
};

} // namespace producer_test
