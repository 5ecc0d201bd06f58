#pragma once
// IPv4 TCP sockets: a client socket with a cancellable, time-limited connect, keep-alive and a send loop
// that delivers every byte or fails, and a small listener (for loopback peers in tests and tools).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/SystemError.h"

// Reads an IPv4 address written as four decimal numbers from 0 to 255 separated by dots, giving the
// address in network byte order.  Leading zeros are allowed and never mean octal ("010" is ten), so
// "127.000.000.001" names the same host as "127.0.0.1"; anything else (fewer or more parts, other
// characters, a sign, blanks, a number above 255 or longer than three digits) is refused.
bool ParseIPv4Address(std::string_view text, uint32_t& networkOrder);

class TcpSocket {
public:
    enum class WaitResult { Ready, Timeout, Error };

    TcpSocket() = default;
    explicit TcpSocket(int fd) : fd_(fd) {}
    ~TcpSocket();
    TcpSocket(TcpSocket&& other) noexcept;
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Every call below that can fail returns 0 (or what it reports) on success and a negative error
    // (see SystemError.h) on failure.
    // Creates the socket, closing one that is held.
    int Open();
    int BindAny();
    int SetNonBlocking(bool on);
    int SetTimeouts(int receiveMs, int sendMs);
    // Asks for a receive buffer; returns the size the kernel granted (it may double or cap the request).
    int SetReceiveBuffer(int bytes);
    int SetKeepAlive(int idleSeconds, int intervalSeconds, int probes);
    int SetNoDelay(bool on);
    // The fewest queued bytes that make the socket readable for WaitReadable (1: any byte).
    int SetReceiveLowWater(int bytes);

    // Starts a connect on a non-blocking socket: 0 connected, 1 in progress, a negative error when it
    // failed (platform::kErrorInvalidArgument for an address text that ParseIPv4Address refuses).
    int StartConnect(const std::string& address, uint16_t port);
    // Waits for a pending connect: Ready once connected; Error when it failed (the connect's or the
    // wait's error in *error); Timeout when still pending (*error 0).
    WaitResult WaitConnected(int timeoutMs, int* error);
    // Error: the wait's error in *error, when given.
    WaitResult WaitReadable(int timeoutMs, int* error = nullptr);
    WaitResult WaitWritable(int timeoutMs, int* error = nullptr);

    // One receive: > 0 bytes, 0 when the peer closed, a negative error otherwise
    // (platform::kErrorWouldBlock when nothing is there yet).
    ssize_t Receive(void* buffer, size_t length);
    // Bytes that have arrived and wait for Receive; a negative error when the system cannot tell
    // (platform::kErrorBadDescriptor when the socket is not open).
    int QueuedBytes() const;
    // Sends every byte, waiting for room until `timeoutMs` have passed; never raises SIGPIPE.  Returns
    // `length` on success and a negative error on failure (platform::kErrorTimedOut when the deadline
    // passed).
    ssize_t SendAll(const void* data, size_t length, int timeoutMs);

    void Shutdown();
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

class TcpListener {
public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Listens on address:port (port 0: any free port); 0 or a negative error.
    int Listen(const std::string& address, uint16_t port, int backlog = 8);
    uint16_t Port() const { return port_; }
    // Waits up to timeoutMs for a connection; the accepted socket is blocking.  Not open on time-out.
    TcpSocket Accept(int timeoutMs);
    void Close();

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};
