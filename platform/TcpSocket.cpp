/*
 * Wraps IPv4 stream sockets so that failures come back as negated errno values and connects, sends
 * and accepts can be bounded in time. Client and listener read address texts through the same
 * decimal parser, and the waits share one poll helper. A time-limited connect runs Open,
 * SetNonBlocking, StartConnect and, when that returns 1, WaitConnected. Each object owns its
 * descriptor, with -1 for none, and closes it on destruction, on reopening and, for a TcpSocket,
 * when another is moved into it.
 */
#include "platform/TcpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

bool ParseIPv4Address(std::string_view text, uint32_t& networkOrder)
{
    uint32_t hostOrder = 0;
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.')
                return false;
            ++at;
        }
        uint32_t number = 0;
        size_t digits = 0;
        // Stops after three digits, so the number stays at or below 999 and cannot overflow; a
        // fourth digit is refused below.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 3) {
            number = number * 10 + static_cast<uint32_t>(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || number > 255 || (at < text.size() && text[at] >= '0' && text[at] <= '9'))
            return false;
        hostOrder = hostOrder << 8 | number;
    }
    if (at != text.size())
        return false;
    // Written only on success, so a refused text leaves the caller's value as it was.
    networkOrder = htonl(hostOrder);
    return true;
}

namespace {
// Decimal parts only: the system's converters either refuse leading zeros or read them as octal, and
// octal would silently reach another host.
bool toAddress(const std::string& text, uint16_t port, sockaddr_in& out)
{
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    uint32_t address = 0;
    if (!ParseIPv4Address(text, address))
        return false;
    out.sin_addr.s_addr = address;
    return true;
}

// Error comes with the wait's own error in *error, when given; *error is 0 otherwise.
TcpSocket::WaitResult waitFor(int fd, short events, int timeoutMs, int* error)
{
    int ignored = 0;
    int& failure = error ? *error : ignored;
    failure = 0;
    if (fd < 0) {
        failure = platform::kErrorBadDescriptor;
        return TcpSocket::WaitResult::Error;
    }
    pollfd p{fd, events, 0};
    int r;
    do {
        // A negative timeout becomes 0, as poll would otherwise wait without limit.
        r = poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        failure = -errno;
        return TcpSocket::WaitResult::Error;
    }
    if (r == 0)
        return TcpSocket::WaitResult::Timeout;
    if (p.revents & POLLNVAL) {
        failure = platform::kErrorBadDescriptor;
        return TcpSocket::WaitResult::Error;
    }
    // Errors and hang-ups count as ready: the next call on the socket reports them.
    return TcpSocket::WaitResult::Ready;
}

int setOption(int fd, int level, int name, const void* value, socklen_t size)
{
    return setsockopt(fd, level, name, value, size) == 0 ? 0 : -errno;
}
} // namespace

TcpSocket::~TcpSocket()
{
    Close();
}

TcpSocket::TcpSocket(TcpSocket&& other) noexcept : fd_(other.fd_)
{
    // The source gives up the descriptor, or both destructors would close it.
    other.fd_ = -1;
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept
{
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

int TcpSocket::Open()
{
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return fd_ >= 0 ? 0 : -errno;
}

int TcpSocket::BindAny()
{
    // The port stays 0, so the system picks a free local port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : -errno;
}

int TcpSocket::SetNonBlocking(bool on)
{
    int flags = fcntl(fd_, F_GETFL, 0);
    if (flags < 0)
        return -errno;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd_, F_SETFL, flags) == 0 ? 0 : -errno;
}

int TcpSocket::SetTimeouts(int receiveMs, int sendMs)
{
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs. Zero in
    // both turns the time limit off.
    timeval r{receiveMs / 1000, (receiveMs % 1000) * 1000};
    timeval s{sendMs / 1000, (sendMs % 1000) * 1000};
    if (int error = setOption(fd_, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r))
        return error;
    return setOption(fd_, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
}

int TcpSocket::SetReceiveBuffer(int bytes)
{
    if (int error = setOption(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes))
        return error;
    int granted = 0;
    socklen_t len = sizeof granted;
    if (getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0)
        return -errno;
    // Success is a size here, not 0, so callers must test for a negative result.
    return granted;
}

int TcpSocket::SetKeepAlive(int idleSeconds, int intervalSeconds, int probes)
{
    int on = 1;
    if (int error = setOption(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on))
        return error;
    // The three values are the quiet time before the first probe, the gap between probes, and how
    // many may go unanswered. With 10, 5 and 3, a silent peer is given up after about 25 seconds.
    if (int error = setOption(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds))
        return error;
    if (int error = setOption(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds))
        return error;
    return setOption(fd_, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

int TcpSocket::SetNoDelay(bool on)
{
    int v = on ? 1 : 0;
    return setOption(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

int TcpSocket::SetReceiveLowWater(int bytes)
{
    return setOption(fd_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

int TcpSocket::StartConnect(const std::string& address, uint16_t port)
{
    sockaddr_in a;
    if (!toAddress(address, port, a))
        return platform::kErrorInvalidArgument;
    int r;
    do {
        r = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } while (r != 0 && errno == EINTR);
    if (r == 0)
        return 0;
    return errno == EINPROGRESS ? 1 : -errno;
}

TcpSocket::WaitResult TcpSocket::WaitConnected(int timeoutMs, int* error)
{
    const WaitResult w = waitFor(fd_, POLLOUT, timeoutMs, error);
    if (w != WaitResult::Ready)
        return w;
    // Poll reports a refused connect as ready too, so SO_ERROR decides. Reading it also clears it,
    // so the failure is reported only once.
    int soError = 0;
    socklen_t len = sizeof soError;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &len) != 0)
        soError = errno;
    if (error)
        *error = -soError;
    return soError != 0 ? WaitResult::Error : WaitResult::Ready;
}

TcpSocket::WaitResult TcpSocket::WaitReadable(int timeoutMs, int* error)
{
    return waitFor(fd_, POLLIN, timeoutMs, error);
}

TcpSocket::WaitResult TcpSocket::WaitWritable(int timeoutMs, int* error)
{
    return waitFor(fd_, POLLOUT, timeoutMs, error);
}

ssize_t TcpSocket::Receive(void* buffer, size_t length)
{
    ssize_t r;
    do {
        r = recv(fd_, buffer, length, 0);
    } while (r < 0 && errno == EINTR);
    // EWOULDBLOCK is EAGAIN here; one name serves both.
    return r >= 0 ? r : -errno;
}

int TcpSocket::QueuedBytes() const
{
    if (fd_ < 0)
        return platform::kErrorBadDescriptor;
    int queued = 0;
    if (ioctl(fd_, FIONREAD, &queued) != 0)
        return -errno;
    // A negative count would be taken for an error number, so it becomes a plain I/O error.
    return queued < 0 ? platform::kErrorIo : queued;
}

ssize_t TcpSocket::SendAll(const void* data, size_t length, int timeoutMs)
{
    if (fd_ < 0)
        return platform::kErrorBadDescriptor;
    using clock = std::chrono::steady_clock;
    // One deadline covers the whole message, however many partial sends it takes.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    const auto* p = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while (sent < length) {
        // MSG_DONTWAIT keeps send from blocking even on a blocking socket, so waiting happens only
        // in waitFor below.
        ssize_t r = send(fd_, p + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            sent += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -errno;
        // Cut to whole milliseconds, so less than 1 ms left counts as passed. Since send is tried
        // before this check, a timeout of 0 still sends what fits at once.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            return platform::kErrorTimedOut;
        int waitError = 0;
        // A time-out is not treated here: the loop tries another send and then checks the deadline
        // again.
        if (waitFor(fd_, POLLOUT, static_cast<int>(left), &waitError) == WaitResult::Error)
            return waitError;
    }
    return static_cast<ssize_t>(length);
}

void TcpSocket::Shutdown()
{
    // Ends both directions but keeps the descriptor, which is given back only by Close.
    if (fd_ >= 0)
        shutdown(fd_, SHUT_RDWR);
}

void TcpSocket::Close()
{
    if (fd_ >= 0)
        close(fd_);
    // Makes a second Close, or the destructor after it, do nothing.
    fd_ = -1;
}

TcpListener::~TcpListener()
{
    Close();
}

int TcpListener::Listen(const std::string& address, uint16_t port, int backlog)
{
    Close();
    sockaddr_in a;
    if (!toAddress(address, port, a))
        return platform::kErrorInvalidArgument;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd_ < 0)
        return -errno;
    // Lets a restarted listener bind while old connections on the port are still in TIME_WAIT.
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, backlog) != 0) {
        // Saved first, since close may change errno.
        const int error = -errno;
        Close();
        return error;
    }
    socklen_t len = sizeof a;
    // With port 0 the system chose the port; this reads it back for Port.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    return 0;
}

TcpSocket TcpListener::Accept(int timeoutMs)
{
    if (waitFor(fd_, POLLIN, timeoutMs, nullptr) != TcpSocket::WaitResult::Ready)
        return TcpSocket();
    int fd;
    do {
        fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // A failed accept gives -1, so the caller gets a socket that is not open, as on a time-out.
    return TcpSocket(fd);
}

void TcpListener::Close()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    port_ = 0;
}
