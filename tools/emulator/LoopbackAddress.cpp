#include "tools/emulator/LoopbackAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace emu {

namespace {

// Whether nothing listens on the control port of the address (a socket left in TIME_WAIT does not count:
// the emulator binds with SO_REUSEADDR too).
bool ControlPortFree(const std::string& address)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(32000);
    const bool parsed = ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1;
    const bool free = !parsed || ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return free;
}

} // namespace

std::string uniqueLoopbackAddress()
{
    static std::atomic<unsigned> counter{0};
    // The process id picks the middle two numbers (test programs run side by side, one process each),
    // the counter the last; an address another process already listens on is passed over.
    const unsigned base = static_cast<unsigned>(getpid()) % (254u * 256u);
    const unsigned x = 1 + base / 256; // 1 .. 254
    const unsigned y = base % 256;
    std::string address;
    for (int attempt = 0; attempt < 254; ++attempt) {
        const unsigned n = counter.fetch_add(1, std::memory_order_relaxed);
        const unsigned z = 1 + n % 254;
        address = "127." + std::to_string(x) + "." + std::to_string(y) + "." + std::to_string(z);
        if (ControlPortFree(address))
            break;
    }
    return address;
}

} // namespace emu
