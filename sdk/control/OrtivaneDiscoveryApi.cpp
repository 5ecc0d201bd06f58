// The exported discovery and network set-up functions: the exception barrier around the work in
// Discovery.cpp, so that nothing thrown ever crosses the C interface.

#include <exception>
#include <new>

#include "sdk/control/Discovery.h"
#include "sdk/control/OrtivaneSDK.h"
#include "sdk/stream/SDKError.h"
#include "sdk/stream/SDKLogger.h"

namespace {

template <typename Work> int32_t guarded(const char* function, Work&& work) noexcept
{
    try {
        return work();
    } catch (const std::bad_alloc&) {
        getLogger().LogMessage(ERROR, "%s: out of memory", function);
        return INSUFFICIENT_MEMORY;
    } catch (const std::exception& e) {
        getLogger().LogMessage(ERROR, "%s: %s", function, e.what());
        return UNHANDLED;
    } catch (...) {
        getLogger().LogMessage(ERROR, "%s: unknown exception", function);
        return UNHANDLED;
    }
}

} // namespace

extern "C" {

ORTIVANE_API int32_t Ortivane_UpdateDeviceList(int32_t* count)
{
    return guarded(__func__, [&] { return updateDeviceList(count); });
}

ORTIVANE_API int32_t Ortivane_GetDeviceInfo(int32_t index, DeviceInfo_t* info)
{
    return guarded(__func__, [&] { return getDeviceInfo(index, info); });
}

ORTIVANE_API int32_t Ortivane_SetupDeviceNetwork(const char* articleNumber, const char* serialNumber,
                                                 const char* ip, const char* mask, const char* gateway,
                                                 const char* userDefinedName)
{
    return guarded(__func__, [&] {
        return setupDeviceNetwork(articleNumber, serialNumber, ip, mask, gateway, userDefinedName);
    });
}

} // extern "C"
