#pragma once
// What a command of the sensor interface returns, and its mapping to a GenTL error.

#include <cstdint>
#include <string>

#include "vezer_izov/runtime/GenTL.h"

namespace GenTLCore::Quorvel {

// Not an SDK code: the code of a command that the device's close ended, or that came once the close had
// begun and so never reached the sensor.
constexpr int32_t kDeviceClosedCode = -100000;

struct CommandResult {
    // The command text as handed to the SDK: a set word with its value ("SetGain=640"), a get word alone.
    std::string command;
    // The SDK's result code: 0, or a negative SDK code.
    int32_t code = 0;
    // Set when the SDK answered (code 0) but the answer text was not a number of the feature's type: one
    // of the texts of the standard conversions ("invalid stoi argument", ...).  The command then failed.
    const char* answer_failure = nullptr;

    bool Succeeded() const noexcept { return code == 0 && answer_failure == nullptr; }
};

// The name of an SDK result code as failure messages carry it ("TIMEOUT"); "UNKNOWN_ERROR" for a code
// the table does not name (0 and -404 included).
const char* SdkCodeName(int32_t code) noexcept;
// The GenTL error of an SDK result code; GC_ERR_SUCCESS for 0, GC_ERR_ERROR for a code without a name.
GC_ERROR SdkCodeToError(int32_t code) noexcept;

// GC_ERR_SUCCESS for a command that succeeded, with nothing recorded.  Otherwise the failure goes through
// the framework's error path (log line and the thread's last error) as "Command <text> failed with code
// <code> (<name>)", or for an answer that did not parse as GC_ERR_IO with "Command <text> failed: <why>",
// or for a command the close ended as GC_ERR_INVALID_HANDLE with "Command <text> failed: the device was
// closed", and its GenTL error is returned.
GC_ERROR CommandResultToError(CommandResult result) noexcept;

} // namespace GenTLCore::Quorvel
