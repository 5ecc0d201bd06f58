// TCP socket calls return the system's error where they fail: a receive from a peer that closed or
// reset the connection, calls on a socket that is not open, sends that cannot finish, connects and
// listens that cannot be made; the queued-bytes query counts what waits in the socket, and a low-water
// mark holds a wait until that much does.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/TcpSocket.h"
#include "tests/support/WaitFor.h"

namespace {

// Drives TcpSocket and TcpListener over loopback and compares what each call returns with the
// exact error or byte count expected. Tests that need a live connection start from a LoopbackPair,
// make one end send or close, wait until the effect has reached the other end, and only then check
// the call in question. Those waits matter because a finished send or close does not mean that the
// peer has seen it yet. This limit is for waits that should succeed, so it costs time only when
// something fails; waits meant to run out use short limits of their own.
constexpr int kGenerousMs = 30000;

// A client connected over loopback to the accepted end of a listener: the client does not block, the
// accepted end does.
struct LoopbackPair {
    TcpListener server;
    TcpSocket client;
    TcpSocket accepted;

    // Listening on port 0 lets the system choose the port, which Port then reports to the client.
    // The client stops blocking before it connects, so one thread can start the connect, accept it
    // and then wait for it to finish; a start result of 0 or more covers both done and in
    // progress. The checks are EXPECT because an ASSERT cannot return from a constructor.
    LoopbackPair()
    {
        EXPECT_EQ(server.Listen("127.0.0.1", 0), 0);
        EXPECT_EQ(client.Open(), 0);
        EXPECT_EQ(client.SetNonBlocking(true), 0);
        EXPECT_GE(client.StartConnect("127.0.0.1", server.Port()), 0);
        accepted = server.Accept(kGenerousMs);
        int error = 0;
        EXPECT_EQ(client.WaitConnected(kGenerousMs, &error), TcpSocket::WaitResult::Ready) << error;
        EXPECT_TRUE(accepted.IsOpen());
    }
};

// A loopback port that nobody listens on (taken from the system, then given back).
uint16_t unusedPort()
{
    TcpListener probe;
    EXPECT_EQ(probe.Listen("127.0.0.1", 0), 0);
    // The port number is read before the destructor of probe runs.
    return probe.Port();
}

} // namespace

TEST(TcpSocketErrors, CallsOnASocketThatIsNotOpenReturnBadDescriptor)
{
    struct Case {
        const char* call;
        std::function<long(TcpSocket&)> run;
    };
    // Adapts the three wait methods, which report an error through a pointer, to the table's
    // single return value. Any outcome other than Error becomes 1, which fails the comparison, and
    // the zero timeout keeps a wait from blocking.
    const auto waitError = [](TcpSocket::WaitResult (TcpSocket::*wait)(int, int*)) {
        return [wait](TcpSocket& s) -> long {
            int error = 0;
            return (s.*wait)(0, &error) == TcpSocket::WaitResult::Error ? error : 1;
        };
    };
    uint8_t byte = 0;
    const Case cases[] = {
        {"BindAny", [](TcpSocket& s) { return s.BindAny(); }},
        {"SetNonBlocking", [](TcpSocket& s) { return s.SetNonBlocking(true); }},
        {"SetTimeouts", [](TcpSocket& s) { return s.SetTimeouts(100, 100); }},
        {"SetReceiveBuffer", [](TcpSocket& s) { return s.SetReceiveBuffer(1 << 16); }},
        {"SetKeepAlive", [](TcpSocket& s) { return s.SetKeepAlive(3, 1, 5); }},
        {"SetNoDelay", [](TcpSocket& s) { return s.SetNoDelay(true); }},
        {"SetReceiveLowWater", [](TcpSocket& s) { return s.SetReceiveLowWater(4096); }},
        {"StartConnect", [](TcpSocket& s) { return s.StartConnect("127.0.0.1", 9); }},
        {"WaitConnected", waitError(&TcpSocket::WaitConnected)},
        {"WaitReadable", waitError(&TcpSocket::WaitReadable)},
        {"WaitWritable", waitError(&TcpSocket::WaitWritable)},
        {"Receive", [&](TcpSocket& s) { return static_cast<long>(s.Receive(&byte, 1)); }},
        {"QueuedBytes", [](TcpSocket& s) { return s.QueuedBytes(); }},
        {"SendAll", [&](TcpSocket& s) { return static_cast<long>(s.SendAll(&byte, 1, 100)); }},
    };
    for (const Case& c : cases) {
        // Each case gets its own socket, opened and then closed, so no call can leave state behind
        // for the next one.
        TcpSocket closed;
        ASSERT_EQ(closed.Open(), 0);
        closed.Close();
        EXPECT_EQ(c.run(closed), platform::kErrorBadDescriptor) << c.call;
    }
}

TEST(TcpSocketErrors, ReceiveTellsNothingYetFromAClosedAndFromAResetConnection)
{
    struct Case {
        const char* peer;
        // What the accepted end does to the connection; null: nothing.
        std::function<void(LoopbackPair&)> act;
        long received;
    };
    const Case cases[] = {
        {"sent nothing", nullptr, platform::kErrorWouldBlock},
        {"closed", [](LoopbackPair& p) { p.accepted.Close(); }, 0},
        // Closing with bytes unread resets the connection.
        {"reset",
         [](LoopbackPair& p) {
             const uint8_t unread = 7;
             ASSERT_EQ(p.client.SendAll(&unread, 1, kGenerousMs), 1);
             // The byte must be in the peer's queue before the close. Closing with an empty queue
             // would end the connection in the ordinary way, and the client would receive 0
             // instead of the reset.
             ASSERT_WAIT_FOR(p.accepted.QueuedBytes() == 1, "the byte to reach the peer");
             p.accepted.Close();
         },
         -ECONNRESET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        LoopbackPair pair;
        // A silent peer never makes the client readable, so that case skips the wait and receives
        // at once; the client does not block and gets the would-block error. Both a close and a
        // reset make the socket readable.
        if (c.act) {
            c.act(pair);
            int error = 0;
            ASSERT_EQ(pair.client.WaitReadable(kGenerousMs, &error), TcpSocket::WaitResult::Ready) << error;
        }
        uint8_t buffer[16];
        EXPECT_EQ(pair.client.Receive(buffer, sizeof buffer), c.received);
    }
}

TEST(TcpSocketErrors, QueuedBytesCountWhatArrivedAndWasNotReceived)
{
    LoopbackPair pair;
    EXPECT_EQ(pair.client.QueuedBytes(), 0);
    const std::vector<uint8_t> bytes(1000, 0x5A);
    ASSERT_EQ(pair.accepted.SendAll(bytes.data(), bytes.size(), kGenerousMs), 1000);
    // SendAll returning 1000 says only that the sender's system took the bytes, so the test waits
    // for them to arrive. Receiving 400 of them then leaves 1000 - 400 = 600.
    ASSERT_WAIT_FOR(pair.client.QueuedBytes() == 1000, "every byte sent to wait in the socket");
    std::vector<uint8_t> part(400);
    ASSERT_EQ(pair.client.Receive(part.data(), part.size()), 400);
    EXPECT_EQ(pair.client.QueuedBytes(), 600);
}

TEST(TcpSocketErrors, ALowWaterMarkHoldsAWaitUntilThatManyBytesAreQueued)
{
    LoopbackPair pair;
    ASSERT_EQ(pair.client.SetReceiveLowWater(1000), 0);
    const std::vector<uint8_t> bytes(1000, 0x3C);
    ASSERT_EQ(pair.accepted.SendAll(bytes.data(), 600, kGenerousMs), 600);
    // With the 600 bytes known to be queued, the timeout that follows can only come from the mark
    // and not from late arrival. The next 400 bring the queue to exactly 1000, which is enough to
    // end the wait.
    ASSERT_WAIT_FOR(pair.client.QueuedBytes() == 600, "the first bytes to wait in the socket");
    EXPECT_EQ(pair.client.WaitReadable(50), TcpSocket::WaitResult::Timeout) << "600 bytes are under the mark";
    ASSERT_EQ(pair.accepted.SendAll(bytes.data() + 600, 400, kGenerousMs), 400);
    EXPECT_EQ(pair.client.WaitReadable(kGenerousMs), TcpSocket::WaitResult::Ready);
    std::vector<uint8_t> got(2000);
    EXPECT_EQ(pair.client.Receive(got.data(), got.size()), 1000) << "a receive takes what is queued";

    // Back to any byte: one is enough again.
    ASSERT_EQ(pair.client.SetReceiveLowWater(1), 0);
    // The receive above emptied the queue, so this single byte is all that can make the socket
    // readable.
    ASSERT_EQ(pair.accepted.SendAll(bytes.data(), 1, kGenerousMs), 1);
    EXPECT_EQ(pair.client.WaitReadable(kGenerousMs), TcpSocket::WaitResult::Ready);
}

TEST(TcpSocketErrors, SendThatCannotFinishTimesOutAndASendIntoAResetConnectionFails)
{
    LoopbackPair pair;
    // The accepted end reads nothing: both socket buffers fill up long before 64 MiB.
    const std::vector<uint8_t> big(64u << 20, 1);
    EXPECT_EQ(pair.client.SendAll(big.data(), big.size(), 200), platform::kErrorTimedOut);
    // Closing with all of that unread resets the connection.
    pair.accepted.Close();
    int error = 0;
    // A reset also ends a wait for writability, so Ready here means that the client has noticed
    // it, not that there is room to send.
    ASSERT_EQ(pair.client.WaitWritable(kGenerousMs, &error), TcpSocket::WaitResult::Ready) << error;
    const ssize_t sent = pair.client.SendAll(big.data(), 1, kGenerousMs);
    // Both errors are accepted: the reset itself may be reported, or the send may find the
    // connection already shut down.
    EXPECT_TRUE(sent == -ECONNRESET || sent == -EPIPE) << sent;
}

TEST(TcpSocketErrors, ConnectsAndListensThatCannotBeMade)
{
    // Stays in scope while the cases run, so its port remains in use for the case that tries to
    // listen on it.
    TcpListener taken;
    ASSERT_EQ(taken.Listen("127.0.0.1", 0), 0);
    struct Case {
        const char* call;
        std::function<int()> run;
        int error;
    };
    const Case cases[] = {
        {"listen on an address that is not IPv4 text",
         [] {
             TcpListener l;
             return l.Listen("127.0.0.256", 0);
         },
         platform::kErrorInvalidArgument},
        {"listen on a port that is taken",
         [&] {
             TcpListener l;
             return l.Listen("127.0.0.1", taken.Port());
         },
         -EADDRINUSE},
        {"connect to an address that is not IPv4 text",
         [] {
             TcpSocket s;
             EXPECT_EQ(s.Open(), 0);
             // Only numeric text is accepted, so even a name as common as localhost is refused
             // rather than looked up.
             return s.StartConnect("localhost", 80);
         },
         platform::kErrorInvalidArgument},
        {"connect to a port nobody listens on",
         [] {
             const uint16_t port = unusedPort();
             TcpSocket s;
             EXPECT_EQ(s.Open(), 0);
             EXPECT_EQ(s.SetNonBlocking(true), 0);
             const int started = s.StartConnect("127.0.0.1", port);
             // A result of 1 means the connect is still in progress and the refusal will come
             // through WaitConnected. An immediate refusal is returned as it is, and an unexpected
             // success, 0 here or 1 below, fails the comparison.
             if (started != 1)
                 return started;
             int error = 0;
             return s.WaitConnected(kGenerousMs, &error) == TcpSocket::WaitResult::Error ? error : 1;
         },
         -ECONNREFUSED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.run(), c.error) << c.call;
}
