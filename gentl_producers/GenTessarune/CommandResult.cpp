/*
 * Maps the outcome of a sensor command to a GenTL error, with one constant table supplying both
 * the message name and the error of an SDK code. The name lookup and the error lookup share the
 * same search, so a logged name and its returned error come from the same row.
 * CommandResultToError sorts an outcome into success, closed device, SDK failure or unparsable
 * answer, composes the text and passes on what ReportError returns.
 */
#include "gentl_producers/GenTessarune/CommandResult.h"

#include <new>

#include "vezer_izov/runtime/ErrorHandling.h"

namespace GenTLCore::Quorvel {

namespace {

struct CodeEntry {
    int32_t code;
    const char* name;
    GC_ERROR error;
};

// Codes must stay unique, because the search stops at the first match. Errors may repeat: -101,
// -102 and -103 all give GC_ERR_INVALID_PARAMETER.
constexpr CodeEntry kCodes[] = {
    {-1, "INVALID_HANDLE", GC_ERR_INVALID_HANDLE},
    {-2, "NOT_CONNECTED", GC_ERR_NOT_AVAILABLE},
    {-3, "TIMEOUT", GC_ERR_TIMEOUT},
    {-4, "UNHANDLED", GC_ERR_ABORT},
    {-101, "ARGUMENT_NULLPTR", GC_ERR_INVALID_PARAMETER},
    {-102, "ARGUMENT_OUT_OF_RANGE", GC_ERR_INVALID_PARAMETER},
    {-103, "ARGUMENT_INVALID", GC_ERR_INVALID_PARAMETER},
    {-104, "RETURN_BUFFER_TOO_SMALL", GC_ERR_BUFFER_TOO_SMALL},
    {-105, "FEATURE_NOT_FOUND", GC_ERR_NOT_IMPLEMENTED},
    {-106, "FEATURE_NOT_WRITEABLE", GC_ERR_ACCESS_DENIED},
    {-107, "FEATURE_NOT_READABLE", GC_ERR_ACCESS_DENIED},
    {-108, "DEVICE_BUSY", GC_ERR_BUSY},
    {-109, "FEATURE_NOT_AVAILABLE", GC_ERR_NOT_AVAILABLE},
    {-201, "SOCKET_COMMUNICATION", GC_ERR_IO},
    {-202, "DATA_NOT_AVAILABLE", GC_ERR_NOT_AVAILABLE},
    {-203, "NOT_AUTHORIZED", GC_ERR_ACCESS_DENIED},
    {-204, "PROTOCOL_ERROR", GC_ERR_IO},
    {-301, "DATA_STREAM_ERROR", GC_ERR_IO},
    {-302, "DATA_CORRUPTION", GC_ERR_IO},
    {-303, "PROCESSING_FAILED", GC_ERR_ERROR},
    {-304, "INSUFFICIENT_MEMORY", GC_ERR_ERROR},
    {-401, "FILE_NOT_FOUND", GC_ERR_IO},
    {-402, "FILE_ACCESS_DENIED", GC_ERR_IO},
    {-403, "FILE_WRITE_ERROR", GC_ERR_IO},
    {-405, "FILE_FORMAT_INVALID", GC_ERR_IO},
};

const CodeEntry* Find(int32_t code) noexcept
{
    for (const CodeEntry& entry : kCodes)
        if (entry.code == code)
            return &entry;
    return nullptr;
}

} // namespace

const char* SdkCodeName(int32_t code) noexcept
{
    const CodeEntry* entry = Find(code);
    return entry != nullptr ? entry->name : "UNKNOWN_ERROR";
}

GC_ERROR SdkCodeToError(int32_t code) noexcept
{
    // Zero has no row in the table, so without this test success would come out as GC_ERR_ERROR.
    if (code == 0)
        return GC_ERR_SUCCESS;
    const CodeEntry* entry = Find(code);
    return entry != nullptr ? entry->error : GC_ERR_ERROR;
}

GC_ERROR CommandResultToError(CommandResult result) noexcept
{
    if (result.Succeeded())
        return GC_ERR_SUCCESS;
    // Must come before the table lookup: this code has no row and would be reported as
    // UNKNOWN_ERROR with GC_ERR_ERROR.
    if (result.code == kDeviceClosedCode) {
        // As a port access on a module closed meanwhile answers.
        try {
            return ReportError(GC_ERR_INVALID_HANDLE,
                               "Command " + result.command + " failed: the device was closed");
        } catch (const std::bad_alloc&) {
            return ReportError(GC_ERR_INVALID_HANDLE, "Command failed: the device was closed");
        }
    }
    // Code 0 can get here only with answer_failure set, so the pointer appended below is not null.
    // Code -3 gives GC_ERR_TIMEOUT and "failed with code -3 (TIMEOUT)". The error is chosen ahead
    // of the try block so that the handler can still use it; a bad_alloc leaving this noexcept
    // function would end the process.
    const GC_ERROR error = result.code != 0 ? SdkCodeToError(result.code) : GC_ERR_IO;
    try {
        std::string text = "Command " + result.command;
        if (result.code != 0)
            text +=
                " failed with code " + std::to_string(result.code) + " (" + SdkCodeName(result.code) + ")";
        else
            text += std::string(" failed: ") + result.answer_failure;
        return ReportError(error, text);
    } catch (const std::bad_alloc&) {
        // The error still reaches the caller; only its text could not be composed.
        return ReportError(error, "Command failed");
    }
}

} // namespace GenTLCore::Quorvel
