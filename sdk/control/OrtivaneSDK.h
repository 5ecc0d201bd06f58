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
ORTIVANE_API int32_t Ortivane_SetupDeviceNetwork(const char* articleNumber, const char* serialNumber,
                                                 const char* ip, const char* mask, const char* gateway,
                                                 const char* userDefinedName);

/* ---------------------------------------------------------------------------------------------
 * Connection, status, version and text access
 * ------------------------------------------------------------------------------------------- */

/*
 * Connects to the sensor at `address` (an IPv4 address text) and returns its handle, or NULL on any
 * failure. `timeoutMs` bounds the wait for the two connections only; fetching the sensor's descriptor,
 * switching it to GenDC streaming and loading its default user set follow with waits of their own.
 * A second call with the same address text while the sensor is connected returns the same handle:
 * handles are shared, and Ortivane_Disconnect through any holder closes the sensor for all of them.
 */
ORTIVANE_API SensorHandle_t* Ortivane_Connect(const char* address, int32_t timeoutMs);

/* Closes both connections and invalidates the handle. 0; -1 handle not registered. */
ORTIVANE_API int32_t Ortivane_Disconnect(SensorHandle_t* sensor);

/* *status: bit 0 set while the control and the stream connection are both up. 0; -1; -101. */
ORTIVANE_API int32_t Ortivane_GetSensorStatus(SensorHandle_t* sensor, uint32_t* status);

/* The SDK version text ("1.0.0") into buffer. 0; -101 buffer NULL; -104 length below 6. */
ORTIVANE_API int32_t Ortivane_GetVersion(char* buffer, int32_t length);

/*
 * Writes a setting or sends a command, as text: "Name=value", "SetName=value" or a bare command.
 * The SDK's own settings (filters, queues, user sets, ...) are handled inside the SDK; anything else
 * goes to the sensor. 0 or a negative code; a NULL sensor reaches no sensor (-105).
 */
ORTIVANE_API int32_t Ortivane_WriteData(SensorHandle_t* sensor, const char* text);

/*
 * Reads a setting's value as text into buffer (`length` bytes, terminating zero included); a name
 * ending in "min"/"max" reads that limit. Names containing "GetCameraSerialList", "GetIPList" or
 * "GetArticleList" answer from the last discovery, one entry per line (carriage return between).
 */
ORTIVANE_API int32_t Ortivane_ReadData(SensorHandle_t* sensor, const char* name, char* buffer,
                                       int32_t length);

/* ---------------------------------------------------------------------------------------------
 * Frames: polling and callbacks
 * ------------------------------------------------------------------------------------------- */

/* Callers may hold at most this many frames at once, over all sensors; release them promptly. */
#define ORTIVANE_USER_FRAME_LIMIT 10

/*
 * Called on the sensor's stream thread for every frame while registered; the frame is the caller's
 * until it is given back with Ortivane_ReleaseFrame (which may be called inside the callback). A
 * callback must not register or unregister a callback of its own sensor.
 */
typedef void (*FrameCallback)(FrameHandle_t* frame, void* user);

/*
 * The oldest frame waiting, within timeoutMs (0 or less: no wait). 0 and *frame set; -1 handle not
 * registered; -101 frame NULL; -304 ORTIVANE_USER_FRAME_LIMIT frames held; -202 none in time.
 */
ORTIVANE_API int32_t Ortivane_GetFrame(SensorHandle_t* sensor, FrameHandle_t** frame, int32_t timeoutMs);

/* Gives a frame back. 0; -101 NULL; -103 not a frame held by the caller (or already released). */
ORTIVANE_API int32_t Ortivane_ReleaseFrame(FrameHandle_t* frame);

/* Delivers every following frame to `callback` instead of the polling queue, replacing an earlier
   callback. 0; -1; -101 callback NULL. */
ORTIVANE_API int32_t Ortivane_RegisterFrameCallback(SensorHandle_t* sensor, FrameCallback callback,
                                                    void* user);

/* Back to polling; once it returns, the old callback is never called again. 0; -1. */
ORTIVANE_API int32_t Ortivane_UnregisterFrameCallback(SensorHandle_t* sensor);

/* ---------------------------------------------------------------------------------------------
 * Frame accessors. Each returns 0, or -101 (NULL argument), -103 (frame not held), -102 (index out
 * of range), -104 (buffer too small, nothing copied), -202 (item not in the frame).
 * ------------------------------------------------------------------------------------------- */

/* Pixel formats of the sensor's components. */
#define ORTIVANE_PIXEL_FORMAT_MONO12 0x01100005
#define ORTIVANE_PIXEL_FORMAT_COORD3D_ABC32F 0x026000C0
#define ORTIVANE_PIXEL_FORMAT_CONFIDENCE16 0x011000C7

/*
 * Description of one component of a frame. Set `size` to the size of your record (at least
 * ORTIVANE_COMPONENT_INFO_SIZE); the SDK fills exactly 136 bytes and sets `size` to 136.
 */
typedef struct ComponentInfo_t {
    uint32_t size;
    uint32_t componentIndex; /* position in the frame, from 0 */
    uint64_t dataSize;       /* bytes of the component's first part */
    uint64_t timestamp;
    uint64_t typeId;      /* 0x8001: chunk (metadata) component */
    uint32_t pixelFormat; /* PFNC code */
    uint32_t sizeX;       /* 2-D first part: width; 1-D: its size; otherwise 0 */
    uint32_t sizeY;       /* 2-D first part: height; 1-D: 1; otherwise 0 */
    uint32_t bitsPerPixel;
    uint32_t regionOffsetX;
    uint32_t regionOffsetY;
    uint32_t partCount;
    uint16_t paddingX;
    uint16_t paddingY;
    uint16_t groupId;
    uint16_t sourceId;
    uint16_t regionId;
    uint8_t isChunk;
    uint8_t isValid;
    char pixelFormatName[64];
} ComponentInfo_t;

#define ORTIVANE_COMPONENT_INFO_SIZE 136u

ORTIVANE_STATIC_ASSERT(sizeof(ComponentInfo_t) == 136, "ComponentInfo_t is 136 bytes");
ORTIVANE_STATIC_ASSERT(offsetof(ComponentInfo_t, dataSize) == 8, "ComponentInfo_t.dataSize");
ORTIVANE_STATIC_ASSERT(offsetof(ComponentInfo_t, pixelFormat) == 32, "ComponentInfo_t.pixelFormat");
ORTIVANE_STATIC_ASSERT(offsetof(ComponentInfo_t, partCount) == 56, "ComponentInfo_t.partCount");
ORTIVANE_STATIC_ASSERT(offsetof(ComponentInfo_t, paddingX) == 60, "ComponentInfo_t.paddingX");
ORTIVANE_STATIC_ASSERT(offsetof(ComponentInfo_t, regionId) == 68, "ComponentInfo_t.regionId");
ORTIVANE_STATIC_ASSERT(offsetof(ComponentInfo_t, isChunk) == 70, "ComponentInfo_t.isChunk");
ORTIVANE_STATIC_ASSERT(offsetof(ComponentInfo_t, isValid) == 71, "ComponentInfo_t.isValid");
ORTIVANE_STATIC_ASSERT(offsetof(ComponentInfo_t, pixelFormatName) == 72, "ComponentInfo_t.pixelFormatName");

ORTIVANE_API int32_t Ortivane_FrameGetID(FrameHandle_t* frame, uint64_t* id);
ORTIVANE_API int32_t Ortivane_FrameGetDataSizeBytes(FrameHandle_t* frame, uint64_t* size);
/* The whole GenDC container of the frame. */
ORTIVANE_API int32_t Ortivane_FrameGetRawData(FrameHandle_t* frame, void* buffer, uint32_t bufferSize);
ORTIVANE_API int32_t Ortivane_FrameGetNrComponents(FrameHandle_t* frame, int32_t* count);
/* Indices are compared as unsigned numbers: a negative index is out of range. */
ORTIVANE_API int32_t Ortivane_FrameGetComponentInfoByIndex(FrameHandle_t* frame, int32_t index,
                                                           ComponentInfo_t* info);
/* The first component whose pixel format is `pixelFormat`. */
ORTIVANE_API int32_t Ortivane_FrameGetComponentInfo(FrameHandle_t* frame, int32_t pixelFormat,
                                                    ComponentInfo_t* info);
/* The data of the component's first part. */
ORTIVANE_API int32_t Ortivane_FrameGetComponentDataByIndex(FrameHandle_t* frame, int32_t index, void* buffer,
                                                           uint32_t bufferSize);
ORTIVANE_API int32_t Ortivane_FrameGetComponentData(FrameHandle_t* frame, int32_t pixelFormat, void* buffer,
                                                    uint32_t bufferSize);
/* Mono12 intensity, 16 bits per pixel. */
ORTIVANE_API int32_t Ortivane_FrameGetIntensity(FrameHandle_t* frame, void* buffer, uint32_t bufferSize);
/* Coord3D_ABC32f point cloud, three floats per point; a point at (0, 0, 0) is invalid. */
ORTIVANE_API int32_t Ortivane_FrameGetRange(FrameHandle_t* frame, void* buffer, uint32_t bufferSize);
/* Chunks of the frame's chunk component (0 when it has none). */
ORTIVANE_API int32_t Ortivane_FrameGetNrChunks(FrameHandle_t* frame, int32_t* count);
ORTIVANE_API int32_t Ortivane_FrameGetChunkInfoByIndex(FrameHandle_t* frame, int32_t index, uint32_t* chunkId,
                                                       uint32_t* chunkSize);
/* Position and length of the first chunk with this id. */
ORTIVANE_API int32_t Ortivane_FrameGetChunkInfo(FrameHandle_t* frame, uint32_t chunkId, int32_t* chunkIndex,
                                                uint32_t* chunkSize);
ORTIVANE_API int32_t Ortivane_FrameGetChunkDataByIndex(FrameHandle_t* frame, int32_t index, void* buffer,
                                                       uint32_t bufferSize);
ORTIVANE_API int32_t Ortivane_FrameGetChunkData(FrameHandle_t* frame, uint32_t chunkId, void* buffer,
                                                uint32_t bufferSize);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ORTIVANE_SDK_H */
