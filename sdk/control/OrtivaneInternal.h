#pragma once
// SDK functions that only the GenTL producer in the same library calls.  They are not exported and not
// part of the SDK's public interface; the producer reaches them through its table of SDK functions, as
// it reaches the exported ones.

#include <cstdint>

#include "sdk/control/OrtivaneSDK.h"

namespace ortivane_internal {

// Ends at once every command of the sensor that is waiting for the sensor's reply (or for a reply it
// still owes an earlier command): each fails with ORTIVANE_SOCKET_COMMUNICATION.  Takes no lock that a
// waiting command holds (the sensor's own lock above all), so it returns at once even while a command
// waits for a sensor that stopped answering.  The cancel holds: every command of the sensor begun
// afterwards fails the same way at once, unsent, until ResumeCommands or the sensor's next connection.
// 0, or ORTIVANE_INVALID_HANDLE for a handle that is not connected.
int32_t FailPendingCommands(SensorHandle_t* sensor) noexcept;
// Ends a cancel of FailPendingCommands: the sensor's commands run as usual again.  0, or
// ORTIVANE_INVALID_HANDLE for a handle that is not connected.
int32_t ResumeCommands(SensorHandle_t* sensor) noexcept;

} // namespace ortivane_internal
