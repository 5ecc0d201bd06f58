#pragma once
// A connect-only TCP probe of many IPv4 addresses at once: every connect is started without blocking,
// then all of them are watched together until each has finished or one common deadline has passed.
// Nothing is sent; every socket is closed before the call returns.

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/NetworkAdapters.h"

namespace platform {

struct ConnectAttempt {
    enum class Outcome {
        Connected, // the connection was established
        Failed,    // refused, unreachable or any other failure; `error` holds the errno value
        NoSocket,  // no socket could be made; `error` holds the errno value
        TimedOut,  // still pending at the deadline (or when watching failed)
    };
    Outcome outcome = Outcome::TimedOut;
    int error = 0;
};

struct ConnectProbeResult {
    std::vector<ConnectAttempt> attempts; // one per target, in the targets' order
    int pollError = 0;                    // errno of a failed wait; the pending attempts then time out
};

// Connects to port `port` of each target.  The deadline is `wait` after the last connect was started,
// on the monotonic clock.
ConnectProbeResult ProbeTcpConnects(const std::vector<Ipv4>& targets, uint16_t port,
                                    std::chrono::milliseconds wait);

} // namespace platform
