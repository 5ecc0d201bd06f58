#pragma once
// A non-blocking IPv4 UDP socket and a poll over several of them.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/NetworkAdapters.h"

namespace platform {

class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket() { close(); }
    UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Opens a datagram socket (IPv4, UDP), non-blocking and closed on exec.
    bool open();
    bool setBroadcast(bool on);
    bool setReuseAddress(bool on);
    // Binds to `address` and `port` (0: the system chooses the port).
    bool bind(Ipv4 address, uint16_t port);
    void close();

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The bound port, 0 when unknown.
    uint16_t localPort() const;

    // Sends one datagram; true when the whole datagram was accepted by the system.
    bool sendTo(const void* data, size_t size, Ipv4 address, uint16_t port);

    enum class Receive { Datagram, Truncated, WouldBlock, Failed };
    struct Received {
        Receive status = Receive::Failed;
        size_t size = 0;     // bytes stored in the buffer
        size_t wireSize = 0; // the datagram's own size (larger than `size` when truncated)
        Ipv4 from = 0;
        uint16_t fromPort = 0;
        int error = 0; // errno of a failed receive
    };
    // Receives one datagram; a datagram larger than the buffer is reported as Truncated (its
    // first `capacity` bytes are in the buffer, the rest is lost).
    Received receiveFrom(void* buffer, size_t capacity);

private:
    int fd_ = -1;
};

// Waits until at least one of `sockets` is readable or `timeoutMs` passes; a wait interrupted by a
// signal is resumed for the time left. `readable[i]` tells which are readable (sized like
// `sockets`, which may hold closed sockets; they are ignored). Returns the number of readable
// sockets, 0 on time-out, -1 on failure with `error` set to errno.
int pollReadable(std::span<const UdpSocket* const> sockets, std::span<bool> readable, int timeoutMs,
                 int& error);

} // namespace platform
