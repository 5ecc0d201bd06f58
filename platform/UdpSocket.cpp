/*
 * Wraps a non-blocking IPv4 UDP socket, with addresses and ports taken and given in host byte
 * order. A socket must be opened first: until then the option setters, bind and sendTo answer
 * false and receiveFrom reports EBADF. pollReadable waits on several sockets at once and marks
 * those that receiveFrom should read next. Errors are reported as positive errno values.
 */
#include "platform/UdpSocket.h"

#include <cerrno>
#include <ctime>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

sockaddr_in makeAddress(Ipv4 address, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return sa;
}

int64_t monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = other.fd_;
        // Both objects would otherwise hold the same descriptor.
        other.fd_ = -1;
    }
    return *this;
}

bool UdpSocket::open()
{
    // Options and binding go with the old socket, so they must be set again after each open.
    close();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    return fd_ >= 0;
}

bool UdpSocket::setBroadcast(bool on)
{
    const int32_t value = on ? 1 : 0;
    return fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) == 0;
}

bool UdpSocket::setReuseAddress(bool on)
{
    const int32_t value = on ? 1 : 0;
    return fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) == 0;
}

bool UdpSocket::bind(Ipv4 address, uint16_t port)
{
    const sockaddr_in sa = makeAddress(address, port);
    return fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

void UdpSocket::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

uint16_t UdpSocket::localPort() const
{
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length) != 0)
        return 0;
    // After a bind to port 0 this is the port the system chose.
    return ntohs(sa.sin_port);
}

bool UdpSocket::sendTo(const void* data, size_t size, Ipv4 address, uint16_t port)
{
    if (fd_ < 0)
        return false;
    const sockaddr_in sa = makeAddress(address, port);
    for (;;) {
        const ssize_t sent =
            ::sendto(fd_, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        if (sent >= 0)
            return static_cast<size_t>(sent) == size;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The send queue is full for a moment; wait for room rather than drop the datagram.
            pollfd p{fd_, POLLOUT, 0};
            // One wait lasts at most 1000 ms; a time-out or a failed poll ends in false.
            if (::poll(&p, 1, 1000) > 0)
                continue;
        }
        return false;
    }
}

UdpSocket::Received UdpSocket::receiveFrom(void* buffer, size_t capacity)
{
    Received result;
    if (fd_ < 0) {
        result.error = EBADF;
        return result;
    }
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t got;
    do {
        // MSG_TRUNC makes the call return the datagram's real size, so a cut one is recognised.
        got = ::recvfrom(fd_, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLength);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        result.error = errno;
        // WouldBlock is the ordinary answer of an empty queue, though error holds its errno as
        // well.
        result.status = (errno == EAGAIN || errno == EWOULDBLOCK) ? Receive::WouldBlock : Receive::Failed;
        return result;
    }
    result.wireSize = static_cast<size_t>(got);
    // wireSize is the size as sent and size is what the buffer holds: 1500 bytes read into a
    // capacity of 1000 give wireSize 1500, size 1000 and Truncated.
    result.size = result.wireSize < capacity ? result.wireSize : capacity;
    result.status = result.wireSize > capacity ? Receive::Truncated : Receive::Datagram;
    result.from = ntohl(from.sin_addr.s_addr);
    result.fromPort = ntohs(from.sin_port);
    return result;
}

int pollReadable(std::span<const UdpSocket* const> sockets, std::span<bool> readable, int timeoutMs,
                 int& error)
{
    error = 0;
    std::vector<pollfd> fds;
    // Null and closed sockets get no poll entry, so owner leads each entry back to its index: with
    // sockets 0 and 2 open, entry 1 belongs to index 2.
    std::vector<size_t> owner;
    fds.reserve(sockets.size());
    for (size_t i = 0; i < sockets.size(); ++i) {
        if (i < readable.size())
            readable[i] = false;
        if (sockets[i] != nullptr && sockets[i]->isOpen()) {
            fds.push_back(pollfd{sockets[i]->fd(), POLLIN, 0});
            owner.push_back(i);
        }
    }
    // A fixed deadline keeps an interrupted wait from starting its full time again; a negative
    // timeout counts as 0.
    const int64_t deadline = monotonicMs() + (timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        const int64_t left = deadline - monotonicMs();
        // Even with no time left this polls once, so data already queued is still found. With no
        // open socket the list is empty, and the call sleeps until the deadline and returns 0.
        const int result = ::poll(fds.data(), fds.size(), left > 0 ? static_cast<int>(left) : 0);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return -1;
        }
        if (result == 0)
            return 0;
        int count = 0;
        for (size_t k = 0; k < fds.size(); ++k) {
            // An error or hang-up condition also counts: the receive then reports what happened.
            if (fds[k].revents != 0) {
                if (owner[k] < readable.size())
                    readable[owner[k]] = true;
                // Sockets whose index lies beyond readable are counted too, so the count can
                // exceed the marks.
                ++count;
            }
        }
        return count;
    }
}

} // namespace platform
