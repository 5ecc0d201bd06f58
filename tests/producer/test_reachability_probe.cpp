// The connect-only reachability probe, against listeners of this test on loopback addresses: a
// listener answers, a closed port refuses, and a listener whose accept queue is full stays silent
// (the kernel drops the connection request), which only the deadline ends.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "gentl_producers/GenTessarune/network_interfaces.h"
#include "platform/TcpConnectProbe.h"
#include "tests/gentl/GenTLTestSupport.h"

namespace {

using namespace GenTLCore::Quorvel;
using platform::ConnectAttempt;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in socketAddress(platform::Ipv4 host, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(host);
    return a;
}

// This process's block of loopback addresses, so parallel test processes keep apart.
platform::Ipv4 loopback(unsigned n)
{
    return (127u << 24) | ((90u + static_cast<unsigned>(::getpid()) % 100u) << 16) | n;
}

std::string text(platform::Ipv4 address)
{
    return platform::ipv4ToText(address);
}

// Listeners that share one port on several loopback addresses.
class Listeners {
public:
    // A listener on `address`; the first one picks the port.
    bool listen(platform::Ipv4 address, int backlog = 16)
    {
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in a = socketAddress(address, port_);
        if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd.get(), backlog) != 0)
            return false;
        if (port_ == 0) {
            sockaddr_in bound{};
            socklen_t size = sizeof bound;
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &size);
            port_ = ntohs(bound.sin_port);
        }
        sockets_.push_back(std::move(fd));
        return true;
    }

    // A listener on `address` that drops every further connection request: its accept queue of one
    // holds a connection already.
    bool silent(platform::Ipv4 address)
    {
        if (!listen(address, 0))
            return false;
        const int listener = sockets_.back().get();
        Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in a = socketAddress(address, port_);
        if (filler.get() < 0 || ::connect(filler.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            return false;
        sockets_.push_back(std::move(filler));
        // The queue is full once the listener holds the connection (it then reads as readable).
        pollfd ready{listener, POLLIN, 0};
        return ::poll(&ready, 1, 20000) == 1;
    }

    uint16_t port() const { return port_; }
    int last() const { return sockets_.back().get(); }

private:
    uint16_t port_ = 0;
    std::vector<Fd> sockets_;
};

size_t openDescriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

TEST(ReachabilityProbe, ListenerConnectsClosedPortFailsAtOnceSilentPeerTimesOut)
{
    Listeners peers;
    ASSERT_TRUE(peers.listen(loopback(1)));
    ASSERT_TRUE(peers.silent(loopback(2)));
    const platform::Ipv4 closed = loopback(3); // nothing listens there

    const auto probe =
        platform::ProbeTcpConnects({loopback(1), closed, loopback(2)}, peers.port(), kReachabilityProbeWait);
    ASSERT_EQ(probe.attempts.size(), 3u);
    EXPECT_EQ(probe.pollError, 0);
    EXPECT_EQ(probe.attempts[0].outcome, ConnectAttempt::Outcome::Connected);
    // Refused is an answer, not a time-out: the probe learns it before the deadline.
    EXPECT_EQ(probe.attempts[1].outcome, ConnectAttempt::Outcome::Failed);
    EXPECT_EQ(probe.attempts[1].error, ECONNREFUSED);
    EXPECT_EQ(probe.attempts[2].outcome, ConnectAttempt::Outcome::TimedOut);

    const auto start = std::chrono::steady_clock::now();
    const ProbeResult result = ReachabilityProbe(
        {text(loopback(1)), text(closed), text(loopback(2)), "no address", "0.0.0.0", "1.2.3"}, peers.port());
    EXPECT_GE(std::chrono::steady_clock::now() - start, kReachabilityProbeWait)
        << "the silent peer is waited for";
    const ProbeResult expected = {{text(loopback(1)), true},  {text(closed), false},
                                  {text(loopback(2)), false}, {"no address", false},
                                  {"0.0.0.0", false},         {"1.2.3", false}};
    EXPECT_EQ(result, expected);
    EXPECT_TRUE(ReachabilityProbe({}, peers.port()).empty());
}

TEST(ReachabilityProbe, HundredCandidatesShareOneDeadline)
{
    Listeners peers;
    std::vector<std::string> candidates;
    ProbeResult expected;
    for (unsigned n = 1; n <= 100; ++n) {
        const bool answers = n % 2 == 1;
        ASSERT_TRUE(answers ? peers.listen(loopback(n)) : peers.silent(loopback(n))) << n;
        candidates.push_back(text(loopback(n)));
        expected[candidates.back()] = answers;
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReachabilityProbe(candidates, peers.port()), expected);
    const auto took = std::chrono::steady_clock::now() - start;
    // Fifty silent peers one after another would take fifty deadlines.
    if (!kSanitized) {
        EXPECT_LT(took, 10 * kReachabilityProbeWait);
    }
}

TEST(ReachabilityProbe, TextGivenTwiceIsProbedOnce)
{
    Listeners peers;
    ASSERT_TRUE(peers.listen(loopback(1)));
    const int listener = peers.last();
    const std::string address = text(loopback(1));
    EXPECT_EQ(ReachabilityProbe({address, address}, peers.port()), (ProbeResult{{address, true}}));

    // Connect once more and take connections off the queue until that one: the probe's are before it.
    Fd marker(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = socketAddress(loopback(1), peers.port());
    ASSERT_EQ(::connect(marker.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    sockaddr_in mine{};
    socklen_t size = sizeof mine;
    ::getsockname(marker.get(), reinterpret_cast<sockaddr*>(&mine), &size);
    int probes = 0;
    for (;;) {
        pollfd ready{listener, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 20000), 1) << "the marker connection never arrived";
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        Fd accepted(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC));
        ASSERT_GE(accepted.get(), 0);
        if (peer.sin_port == mine.sin_port)
            break;
        ++probes;
    }
    EXPECT_EQ(probes, 1);
}

TEST(ReachabilityProbe, ProbePortIsASetting)
{
    EXPECT_EQ(GetReachabilityProbePort(), kDefaultReachabilityProbePort);
    Listeners peers;
    ASSERT_TRUE(peers.listen(loopback(1)));
    SetReachabilityProbePort(peers.port());
    const bool reachable = IsDeviceReachable(text(loopback(1)));
    const bool closed_reachable = IsDeviceReachable(text(loopback(2)));
    const bool invalid_reachable = IsDeviceReachable("nowhere");
    SetReachabilityProbePort(kDefaultReachabilityProbePort);
    EXPECT_TRUE(reachable);
    EXPECT_FALSE(closed_reachable);
    EXPECT_FALSE(invalid_reachable);
}

// Raises the soft descriptor limit to at least `wanted`; false when the hard limit is lower.
bool raiseDescriptorLimit(rlim_t wanted, rlimit& previous)
{
    if (::getrlimit(RLIMIT_NOFILE, &previous) != 0)
        return false;
    if (previous.rlim_cur >= wanted)
        return true;
    if (previous.rlim_max != RLIM_INFINITY && previous.rlim_max < wanted)
        return false;
    rlimit raised = previous;
    raised.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
}

TEST(ReachabilityProbe, NoDescriptorIsLeftOpenAlsoAboveTheSelectLimit)
{
    Listeners peers;
    ASSERT_TRUE(peers.listen(loopback(1)));
    ASSERT_TRUE(peers.silent(loopback(2)));
    const std::vector<std::string> candidates = {text(loopback(1)), text(loopback(2)), text(loopback(3)),
                                                 "x"};
    const ProbeResult expected = {
        {text(loopback(1)), true}, {text(loopback(2)), false}, {text(loopback(3)), false}, {"x", false}};

    const size_t before = openDescriptors();
    EXPECT_EQ(ReachabilityProbe(candidates, peers.port()), expected);
    EXPECT_EQ(openDescriptors(), before);

    // Every descriptor number up to 1100 taken, so the probe's sockets lie beyond what select can watch.
    rlimit previous{};
    if (!raiseDescriptorLimit(1200, previous))
        GTEST_SKIP() << "the descriptor limit cannot be raised to 1200";
    std::vector<Fd> fillers;
    for (;;) {
        Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0) << errno;
        const int number = fd.get();
        fillers.push_back(std::move(fd));
        if (number >= 1100)
            break;
    }
    const size_t crowded = openDescriptors();
    EXPECT_EQ(ReachabilityProbe(candidates, peers.port()), expected);
    EXPECT_EQ(openDescriptors(), crowded);
    fillers.clear();
    ::setrlimit(RLIMIT_NOFILE, &previous);
}

TEST(ReachabilityProbe, CandidateWithoutSocketIsUnreachableAndLogged)
{
    Listeners peers;
    ASSERT_TRUE(peers.listen(loopback(1)));
    // The sanitizers' own checks need descriptors too (a pipe to test memory), so under them the log line,
    // which their checks would inspect while none is free, stays off.
    gentl_test::ScopedLogLevel debug(kSanitized ? 0 : GenTLCore::kLogLevelDebug);
    gentl_test::CapturedOutput out;

    // A low limit, and every descriptor it allows taken, so no socket can be made.
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    rlimit lowered = previous;
    lowered.rlim_cur = std::min<rlim_t>(previous.rlim_cur, openDescriptors() + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<Fd> fillers;
    for (;;) {
        Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0)
            break;
        fillers.push_back(std::move(fd));
    }

    const std::string address = text(loopback(1));
    const ProbeResult result = ReachabilityProbe({address}, peers.port());
    fillers.clear();
    ::setrlimit(RLIMIT_NOFILE, &previous);

    EXPECT_EQ(result, (ProbeResult{{address, false}}));
    if (kSanitized)
        return;
    bool logged = false;
    for (const std::string& line : out.Lines())
        logged |= line.find(address + ": reachability probe failed to create socket, error code " +
                            std::to_string(EMFILE)) != std::string::npos;
    EXPECT_TRUE(logged);
}

} // namespace
