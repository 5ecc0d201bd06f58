#ifndef ORTIVANE_SDK_H
#define ORTIVANE_SDK_H
/*
 * The Ortivane SDK's C interface.
 *
 * Every function returns 0 on success or a negative result code (see the list below), except
 * Ortivane_Connect, which returns a sensor handle or NULL. Texts are zero-terminated 8-bit strings.
 * Usable from C11 and from C++.
 */

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define ORTIVANE_API __attribute__((visibility("default")))
#else
#define ORTIVANE_API
#endif

#ifdef __cplusplus
#define ORTIVANE_STATIC_ASSERT(condition, message) static_assert(condition, message)
extern "C" {
#else
#define ORTIVANE_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/* Result codes. */
#define ORTIVANE_SUCCESS 0
#define ORTIVANE_INVALID_HANDLE (-1)
#define ORTIVANE_NOT_CONNECTED (-2)
#define ORTIVANE_TIMEOUT (-3)
#define ORTIVANE_UNHANDLED (-4)
#define ORTIVANE_ARGUMENT_NULLPTR (-101)
#define ORTIVANE_ARGUMENT_OUT_OF_RANGE (-102)
#define ORTIVANE_ARGUMENT_INVALID (-103)
#define ORTIVANE_RETURN_BUFFER_TOO_SMALL (-104)
#define ORTIVANE_FEATURE_NOT_FOUND (-105)
#define ORTIVANE_FEATURE_NOT_WRITEABLE (-106)
#define ORTIVANE_FEATURE_NOT_READABLE (-107)
#define ORTIVANE_DEVICE_BUSY (-108)
#define ORTIVANE_FEATURE_NOT_AVAILABLE (-109)
#define ORTIVANE_SOCKET_COMMUNICATION (-201)
#define ORTIVANE_DATA_NOT_AVAILABLE (-202)
#define ORTIVANE_NOT_AUTHORIZED (-203)
#define ORTIVANE_PROTOCOL_ERROR (-204)
#define ORTIVANE_DATA_STREAM_ERROR (-301)
#define ORTIVANE_DATA_CORRUPTION (-302)
#define ORTIVANE_PROCESSING_FAILED (-303)
#define ORTIVANE_INSUFFICIENT_MEMORY (-304)
#define ORTIVANE_FILE_NOT_FOUND (-401)
#define ORTIVANE_FILE_ACCESS_DENIED (-402)
#define ORTIVANE_FILE_WRITE_ERROR (-403)
#define ORTIVANE_FILE_READ_ERROR (-404)
#define ORTIVANE_FILE_FORMAT_INVALID (-405)

/* Opaque handles: callers hold and pass pointers to them and never look inside. */
typedef struct SensorHandle_t SensorHandle_t;
typedef struct FrameHandle_t FrameHandle_t;

/* ---------------------------------------------------------------------------------------------
 * Discovery and network set-up
 * ------------------------------------------------------------------------------------------- */

/*
 * One discovered device. Set `size` to the size of your record (at least
 * ORTIVANE_DEVICE_INFO_MIN_SIZE) before Ortivane_GetDeviceInfo; the SDK writes back the number of
 * bytes it filled. Every text ends with a zero byte inside its field.
 */
typedef struct DeviceInfo_t {
    uint32_t size;
    char serialNumber[64];
    char articleNumber[64];
    char mac[64];
    char ip[64];
    char mask[64];
    char gateway[64];
    char deviceType[64];
    char state[64];
    char firmwareVersion[64];
    char hardwareVersion[64];
    char userDefinedName[128];
    char oruappConnectedTo[64]; /* the host using the device; empty or "none" when it is free */
    uint8_t authentication;     /* 1 when the device asks for credentials, else 0 */
    uint8_t padding[3];
} DeviceInfo_t;

#define ORTIVANE_DEVICE_INFO_SIZE 840u
#define ORTIVANE_DEVICE_INFO_MIN_SIZE 837u /* the end of `authentication` */

ORTIVANE_STATIC_ASSERT(sizeof(DeviceInfo_t) == 840, "DeviceInfo_t is 840 bytes");
ORTIVANE_STATIC_ASSERT(offsetof(DeviceInfo_t, size) == 0, "DeviceInfo_t.size");
ORTIVANE_STATIC_ASSERT(offsetof(DeviceInfo_t, serialNumber) == 4, "DeviceInfo_t.serialNumber");
ORTIVANE_STATIC_ASSERT(offsetof(DeviceInfo_t, articleNumber) == 68, "DeviceInfo_t.articleNumber");
ORTIVANE_STATIC_ASSERT(offsetof(DeviceInfo_t, mac) == 132, "DeviceInfo_t.mac");
ORTIVANE_STATIC_ASSERT(offsetof(DeviceInfo_t, ip) == 196, "DeviceInfo_t.ip");
ORTIVANE_STATIC_ASSERT(offsetof(DeviceInfo_t, mask) == 260, "DeviceInfo_t.mask");
ORTIVANE_STATIC_ASSERT(offsetof(DeviceInfo_t, gateway) == 324, "DeviceInfo_t.gateway");
ORTIVANE_STATIC_ASSERT(offsetof(DeviceInfo_t, deviceType) == 388, "DeviceInfo_t.deviceType");
ORTIVANE_STATIC_ASSERT(offsetof(DeviceInfo_t, state) == 452, "DeviceInfo_t.state");
ORTIVANE_STATIC_ASSERT(offsetof(DeviceInfo_t, firmwareVersion) == 516, "DeviceInfo_t.firmwareVersion");
ORTIVANE_STATIC_ASSERT(offsetof(DeviceInfo_t, hardwareVersion) == 580, "DeviceInfo_t.hardwareVersion");
ORTIVANE_STATIC_ASSERT(offsetof(DeviceInfo_t, userDefinedName) == 644, "DeviceInfo_t.userDefinedName");
ORTIVANE_STATIC_ASSERT(offsetof(DeviceInfo_t, oruappConnectedTo) == 772, "DeviceInfo_t.oruappConnectedTo");
ORTIVANE_STATIC_ASSERT(offsetof(DeviceInfo_t, authentication) == 836, "DeviceInfo_t.authentication");
ORTIVANE_STATIC_ASSERT(offsetof(DeviceInfo_t, padding) == 837, "DeviceInfo_t.padding");

/*
 * Broadcasts a device-details request on every local IPv4 network, collects the answers for one
 * to two seconds and rebuilds the device list. 0 with *count set to the number of devices listed;
 * -101 count NULL; -201 the broadcast or the collection failed (the list is then empty).
 */
ORTIVANE_API int32_t Ortivane_UpdateDeviceList(int32_t* count);

/*
 * Copies entry `index` of the device list into *info (min(info->size, 840) bytes) and sets
 * info->size to the number of bytes copied. 0; -101 info NULL; -103 index out of range or
 * info->size below 837.
 */
ORTIVANE_API int32_t Ortivane_GetDeviceInfo(int32_t index, DeviceInfo_t* info);

/*
 * Asks the device with this article and serial number, by broadcast, to take a new persistent
 * IPv4 address, subnet mask, gateway and user-defined name. The request carries the network
 * set-up credentials from the SDK's configuration. 0 accepted; -4 the device reported an error;
 * -108 busy; -102 invalid user name or network configuration; -203 not authorised; -201 no
 * answer or a socket failure; -101 an argument is NULL.
 */
ORTIVANE_API int32_t Ortivane_SetupDeviceNetwork(const char* articleNumber, const char* serialNumber, const char* ip,
                                                 const char* mask, const char* gateway,
                                                 const char* userDefinedName);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ORTIVANE_SDK_H */
