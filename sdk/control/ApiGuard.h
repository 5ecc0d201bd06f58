#pragma once
// The exception barrier of the exported SDK functions: nothing thrown ever crosses the C interface.
// Memory exhaustion becomes INSUFFICIENT_MEMORY, anything else UNHANDLED, each with an ERROR line.

#include <cstdint>
#include <exception>
#include <new>

#include "sdk/stream/SDKError.h"
#include "sdk/stream/SDKLogger.h"

template <typename Work> int32_t apiGuarded(const char* function, Work&& work) noexcept
{
    try {
        return work();
    } catch (const std::bad_alloc&) {
        try {
            getLogger().LogMessage(ERROR, "%s: out of memory", function);
        } catch (...) {
        }
        return INSUFFICIENT_MEMORY;
    } catch (const std::exception& e) {
        try {
            getLogger().LogMessage(ERROR, "%s: %s", function, e.what());
        } catch (...) {
        }
        return UNHANDLED;
    } catch (...) {
        try {
            getLogger().LogMessage(ERROR, "%s: unknown exception", function);
        } catch (...) {
        }
        return UNHANDLED;
    }
}
