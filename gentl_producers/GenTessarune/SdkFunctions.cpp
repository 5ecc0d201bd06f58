/*
 * Keeps one process-wide pointer to the function table the producer calls through, starting at the
 * SDK's own functions; Sdk() reads it and InstallSdkFunctions swaps it atomically.
 */
#include "gentl_producers/GenTessarune/SdkFunctions.h"

#include <atomic>

namespace GenTLCore::Quorvel {

namespace {

// Filled by position, so the order must follow the struct; swapped entries of the same signature,
// such as the last two, would still compile.
constexpr SdkFunctions kRealFunctions = {
    &Ortivane_UpdateDeviceList,
    &Ortivane_GetDeviceInfo,
    &Ortivane_Connect,
    &Ortivane_Disconnect,
    &Ortivane_GetSensorStatus,
    &Ortivane_SetupDeviceNetwork,
    &Ortivane_WriteData,
    &Ortivane_ReadData,
    &Ortivane_RegisterFrameCallback,
    &Ortivane_UnregisterFrameCallback,
    &Ortivane_FrameGetID,
    &Ortivane_FrameGetDataSizeBytes,
    &Ortivane_FrameGetRawData,
    &Ortivane_ReleaseFrame,
    &ortivane_internal::FailPendingCommands,
    &ortivane_internal::ResumeCommands,
};

std::atomic<const SdkFunctions*> g_in_use{&kRealFunctions};

} // namespace

const SdkFunctions& RealSdkFunctions() noexcept
{
    return kRealFunctions;
}

const SdkFunctions& Sdk() noexcept
{
    return *g_in_use.load(std::memory_order_acquire);
}

const SdkFunctions* InstallSdkFunctions(const SdkFunctions* table) noexcept
{
    return g_in_use.exchange(table != nullptr ? table : &kRealFunctions, std::memory_order_acq_rel);
}

} // namespace GenTLCore::Quorvel
