#pragma once
// The SDK functions the producer calls, reached through one table of function pointers.  The table in use
// is the SDK's own functions unless a test installs another one, which lets a test fail a single call,
// log the calls or count the frames the producer holds, while everything else runs against the real SDK.

#include <cstdint>

#include "sdk/control/OrtivaneInternal.h"
#include "sdk/control/OrtivaneSDK.h"

namespace GenTLCore::Quorvel {

struct SdkFunctions {
    int32_t (*UpdateDeviceList)(int32_t* count);
    int32_t (*GetDeviceInfo)(int32_t index, DeviceInfo_t* info);
    SensorHandle_t* (*Connect)(const char* address, int32_t timeout_ms);
    int32_t (*Disconnect)(SensorHandle_t* sensor);
    int32_t (*GetSensorStatus)(SensorHandle_t* sensor, uint32_t* status);
    int32_t (*SetupDeviceNetwork)(const char* article_number, const char* serial_number, const char* ip,
                                  const char* mask, const char* gateway, const char* user_defined_name);
    int32_t (*WriteData)(SensorHandle_t* sensor, const char* text);
    int32_t (*ReadData)(SensorHandle_t* sensor, const char* name, char* buffer, int32_t length);
    int32_t (*RegisterFrameCallback)(SensorHandle_t* sensor, FrameCallback callback, void* user);
    int32_t (*UnregisterFrameCallback)(SensorHandle_t* sensor);
    int32_t (*FrameGetID)(FrameHandle_t* frame, uint64_t* id);
    int32_t (*FrameGetDataSizeBytes)(FrameHandle_t* frame, uint64_t* size);
    int32_t (*FrameGetRawData)(FrameHandle_t* frame, void* buffer, uint32_t buffer_size);
    int32_t (*ReleaseFrame)(FrameHandle_t* frame);
    // Not an exported SDK function: ends the sensor's waiting commands without its lock
    // (ortivane_internal::FailPendingCommands).
    int32_t (*FailPendingCommands)(SensorHandle_t* sensor);
    // Not an exported SDK function either: the sensor's commands run again after that cancel
    // (ortivane_internal::ResumeCommands).
    int32_t (*ResumeCommands)(SensorHandle_t* sensor);
};

// The SDK's own functions.
const SdkFunctions& RealSdkFunctions() noexcept;

// The table in use.
const SdkFunctions& Sdk() noexcept;

// Makes `table` the table in use (null: the SDK's own functions again) and returns the previous one.  The
// table must outlive every call made through it; tests install one before they create producer objects
// and take it back after the last one is gone.
const SdkFunctions* InstallSdkFunctions(const SdkFunctions* table) noexcept;

} // namespace GenTLCore::Quorvel
