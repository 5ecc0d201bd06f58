#pragma once
// A deliberately plain TCP client for the emulator's tests: blocking reads with deadlines, nothing of
// the SDK, so that what the tests see is what went over the wire.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/WaitUntil.h"

namespace emutest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PlainClient {
public:
    PlainClient() = default;
    PlainClient(const std::string& address, uint16_t port) { connect(address, port); }
    ~PlainClient() { close(); }
    PlainClient(const PlainClient&) = delete;
    PlainClient& operator=(const PlainClient&) = delete;

    // A receive buffer of `receiveBuffer` bytes (0: the system's, growing as it likes) holds back a
    // sender as soon as it is full.
    void connect(const std::string& address, uint16_t port, int receiveBuffer = 0)
    {
        close();
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
            throw std::runtime_error("bad address");
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            throw std::runtime_error("connect to " + address + ":" + std::to_string(port) + " failed");
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    void send(std::string_view bytes) { send(bytes.data(), bytes.size()); }
    void send(const std::vector<uint8_t>& bytes) { send(bytes.data(), bytes.size()); }
    void send(const void* data, size_t size)
    {
        const auto* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("send failed");
            p += n;
            size -= static_cast<size_t>(n);
        }
    }

    // Exactly n bytes, or nothing when the deadline passes or the peer closes first (the bytes that
    // did come stay readable through partial()).
    std::optional<std::vector<uint8_t>> read(size_t n,
                                             std::chrono::milliseconds timeout = testwait::kDeadline)
    {
        const auto deadline = Clock::now() + timeout;
        while (buffer_.size() < n) {
            if (!fill(deadline))
                return std::nullopt;
        }
        std::vector<uint8_t> out(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
        return out;
    }

    // Waits until at least n bytes have arrived, without taking them.
    bool peek(size_t n, std::chrono::milliseconds timeout = testwait::kDeadline)
    {
        const auto deadline = Clock::now() + timeout;
        while (buffer_.size() < n)
            if (!fill(deadline))
                return false;
        return true;
    }

    // One sensor container (wrapper): header, then as many bytes as its length field says.
    std::optional<std::vector<uint8_t>>
    readSensorContainer(std::chrono::milliseconds timeout = testwait::kDeadline)
    {
        const auto deadline = Clock::now() + timeout;
        while (buffer_.size() < 8)
            if (!fill(deadline))
                return std::nullopt;
        uint32_t length;
        std::memcpy(&length, buffer_.data() + 4, 4);
        if (length < 8)
            return std::nullopt;
        return read(length, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    }

    // One GenDC container: its size is DescriptorSize (u32 at 48) plus DataSize (u64 at 32).
    std::optional<std::vector<uint8_t>> readGenDC(std::chrono::milliseconds timeout = testwait::kDeadline)
    {
        const auto deadline = Clock::now() + timeout;
        while (buffer_.size() < 56)
            if (!fill(deadline))
                return std::nullopt;
        uint32_t descriptor;
        uint64_t data;
        std::memcpy(&descriptor, buffer_.data() + 48, 4);
        std::memcpy(&data, buffer_.data() + 32, 8);
        return read(descriptor + data, std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         deadline - Clock::now())));
    }

    // Whatever arrives until the line has been quiet for `quiet`.
    std::vector<uint8_t> drain(std::chrono::milliseconds quiet = 150ms)
    {
        while (fill(Clock::now() + quiet)) {
        }
        std::vector<uint8_t> out;
        out.swap(buffer_);
        return out;
    }

    // True when the peer closes within the timeout (bytes still arriving before the close are kept).
    bool waitClosed(std::chrono::milliseconds timeout = testwait::kDeadline)
    {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (!fill(deadline) && closed_)
                return true;
        }
        return closed_;
    }

    // Bytes that have arrived and not been read: those taken from the socket and those still in it.
    size_t pending() const
    {
        int queued = 0;
        if (::ioctl(fd_, FIONREAD, &queued) != 0)
            queued = 0;
        return buffer_.size() + static_cast<size_t>(queued);
    }

    const std::vector<uint8_t>& partial() const { return buffer_; }
    bool closed() const { return closed_; }

private:
    bool fill(Clock::time_point deadline)
    {
        if (closed_)
            return false;
        // Rounded up, never down: a deadline less than a millisecond away (drain(1ms) as a reader that
        // keeps a sender going) must still take what is there and wait out the rest, and one just
        // passed still takes the bytes that came in time.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(std::max<decltype(left)>(left, 0))) <= 0)
            return false;
        uint8_t buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.insert(buffer_.end(), buf, buf + n);
        return true;
    }

    int fd_ = -1;
    bool closed_ = false;
    std::vector<uint8_t> buffer_;
};

} // namespace emutest
