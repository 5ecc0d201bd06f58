// The exported discovery and network set-up functions: the exception barrier around the work in
// Discovery.cpp, so that nothing thrown ever crosses the C interface.

#include "sdk/control/ApiGuard.h"
#include "sdk/control/Discovery.h"
#include "sdk/control/OrtivaneSDK.h"

extern "C" {

ORTIVANE_API int32_t Ortivane_UpdateDeviceList(int32_t* count)
{
    return apiGuarded(__func__, [&] { return updateDeviceList(count); });
}

ORTIVANE_API int32_t Ortivane_GetDeviceInfo(int32_t index, DeviceInfo_t* info)
{
    return apiGuarded(__func__, [&] { return getDeviceInfo(index, info); });
}

ORTIVANE_API int32_t Ortivane_SetupDeviceNetwork(const char* articleNumber, const char* serialNumber,
                                                 const char* ip, const char* mask, const char* gateway,
                                                 const char* userDefinedName)
{
    return apiGuarded(__func__, [&] {
        return setupDeviceNetwork(articleNumber, serialNumber, ip, mask, gateway, userDefinedName);
    });
}

} // extern "C"
