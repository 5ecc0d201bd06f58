/*
 * Carries an outcome by value: a numeric code decides success or failure, and the text only
 * describes it. A default-constructed result is a success with an empty message.
 */
#pragma once
// Result of every fallible SDK operation: a code (0 success, negative SDKErrorCode) and a message.

#include <cstdint>
#include <string>
#include <utility>

// Unscoped with a fixed int32_t base, so an enumerator converts to the plain integer that SDKError
// stores.
enum SDKErrorCode : int32_t {
    SUCCESS = 0,
    INVALID_HANDLE = -1,
    NOT_CONNECTED = -2,
    TIMEOUT = -3,
    UNHANDLED = -4,
    ARGUMENT_NULLPTR = -101,
    ARGUMENT_OUT_OF_RANGE = -102,
    ARGUMENT_INVALID = -103,
    RETURN_BUFFER_TOO_SMALL = -104,
    FEATURE_NOT_FOUND = -105,
    FEATURE_NOT_WRITEABLE = -106,
    FEATURE_NOT_READABLE = -107,
    DEVICE_BUSY = -108,
    FEATURE_NOT_AVAILABLE = -109,
    SOCKET_COMMUNICATION = -201,
    DATA_NOT_AVAILABLE = -202,
    NOT_AUTHORIZED = -203,
    PROTOCOL_ERROR = -204,
    DATA_STREAM_ERROR = -301,
    DATA_CORRUPTION = -302,
    PROCESSING_FAILED = -303,
    INSUFFICIENT_MEMORY = -304,
    FILE_NOT_FOUND = -401,
    FILE_ACCESS_DENIED = -402,
    FILE_WRITE_ERROR = -403,
    FILE_READ_ERROR = -404,
    FILE_FORMAT_INVALID = -405,
};

struct SDKError {
    int32_t code = SUCCESS;
    std::string message;

    SDKError() = default;
    SDKError(int32_t c) : code(c) {} // NOLINT(google-explicit-constructor): codes convert freely
    SDKError(int32_t c, std::string m) : code(c), message(std::move(m)) {}
    // Must be spelled out: the move operations declared below would otherwise cause the implicit
    // copies to be deleted.
    SDKError(const SDKError&) = default;
    SDKError& operator=(const SDKError&) = default;
    // Moving takes the message over and leaves the source's message empty.
    SDKError(SDKError&& other) noexcept : code(other.code), message(std::move(other.message))
    {
        // The standard leaves a moved-from string's content unspecified, hence the explicit clear;
        // the source keeps its code.
        other.message.clear();
    }
    SDKError& operator=(SDKError&& other) noexcept
    {
        code = other.code;
        message = std::move(other.message);
        other.message.clear();
        return *this;
    }

    // Ignores the message; any nonzero code, even a positive one, counts as failure.
    bool ok() const { return code == SUCCESS; }
};
