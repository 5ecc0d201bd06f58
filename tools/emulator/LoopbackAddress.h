#pragma once
// Distinct loopback addresses for emulated sensors, so that tests running in parallel processes (and
// successive tests in one process) never share an address and never meet each other's TIME_WAIT
// connections on the fixed ports.

#include <string>

namespace emu {

// 127.X.Y.Z with X.Y chosen from the process id and Z counting up per call (1 to 254, then wrapping).
// Never 127.0.0.x, which people and other programs use by hand.
std::string uniqueLoopbackAddress();

} // namespace emu
