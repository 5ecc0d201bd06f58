// The exported connection, status, version, text and frame-delivery functions of the SDK.  Each looks
// its sensor handle up in the registry before it touches anything; the calls that change a sensor run
// under its wrapper mutex, while polling for frames takes no sensor lock.

#include <cinttypes>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sdk/control/ApiGuard.h"
#include "sdk/control/Discovery.h"
#include "sdk/control/GlobalSettings.h"
#include "sdk/control/KvorCommandHandler.h"
#include "sdk/control/KvorControlModule.h"
#include "sdk/control/KvorCore.h"
#include "sdk/control/OrtivaneInternal.h"
#include "sdk/control/OrtivaneSDK.h"
#include "sdk/control/SensorRegistry.h"
#include "sdk/control/TextAccess.h"
#include "sdk/stream/FrameRegistry.h"
#include "sdk/stream/GenDCScanBuffer.h"
#include "sdk/stream/SDKLogger.h"
#include "sdk/stream/ScanDataCallbackWrapper.h"
#include "sdk/stream/ZFilter.h"

SettingsInterface& globalSettings()
{
    // Never destroyed: a call made while the process exits must not meet a destroyed map.
    static SettingsInterface* settings = new SettingsInterface();
    return *settings;
}

namespace {

constexpr const char* kVersion = "1.0.0";

SensorHandle_t* handleOf(const KvorCore* core)
{
    return reinterpret_cast<SensorHandle_t*>(const_cast<KvorCore*>(core));
}

SensorHandle_t* connectSensor(const char* address, int32_t timeoutMs)
{
    if (address == nullptr)
        return nullptr;
    getLogger().SetupLogging(address);
    // Sockets need no start-up here.

    SensorRegistry& registry = sensorRegistry();
    std::shared_ptr<KvorCore> core;
    bool connectStarted = false;
    try {
        const std::string text(address);
        std::shared_ptr<SensorWrapper> wrapper;
        std::unique_lock<std::mutex> wrapperLock;
        for (;;) {
            wrapper = registry.FindIf([&](SensorHandle_t*, const SensorRegistry::WrapperPointer& candidate) {
                return candidate && candidate->core && candidate->core->GetAddress() == text;
            });
            if (!wrapper)
                break;
            if (wrapper->core->IsConnected())
                return handleOf(wrapper->core.get());
            // A reconnect runs under the wrapper mutex, so it never overlaps another call on this core
            // (a disconnect above all); whoever held it may have reconnected or removed the sensor.
            wrapperLock = std::unique_lock<std::mutex>(wrapper->mutex);
            if (registry.Get(handleOf(wrapper->core.get())) != wrapper) {
                wrapperLock = {};
                continue;
            }
            if (wrapper->core->IsConnected())
                return handleOf(wrapper->core.get());
            break;
        }

        core = wrapper ? wrapper->core : std::make_shared<KvorCore>();
        connectStarted = true;
        core->Connect(text);

        // Asleep until both connections are up (each receiver notifies when its state changes).
        // No time at all (0 or less) connects nothing, even a sensor that answers at once.
        if (timeoutMs <= 0 || !core->WaitConnected(timeoutMs)) {
            getLogger().LogMessage(INFO, "Could not connect");
            core->Disconnect();
            return nullptr;
        }

        const auto control = core->GetControlModule();
        const bool firstSetUp = !control->IsDescriptorParsed();
        if (!control->InitAfterConnect()) {
            core->Disconnect();
            return nullptr;
        }
        // The working area comes from the descriptor, which is read only at the first connect.
        if (firstSetUp)
            core->GetZFilter()->SetupFromDevice();
        control->InitUserSets(); // a failure is logged there; the sensor stays connected

        // A reconnected sensor keeps its wrapper: calls that hold it and new ones share one mutex.
        if (!wrapper)
            registry.Set(handleOf(core.get()), std::make_shared<SensorWrapper>(core));
        return handleOf(core.get());
    } catch (...) {
        try {
            getLogger().LogMessage(INFO, "Could not allocate memory for the sensor");
            if (connectStarted && core)
                core->Disconnect();
        } catch (...) {
        }
        return nullptr;
    }
}

int32_t readDeviceListAnswer(const char* name, char* buffer, int32_t length, bool& answered)
{
    const std::string text(name);
    DeviceListField field;
    if (text.find("GetCameraSerialList") != std::string::npos)
        field = DeviceListField::SerialNumber;
    else if (text.find("GetIPList") != std::string::npos)
        field = DeviceListField::Ip;
    else if (text.find("GetArticleList") != std::string::npos)
        field = DeviceListField::ArticleNumber;
    else {
        answered = false;
        return SUCCESS;
    }
    answered = true;
    std::string answer;
    for (const std::string& entry : deviceListTexts(field)) {
        if (!answer.empty())
            answer += '\r';
        answer += entry;
    }
    if (static_cast<int64_t>(length) < static_cast<int64_t>(answer.size()) + 1)
        return RETURN_BUFFER_TOO_SMALL;
    std::memcpy(buffer, answer.c_str(), answer.size() + 1);
    return SUCCESS;
}

} // namespace

extern "C" {

ORTIVANE_API SensorHandle_t* Ortivane_Connect(const char* address, int32_t timeoutMs)
{
    try {
        return connectSensor(address, timeoutMs);
    } catch (const std::bad_alloc&) {
        reportBarrierFault(__func__, "out of memory");
    } catch (const std::exception& e) {
        reportBarrierFault(__func__, e.what());
    } catch (...) {
        reportBarrierFault(__func__, "unknown exception");
    }
    return nullptr;
}

ORTIVANE_API int32_t Ortivane_Disconnect(SensorHandle_t* sensor)
{
    return apiGuarded(__func__, [&] {
        return sensorRegistry().WithSensor(sensor, [&](SensorWrapper& wrapper) -> int32_t {
            sensorRegistry().Remove(sensor);
            // A poll waiting for a frame of this sensor ends now and answers as a poll of a handle that
            // is gone; the core is never connected again (a new connect makes a new one).
            wrapper.core->GetOutputQueue()->Close();
            wrapper.core->Disconnect();
            return SUCCESS;
        });
    });
}

ORTIVANE_API int32_t Ortivane_GetSensorStatus(SensorHandle_t* sensor, uint32_t* status)
{
    return apiGuarded(__func__, [&]() -> int32_t {
        if (status == nullptr)
            return ARGUMENT_NULLPTR;
        return sensorRegistry().WithSensor(sensor, [&](SensorWrapper& wrapper) -> int32_t {
            *status = wrapper.core->IsConnected() ? 1u : 0u;
            return SUCCESS;
        });
    });
}

ORTIVANE_API int32_t Ortivane_GetVersion(char* buffer, int32_t length)
{
    if (buffer == nullptr)
        return ARGUMENT_NULLPTR;
    if (length < static_cast<int32_t>(std::strlen(kVersion) + 1))
        return RETURN_BUFFER_TOO_SMALL;
    std::memcpy(buffer, kVersion, std::strlen(kVersion) + 1);
    return SUCCESS;
}

ORTIVANE_API int32_t Ortivane_WriteData(SensorHandle_t* sensor, const char* text)
{
    return apiGuarded(__func__, [&]() -> int32_t {
        if (text == nullptr)
            return ARGUMENT_NULLPTR;
        if (sensor == nullptr)
            return writeSettingsData(globalSettings(), text).code;
        return sensorRegistry().WithSensor(
            sensor, [&](SensorWrapper& wrapper) -> int32_t { return wrapper.core->WriteData(text).code; });
    });
}

ORTIVANE_API int32_t Ortivane_ReadData(SensorHandle_t* sensor, const char* name, char* buffer, int32_t length)
{
    return apiGuarded(__func__, [&]() -> int32_t {
        if (name == nullptr || buffer == nullptr)
            return ARGUMENT_NULLPTR;
        bool answered = false;
        const int32_t listResult = readDeviceListAnswer(name, buffer, length, answered);
        if (answered)
            return listResult;
        if (sensor == nullptr)
            return readSettingsData(globalSettings(), name, buffer, length).code;
        return sensorRegistry().WithSensor(sensor, [&](SensorWrapper& wrapper) -> int32_t {
            return wrapper.core->ReadData(name, buffer, length).code;
        });
    });
}

ORTIVANE_API int32_t Ortivane_GetFrame(SensorHandle_t* sensor, FrameHandle_t** frame, int32_t timeoutMs)
{
    return apiGuarded(__func__, [&]() -> int32_t {
        const auto wrapper = sensorRegistry().Get(sensor);
        if (!wrapper) {
            getLogger().LogMessage(ERROR, "Could not get Frame. Invalid Sensor Handle.");
            return INVALID_HANDLE;
        }
        if (frame == nullptr) {
            getLogger().LogMessage(ERROR, "Could not get Frame. Frame pointer is nullptr.");
            return ARGUMENT_NULLPTR;
        }
        FrameRegistry& frames = FrameRegistry::Instance();
        if (frames.Count() >= FrameRegistry::kUserFrameLimit) {
            getLogger().LogMessage(ERROR,
                                   "Could not get Frame. Maximum number of user frames exceeded. Free old "
                                   "Frames or increase Limit.");
            return INSUFFICIENT_MEMORY;
        }
        std::shared_ptr<GenDCScan> scan = wrapper->core->GetOutputQueue()->Pop(timeoutMs);
        if (!scan && sensorRegistry().Get(sensor) != wrapper) {
            // Disconnected while it waited.
            getLogger().LogMessage(ERROR, "Could not get Frame. Invalid Sensor Handle.");
            return INVALID_HANDLE;
        }
        if (!scan) {
            getLogger().LogMessage(ERROR, "Could not get Frame. Error: %d",
                                   static_cast<int>(DATA_NOT_AVAILABLE));
            return DATA_NOT_AVAILABLE;
        }
        FrameHandle_t* handle = FrameRegistry::HandleOf(scan.get());
        const uint64_t id = scan->GetId();
        wrapper->core->GetLastContainer()->Record(scan->rawContainer);
        frames.Set(handle, std::move(scan));
        *frame = handle;
        getLogger().LogMessage(INFO, "Frame [%" PRIu64 "] returned", id);
        return SUCCESS;
    });
}

ORTIVANE_API int32_t Ortivane_ReleaseFrame(FrameHandle_t* frame)
{
    return apiGuarded(__func__, [&]() -> int32_t {
        if (frame == nullptr) {
            getLogger().LogMessage(ERROR, "Could not release Frame. Frame Handle is nullptr.");
            return ARGUMENT_NULLPTR;
        }
        if (!FrameRegistry::Instance().Remove(frame)) {
            getLogger().LogMessage(ERROR, "Could not release Frame. Invalid Frame Handle.");
            return ARGUMENT_INVALID;
        }
        return SUCCESS;
    });
}

ORTIVANE_API int32_t Ortivane_RegisterFrameCallback(SensorHandle_t* sensor, FrameCallback callback,
                                                    void* user)
{
    return apiGuarded(__func__, [&]() -> int32_t {
        const auto wrapper = sensorRegistry().Get(sensor);
        if (!wrapper) {
            getLogger().LogMessage(ERROR, "Could not register Callback. Invalid Sensor Handle.");
            return INVALID_HANDLE;
        }
        std::lock_guard<std::mutex> lock(wrapper->mutex);
        if (callback == nullptr) {
            getLogger().LogMessage(ERROR,
                                   "Could not register Callback. Callback function pointer is nullptr.");
            return ARGUMENT_NULLPTR;
        }
        wrapper->core->SetFrameReceiver(
            std::make_shared<ScanDataCallbackWrapper>(callback, user, wrapper->core->GetLastContainer()));
        getLogger().LogMessage(INFO, "Frame Callback registered.");
        return SUCCESS;
    });
}

ORTIVANE_API int32_t Ortivane_UnregisterFrameCallback(SensorHandle_t* sensor)
{
    return apiGuarded(__func__, [&]() -> int32_t {
        const auto wrapper = sensorRegistry().Get(sensor);
        if (!wrapper) {
            getLogger().LogMessage(ERROR, "Could not unregister Callback. Invalid Sensor Handle.");
            return INVALID_HANDLE;
        }
        std::lock_guard<std::mutex> lock(wrapper->mutex);
        wrapper->core->SetFrameReceiver(nullptr);
        getLogger().LogMessage(INFO, "Frame Callback unregistered.");
        return SUCCESS;
    });
}

} // extern "C"

int32_t ortivane_internal::FailPendingCommands(SensorHandle_t* sensor) noexcept
{
    return apiGuarded(__func__, [&]() -> int32_t {
        // The wrapper's mutex is what a waiting command holds: only the registry's is taken here, and
        // the wrapper found keeps the core and its parts alive.
        const auto wrapper = sensorRegistry().Get(sensor);
        if (!wrapper)
            return INVALID_HANDLE;
        wrapper->core->GetControlModule()->GetCommandHandler()->FailPendingCommands();
        return SUCCESS;
    });
}

int32_t ortivane_internal::ResumeCommands(SensorHandle_t* sensor) noexcept
{
    return apiGuarded(__func__, [&]() -> int32_t {
        const auto wrapper = sensorRegistry().Get(sensor);
        if (!wrapper)
            return INVALID_HANDLE;
        wrapper->core->GetControlModule()->GetCommandHandler()->ResumeCommands();
        return SUCCESS;
    });
}
