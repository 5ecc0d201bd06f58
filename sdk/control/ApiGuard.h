#pragma once
// The exception barrier of the exported SDK functions: nothing thrown ever crosses the C interface.
// Memory exhaustion becomes INSUFFICIENT_MEMORY, anything else UNHANDLED, each with an ERROR line and
// counted as a fault only a last guard caught (a step answers what it can meet with a code of its own).

#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>

#include "platform/GuardedFaults.h"
#include "sdk/control/OrtivaneSDK.h"
#include "sdk/stream/SDKError.h"
#include "sdk/stream/SDKLogger.h"

// The exported functions hand the SDK's own codes out unchanged, so each public code must be the
// internal one of the same name.
#define ORT_EXPORTED_AS_PUBLIC(name) static_assert(ORTIVANE_##name == name, "ORTIVANE_" #name " differs")
ORT_EXPORTED_AS_PUBLIC(SUCCESS);
ORT_EXPORTED_AS_PUBLIC(INVALID_HANDLE);
ORT_EXPORTED_AS_PUBLIC(NOT_CONNECTED);
ORT_EXPORTED_AS_PUBLIC(TIMEOUT);
ORT_EXPORTED_AS_PUBLIC(UNHANDLED);
ORT_EXPORTED_AS_PUBLIC(ARGUMENT_NULLPTR);
ORT_EXPORTED_AS_PUBLIC(ARGUMENT_OUT_OF_RANGE);
ORT_EXPORTED_AS_PUBLIC(ARGUMENT_INVALID);
ORT_EXPORTED_AS_PUBLIC(RETURN_BUFFER_TOO_SMALL);
ORT_EXPORTED_AS_PUBLIC(FEATURE_NOT_FOUND);
ORT_EXPORTED_AS_PUBLIC(FEATURE_NOT_WRITEABLE);
ORT_EXPORTED_AS_PUBLIC(FEATURE_NOT_READABLE);
ORT_EXPORTED_AS_PUBLIC(DEVICE_BUSY);
ORT_EXPORTED_AS_PUBLIC(FEATURE_NOT_AVAILABLE);
ORT_EXPORTED_AS_PUBLIC(SOCKET_COMMUNICATION);
ORT_EXPORTED_AS_PUBLIC(DATA_NOT_AVAILABLE);
ORT_EXPORTED_AS_PUBLIC(NOT_AUTHORIZED);
ORT_EXPORTED_AS_PUBLIC(PROTOCOL_ERROR);
ORT_EXPORTED_AS_PUBLIC(DATA_STREAM_ERROR);
ORT_EXPORTED_AS_PUBLIC(DATA_CORRUPTION);
ORT_EXPORTED_AS_PUBLIC(PROCESSING_FAILED);
ORT_EXPORTED_AS_PUBLIC(INSUFFICIENT_MEMORY);
ORT_EXPORTED_AS_PUBLIC(FILE_NOT_FOUND);
ORT_EXPORTED_AS_PUBLIC(FILE_ACCESS_DENIED);
ORT_EXPORTED_AS_PUBLIC(FILE_WRITE_ERROR);
ORT_EXPORTED_AS_PUBLIC(FILE_READ_ERROR);
ORT_EXPORTED_AS_PUBLIC(FILE_FORMAT_INVALID);
#undef ORT_EXPORTED_AS_PUBLIC

// A fault that reached the barrier (`what` caught in `function`): an ERROR line, and counted with the
// faults the library's other last guards caught (platform/GuardedFaults.h), which hands it on to the log
// of the GenTL side when the library has one.
inline void reportBarrierFault(const char* function, const char* what) noexcept
{
    char text[256];
    std::snprintf(text, sizeof text, "%s: %s", function, what);
    try {
        getLogger().LogMessage(ERROR, "%s", text);
    } catch (...) {
    }
    platform::ReportGuardedFault(platform::GuardedFault::kEscapedCall, text);
}

template <typename Work> int32_t apiGuarded(const char* function, Work&& work) noexcept
{
    try {
        return work();
    } catch (const std::bad_alloc&) {
        reportBarrierFault(function, "out of memory");
        return INSUFFICIENT_MEMORY;
    } catch (const std::exception& e) {
        reportBarrierFault(function, e.what());
        return UNHANDLED;
    } catch (...) {
        reportBarrierFault(function, "unknown exception");
        return UNHANDLED;
    }
}
