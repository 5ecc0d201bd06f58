#include "tools/emulator/LoopbackAddress.h"

#include <atomic>
#include <unistd.h>

namespace emu {

std::string uniqueLoopbackAddress()
{
    static std::atomic<unsigned> counter{0};
    const unsigned n = counter.fetch_add(1, std::memory_order_relaxed);
    const unsigned base = static_cast<unsigned>(getpid()) % 16000u;
    const unsigned x = 1 + base / 250; // 1 .. 64
    const unsigned y = base % 250;
    const unsigned z = 1 + n % 254;
    return "127." + std::to_string(x) + "." + std::to_string(y) + "." + std::to_string(z);
}

} // namespace emu
