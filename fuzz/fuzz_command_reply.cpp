// Arbitrary reply payloads through the reply parser and the command channel's reply handler, both with
// no command pending and with one pending whose key the payload may or may not name.
#include <cstdint>
#include <cstring>
#include <string>

#include "sdk/control/CommandResponse.h"
#include "sdk/control/KvorCommandHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    const auto length = static_cast<uint32_t>(size);

    CommandResponse response;
    if (parseCommandResponse(data, length, response)) {
        // Every text of an accepted reply is a whole string that can be read to its end.
        volatile size_t total =
            response.command.size() + response.current.size() + response.min.size() + response.max.size();
        (void)total;
    }

    KvorCommandHandler handler;
    handler.HandleCommandResponse(data, length); // nothing pending

    // The reply arrives while "SetGain" is pending: it completes it or leaves it to its (zero) time-out.
    handler.SetSendCallback([&](const uint8_t*, uint32_t) -> int32_t {
        handler.HandleCommandResponse(data, length);
        return 0;
    });
    // (ReadCommand would wait its fixed 10 s for a reply that does not match.)
    handler.WriteCommand("SetGain=1\r", "SetGain", 0);
    if (handler.PendingCount() != 0)
        __builtin_trap();
    return 0;
}
