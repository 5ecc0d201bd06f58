#pragma once
// The sending side of the raw TCP pair that benchmarks measure the sensor path against: it sends one
// container again and again, its first 8 bytes the send time, at `rate` per second (0: back to back),
// with Nagle off as on the emulator's stream socket, so a container's last segment leaves at once.

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/BenchStats.h"
#include "platform/TcpSocket.h"

namespace bench {

constexpr int kSendWaitMs = 30000;

// Sends until `stop` or a failed send, then shuts the connection down.
inline std::thread StartRawSender(TcpSocket& peer, const std::vector<uint8_t>& container, double rate,
                                  const std::atomic<bool>& stop)
{
    peer.SetNoDelay(true);
    return std::thread([&peer, &container, rate, &stop] {
        std::vector<uint8_t> bytes = container;
        auto due = Clock::now();
        while (!stop) {
            if (rate > 0) {
                std::this_thread::sleep_until(due);
                due += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
            }
            const uint64_t stamp = nowNs();
            std::memcpy(bytes.data(), &stamp, 8);
            // However busy the machine: a receiver that reads slowly (a smoke run beside a build) must
            // not end the pair.  The receiving side closes its end when it is done, which ends a send
            // under way at once.
            if (peer.SendAll(bytes.data(), bytes.size(), kSendWaitMs) != static_cast<ssize_t>(bytes.size()))
                break;
        }
        peer.Shutdown();
    });
}

// The receiving side of a raw pair, or a bare client: fills `buffer` with one whole container by plain
// recv calls (the kernel copies every byte out, as for the SDK's receiver).  False when the connection
// ended or failed first.
// `firstBytesNs`, when given, is the time the first bytes were in.
inline bool ReceiveWhole(TcpSocket& socket, std::vector<uint8_t>& buffer, uint64_t* firstBytesNs = nullptr)
{
    size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t r = socket.Receive(buffer.data() + got, buffer.size() - got);
        if (r <= 0)
            return false;
        if (got == 0 && firstBytesNs != nullptr)
            *firstBytesNs = nowNs();
        got += static_cast<size_t>(r);
    }
    return true;
}

} // namespace bench
