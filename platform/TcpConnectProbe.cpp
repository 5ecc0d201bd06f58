/*
 * Starts a non-blocking connect to each target, settles at once those that succeed or fail right
 * away, and polls the rest together until they finish or the deadline passes. Each result sits at
 * its target's index, whatever order the connects finish in. A descriptor is closed where its
 * outcome is settled, or after the loop when it is still pending.
 */
#include "platform/TcpConnectProbe.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

using Clock = std::chrono::steady_clock;

ConnectProbeResult ProbeTcpConnects(const std::vector<Ipv4>& targets, uint16_t port,
                                    std::chrono::milliseconds wait)
{
    ConnectProbeResult result;
    // Each attempt starts as TimedOut with error 0, so only connects that finish or fail need to
    // write to it.
    result.attempts.resize(targets.size());
    // The pending connects: poll entries and, beside them, the target each one belongs to.
    std::vector<pollfd> pending;
    std::vector<size_t> pendingTarget;
    pending.reserve(targets.size());
    pendingTarget.reserve(targets.size());

    for (size_t i = 0; i < targets.size(); ++i) {
        ConnectAttempt& attempt = result.attempts[i];
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) {
            attempt.outcome = ConnectAttempt::Outcome::NoSocket;
            attempt.error = errno;
            continue;
        }
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        peer.sin_addr.s_addr = htonl(targets[i]);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
            attempt.outcome = ConnectAttempt::Outcome::Connected;
            ::close(fd);
        } else if (errno == EINPROGRESS || errno == EINTR) {
            // An interrupted non-blocking connect goes on in the background, like one in progress.
            pending.push_back(pollfd{fd, POLLOUT, 0});
            pendingTarget.push_back(i);
        } else {
            attempt.outcome = ConnectAttempt::Outcome::Failed;
            attempt.error = errno;
            ::close(fd);
        }
    }

    // The clock starts after the last connect, so starting many targets does not use up the wait.
    // A wait of zero leaves the loop before the first poll.
    const Clock::time_point deadline = Clock::now() + wait;
    while (!pending.empty()) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            break;
        // Whole milliseconds, rounded up so the last wait does not end just before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        const int ready = ::poll(pending.data(), pending.size(), static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            result.pollError = errno;
            break;
        }
        if (ready == 0)
            break;
        // Unfinished entries move to the front of both vectors together, which keeps descriptor
        // and target paired. With three pending and the middle one finished, entry 2 moves to
        // place 1 and both vectors shrink to two.
        size_t kept = 0;
        for (size_t k = 0; k < pending.size(); ++k) {
            if (pending[k].revents == 0) {
                pending[kept] = pending[k];
                pendingTarget[kept] = pendingTarget[k];
                ++kept;
                continue;
            }
            ConnectAttempt& attempt = result.attempts[pendingTarget[k]];
            // An event only means that the connect has ended; SO_ERROR tells how, with 0 for an
            // established connection.
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(pending[k].fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
            attempt.outcome =
                error == 0 ? ConnectAttempt::Outcome::Connected : ConnectAttempt::Outcome::Failed;
            attempt.error = error;
            ::close(pending[k].fd);
        }
        pending.resize(kept);
        pendingTarget.resize(kept);
    }
    for (const pollfd& entry : pending)
        ::close(entry.fd); // their attempts stay TimedOut
    return result;
}

} // namespace platform
