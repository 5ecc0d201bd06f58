// ctest-labels: tsan
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/TcpSocket.h"
#include "sdk/stream/Crc32c.h"
#include "sdk/stream/OruEthProtoDevice.h"
#include "sdk/stream/SDKLogger.h"
#include "sdk/stream/WakeSignal.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitFor.h"

namespace {
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Waits through the shared helper; the timeout is scaled for slow builds and never below its default.
bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    return testwait::WaitFor(
        done, std::max(testwait::Scaled(std::chrono::milliseconds(timeoutMs)), testwait::kDeadline));
}

// Bytes to stream in the big test: 1 GiB, less under sanitizers (same behaviour, fewer laps).
uint64_t streamBytes()
{
    if (const char* e = std::getenv("ORT_TRANSPORT_TEST_BYTES"))
        return std::strtoull(e, nullptr, 10);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 96ull << 20;
#else
    return 1ull << 30;
#endif
}

struct Connected {
    TcpListener server;
    std::shared_ptr<RingBufferRegistry> registry = std::make_shared<RingBufferRegistry>();
    std::unique_ptr<OruEthProtoDevice> device;
    TcpSocket peer;

    explicit Connected(uint32_t ringCapacity)
    {
        EXPECT_EQ(server.Listen("127.0.0.1", 0), 0);
        device = std::make_unique<OruEthProtoDevice>("Qelt", registry, ringCapacity);
        device->SetIp("127.0.0.1");
        device->SetPort(server.Port());
    }
    bool Connect()
    {
        if (!device->Start())
            return false;
        peer = server.Accept(5000);
        return peer.IsOpen() && waitUntil([&] { return device->IsConnected(); }, 5000);
    }
};

// A connected receiver whose ring's reader takes nothing (its free space stays larger than any send),
// with a 6 MiB container offered for receiving straight and the bytes its peer is to send for it.
class StraightContainer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(reader.Attach(), 0);
        ASSERT_TRUE(c.Connect());
        head = c.device->GetRing()->GetHeader();
        head->straight.Offer(container.data(), container.size(), 0);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i * 29 + (i >> 12));
    }

    Connected c{16u << 20};
    RingBufferRAW reader{c.device->GetRing()->GetName(), c.registry};
    std::shared_ptr<RingBufHead> head;
    std::vector<uint8_t> container = std::vector<uint8_t>(6u << 20);
    std::vector<uint8_t> bytes = std::vector<uint8_t>(6u << 20);
};
} // namespace

TEST(TcpReceiver, EveryByteArrivesInOrderWhileTheReaderStalls)
{
    const uint64_t total = streamBytes();
    Connected c(8u << 20); // small against the stream, so the writer laps it many times
    RingBufferRAW reader(c.device->GetRing()->GetName(), c.registry);
    ASSERT_EQ(reader.Attach(), 0);
    uint8_t* p;
    uint32_t n;
    reader.SkipToWriter(p, n);
    ASSERT_TRUE(c.Connect());

    std::vector<uint8_t> source(16u << 20);
    std::mt19937_64 rng(2024);
    for (size_t i = 0; i < source.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(source.data() + i, &v, 8);
    }
    uint32_t sentCrc = 0xFFFFFFFFu;
    std::thread sender([&] {
        std::mt19937 r(7);
        uint64_t sent = 0;
        while (sent < total) {
            size_t offset = r() % (source.size() / 2);
            size_t len = std::min<uint64_t>(1 + r() % (r() % 4 == 0 ? 1000000 : 3000), total - sent);
            len = std::min(len, source.size() - offset);
            sentCrc = crc32cUpdate(sentCrc, source.data() + offset, len);
            if (c.peer.SendAll(source.data() + offset, len, 10000) != static_cast<ssize_t>(len))
                break;
            sent += len;
        }
    });

    uint64_t received = 0;
    uint32_t receivedCrc = 0xFFFFFFFFu;
    std::mt19937 stalls(3);
    uint32_t done = 0;
    const auto start = Clock::now();
    const std::atomic<bool> keepWaiting{true};
    while (received < total &&
           std::chrono::milliseconds(msSince(start)) < testwait::Scaled(std::chrono::milliseconds(120000))) {
        n = done;
        reader.Read(p, n);
        done = 0;
        if (n == 0) {
            reader.WaitForCommit(100, keepWaiting); // until the receiver writes more
            continue;
        }
        // Take a random part; the rest stays unread across the writer's next receives.
        uint32_t take = std::min<uint32_t>(n, 1 + stalls() % (4u << 20));
        receivedCrc = crc32cUpdate(receivedCrc, p, take);
        received += take;
        done = take;
        if (stalls() % 64 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // the reader stalls; the ring fills
    }
    sender.join();
    EXPECT_EQ(received, total);
    EXPECT_EQ(receivedCrc, sentCrc);
    EXPECT_TRUE(c.device->IsConnected());
    c.device->Stop();
    EXPECT_FALSE(c.device->IsConnected());
}

// A mark counts everything this host holds of the connection: what the ring took and what still waits
// in the socket because the ring is full.  A held byte's position counts from the same origin.
TEST(TcpReceiver, AMarkCountsTheRingAndTheSocketAndPlacesHeldBytes)
{
    Connected c(64u << 10);
    RingBufferRAW reader(c.device->GetRing()->GetName(), c.registry);
    ASSERT_EQ(reader.Attach(), 0); // a reader that never reads: the ring fills, the socket keeps the rest
    ASSERT_TRUE(c.Connect());
    const StreamPosition before = c.device->MarkPosition();
    EXPECT_EQ(before.ring, c.device->GetRing()->GetSerial());
    EXPECT_EQ(before.offset, 0u);

    std::vector<uint8_t> bytes(200000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(c.peer.SendAll(bytes.data(), bytes.size(), 5000), static_cast<ssize_t>(bytes.size()));
    // Every byte has left the peer's socket (it is in this host's socket or ring), and the ring has
    // taken what it can.
    auto committed = [&] { return c.device->GetRing()->GetHeader()->committedTotal.load(); };
    const uint64_t ringFull = c.device->GetRing()->GetSlotCount() - 1;
    ASSERT_WAIT_FOR(committed() == ringFull, "the ring to fill");
    ASSERT_WAIT_FOR(c.device->MarkPosition().offset == bytes.size(), "the mark to cover every byte sent");
    EXPECT_LT(committed(), bytes.size()) << "the ring was meant to hold only a part";

    // The first unread byte stands at position 0 of the connection; the tenth at 9.
    uint8_t* p = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(reader.Read(p, n), 0);
    ASSERT_GT(n, 10u);
    EXPECT_EQ(c.device->PositionOf(p).offset, 0u);
    EXPECT_EQ(c.device->PositionOf(p + 9).offset, 9u);
    EXPECT_FALSE(c.device->PositionOf(bytes.data()).IsKnown()) << "a byte outside the ring";
    c.device->Stop();
}

// One receive into a large free ring would take megabytes while bytes keep coming, and a container's
// header would reach the reader only after all of them: the receiver takes at most 256 KiB a time.
TEST(TcpReceiver, ReceivesIntoTheRingAQuarterMebibyteAtATime)
{
    Connected c(16u << 20);
    RingBufferRAW reader(c.device->GetRing()->GetName(), c.registry);
    ASSERT_EQ(reader.Attach(), 0); // holds everything, so the ring's free space stays larger than the send
    ASSERT_TRUE(c.Connect());
    const auto head = c.device->GetRing()->GetHeader();
    const uint32_t commitsBefore = head->commits.load();

    std::vector<uint8_t> bytes(3u << 20);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + (i >> 16));
    ASSERT_EQ(c.peer.SendAll(bytes.data(), bytes.size(), 5000), static_cast<ssize_t>(bytes.size()));
    ASSERT_WAIT_FOR(head->committedTotal.load() == bytes.size(), "every byte in the ring");
    EXPECT_GE(head->commits.load() - commitsBefore, bytes.size() / (256u << 10));

    uint8_t* p = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(reader.Read(p, n), 0);
    ASSERT_EQ(n, bytes.size());
    EXPECT_EQ(std::memcmp(p, bytes.data(), bytes.size()), 0);
    c.device->Stop();
}

// Bytes received straight into an offered buffer wake the reader when the socket runs dry only once a
// mebibyte of them is waiting: a sensor's link runs dry after every few packets, and a wake-up for each
// handful would cost the receiving thread more than it saves.  Towards the container's end the batches
// shrink with what is left, down to a quarter mebibyte: once the last byte is in, the reader has little
// left to run through the checksum.
TEST_F(StraightContainer, BytesReceivedStraightWakeTheReaderAMebibyteAtATimeAndOftenerNearTheEnd)
{
    // Piece by piece, each taken by the receiver (which then finds the socket dry and sleeps) before the
    // next is sent: the pieces after which the reader was woken.
    const size_t piece = 64u << 10;
    std::vector<size_t> wokenAt;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const uint32_t commitsBefore = head->commits.load();
        ASSERT_EQ(c.peer.SendAll(bytes.data() + at, piece, 5000), static_cast<ssize_t>(piece));
        ASSERT_WAIT_FOR(head->straight.Total() == at + piece && c.device->Sleeps().asleep.load() > 0,
                        "the piece received straight and the receiver asleep");
        if (head->commits.load() != commitsBefore)
            wokenAt.push_back(at + piece);
    }
    uint64_t skipped = 0, received = 0;
    ASSERT_EQ(head->straight.Progress(skipped, received), StraightReceive::State::Accepted);
    EXPECT_EQ(received, bytes.size());
    EXPECT_EQ(skipped, 0u);
    EXPECT_EQ(std::memcmp(container.data(), bytes.data(), bytes.size()), 0);
    // Every mebibyte while more than two are to come; then each batch ends once it is half of what was
    // left before its last piece (704 KiB of the last 2 MiB, 512 KiB of the 1.3125 MiB after that, then
    // 320 KiB), never under a quarter mebibyte, and the end.
    constexpr size_t kKiB = 1024;
    const std::vector<size_t> expected = {1024 * kKiB, 2048 * kKiB, 3072 * kKiB, 4096 * kKiB, 4800 * kKiB,
                                          5312 * kKiB, 5632 * kKiB, 5888 * kKiB, 6144 * kKiB};
    EXPECT_EQ(wokenAt, expected);
    EXPECT_EQ(head->committedTotal.load(), 0u) << "the ring itself took no byte";
    c.device->Stop();
}

// While a container streams in straight, the receiver sleeps until a batch of it is queued rather than
// waking for every few packets; bytes that stop short of such a batch (a sender that slowed or stopped)
// are still taken within moments, and a receiver that has taken them sleeps until more come.
TEST_F(StraightContainer, BytesOfAContainerThatStopShortOfABatchAreTakenAndTheReceiverThenSleeps)
{
    const ThreadSleepCounters& counters = c.device->Sleeps();
    // The first piece begins the container; the second comes while megabytes of it are still to come.
    const size_t pieces[] = {64u << 10, 100u << 10, 3u << 10};
    size_t sent = 0;
    uint64_t skipped = 0, received = 0;
    for (const size_t piece : pieces) {
        ASSERT_EQ(c.peer.SendAll(bytes.data() + sent, piece, 5000), static_cast<ssize_t>(piece));
        sent += piece;
        ASSERT_WAIT_FOR((head->straight.Progress(skipped, received), received == sent),
                        "the bytes sent so far received straight");
    }
    EXPECT_EQ(std::memcmp(container.data(), bytes.data(), sent), 0);

    // Nothing more comes: once asleep the receiver stays asleep (one polling for the rest of the batch
    // would begin a sleep every few milliseconds).
    ASSERT_WAIT_FOR(counters.asleep.load() > 0, "the receiver asleep");
    const uint64_t sleepsBefore = counters.sleeps.load();
    EXPECT_EQ(c.peer.WaitReadable(60), TcpSocket::WaitResult::Timeout) << "60 ms in which nothing is sent";
    EXPECT_LE(counters.sleeps.load() - sleepsBefore, 2u) << "the receiver kept waking with the socket dry";

    // And the rest of the container still arrives whole.
    ASSERT_EQ(c.peer.SendAll(bytes.data() + sent, bytes.size() - sent, 5000),
              static_cast<ssize_t>(bytes.size() - sent));
    ASSERT_WAIT_FOR((head->straight.Progress(skipped, received), received == bytes.size()),
                    "the whole container");
    EXPECT_EQ(std::memcmp(container.data(), bytes.data(), bytes.size()), 0);
    c.device->Stop();
}

TEST(TcpReceiver, ConnectingToNothingRetriesEverySecondUntilStopped)
{
    TcpListener probe; // find a free port, then close it so nothing listens there
    ASSERT_EQ(probe.Listen("127.0.0.1", 0), 0);
    const uint16_t port = probe.Port();
    probe.Close();
    auto registry = std::make_shared<RingBufferRegistry>();
    {
        LogCapture log("receiver");
        OruEthProtoDevice device("Qelt", registry, 1u << 16);
        device.SetIp("127.0.0.1");
        device.SetPort(port);
        const auto start = Clock::now();
        ASSERT_TRUE(device.Start());
        ASSERT_WAIT_FOR(log.Count("Failed connect to scanner") >= 2, "a second connect attempt");
        EXPECT_GE(msSince(start), 900) << "the attempts are a second apart";
        EXPECT_FALSE(device.IsConnected());
        device.Stop();
        EXPECT_EQ(log.Count("Finish receive process"), 1u);
    }
    {
        // Stop wakes the wait before the next attempt instead of sitting it out.
        LogCapture log("receiver");
        OruEthProtoDevice device("Qelt", registry, 1u << 16);
        device.SetIp("127.0.0.1");
        device.SetPort(port);
        device.SetReconnectDelay(600000);
        ASSERT_TRUE(device.Start());
        ASSERT_WAIT_FOR(log.Count("Failed connect to scanner") >= 1, "the first connect attempt");
        const auto stop = Clock::now();
        device.Stop();
        EXPECT_LT(msSince(stop), 300000) << "Stop sat out the reconnect wait";
        EXPECT_EQ(log.Count("Failed connect to scanner"), 1u);
    }
}

TEST(TcpReceiver, AddressThatIsNotIPv4TextFailsTheConnect)
{
    LogCapture log("receiver");
    auto registry = std::make_shared<RingBufferRegistry>();
    OruEthProtoDevice device("Qelt", registry, 1u << 16);
    device.SetIp("127.0.0.1; rm -rf /");
    device.SetPort(32000);
    ASSERT_TRUE(device.Start());
    EXPECT_TRUE(waitUntil([&] { return log.Count("Failed connect to scanner") >= 1; }, 2000));
    device.Stop();
    EXPECT_FALSE(device.IsConnected());
}

TEST(TcpReceiver, PeerCloseEndsTheThreadWithoutReconnecting)
{
    LogCapture log("receiver");
    Connected c(1u << 16);
    ASSERT_TRUE(c.Connect());
    EXPECT_TRUE(c.device->Start()); // running: nothing happens
    c.peer.Close();
    EXPECT_TRUE(waitUntil([&] { return !c.device->IsConnected() && !c.device->IsRunning(); }, 2000));
    EXPECT_FALSE(c.server.Accept(1500).IsOpen()) << "no reconnection";
    EXPECT_EQ(log.Count("closed connection"), 1u);
    EXPECT_NE(
        log.Text().find("Connected to scanner 127.0.0.1:" + std::to_string(c.server.Port()) + " SUCCESS"),
        std::string::npos);
    // A new start after the thread ended connects again.
    ASSERT_TRUE(c.Connect());
    c.device->Stop();
}

TEST(TcpReceiver, PeerResetEndsTheThreadWithTheErrorLogged)
{
    LogCapture log("receiver");
    Connected c(1u << 16);
    ASSERT_TRUE(c.Connect());
    // Closing with a byte unread resets the connection.
    ASSERT_EQ(c.device->Send("x", 1), 1);
    ASSERT_WAIT_FOR(c.peer.QueuedBytes() == 1, "the byte to reach the peer");
    c.peer.Close();
    EXPECT_TRUE(waitUntil([&] { return !c.device->IsConnected() && !c.device->IsRunning(); }, 2000));
    EXPECT_EQ(log.Count("Failed receive data (errno " + std::to_string(ECONNRESET) + ") "), 1u);
    EXPECT_EQ(log.Count("closed connection"), 0u);
    c.device->Stop();
}

TEST(TcpReceiver, ConcurrentSendsArriveWhole)
{
    Connected c(1u << 16);
    ASSERT_TRUE(c.Connect());
    const size_t size = 3u << 20; // far beyond the socket buffers: each send takes many partial sends
    std::vector<uint8_t> a(size, 'a'), b(size, 'b');
    std::atomic<int> results{0};
    std::thread ta([&] {
        results += c.device->Send(a.data(), static_cast<int32_t>(size)) == static_cast<int32_t>(size);
    });
    std::thread tb([&] {
        results += c.device->Send(b.data(), static_cast<int32_t>(size)) == static_cast<int32_t>(size);
    });
    std::vector<uint8_t> got;
    got.reserve(2 * size);
    c.peer.SetNonBlocking(false);
    std::vector<uint8_t> buffer(1u << 16);
    while (got.size() < 2 * size) {
        ssize_t r = c.peer.Receive(buffer.data(), buffer.size());
        ASSERT_GT(r, 0);
        got.insert(got.end(), buffer.begin(), buffer.begin() + r);
    }
    ta.join();
    tb.join();
    EXPECT_EQ(results.load(), 2);
    // One buffer after the other, never interleaved.
    const uint8_t first = got[0];
    EXPECT_TRUE(std::all_of(got.begin(), got.begin() + size, [&](uint8_t v) { return v == first; }));
    EXPECT_TRUE(std::all_of(got.begin() + size, got.end(), [&](uint8_t v) { return v != first; }));
    c.device->Stop();
}

TEST(TcpReceiver, SendThatCannotFinishFailsAndClosesTheConnection)
{
    LogCapture log("receiver");
    Connected c(1u << 16);
    c.device->SetSendTimeout(300);
    ASSERT_TRUE(c.Connect());
    std::vector<uint8_t> big(64u << 20, 1); // the peer reads nothing: the socket fills up
    const auto start = Clock::now();
    EXPECT_EQ(c.device->Send(big.data(), static_cast<int32_t>(big.size())), -1);
    EXPECT_LT(msSince(start), 3000);
    EXPECT_TRUE(waitUntil([&] { return !c.device->IsConnected() && !c.device->IsRunning(); }, 2000));
    EXPECT_GE(log.Count("Failed send data"), 1u);
    EXPECT_EQ(log.Count("(errno " + std::to_string(ETIMEDOUT) + "), closing connection"), 1u);
    EXPECT_EQ(c.device->Send("x", 1), -1); // no connection
    c.device->Stop();
}

TEST(TcpReceiver, RingThatCannotBeMadeFailsTheStart)
{
    LogCapture log("receiver");
    auto registry = std::make_shared<RingBufferRegistry>();
    OruEthProtoDevice device("Qelt", registry, 0);
    EXPECT_EQ(log.Count("Failed create RAW ring buffer Qelt_"), 1u);
    EXPECT_EQ(log.Count("(errno = " + std::to_string(EINVAL) + ")"), 1u);
    EXPECT_FALSE(device.Start());
    EXPECT_FALSE(device.IsRunning());
    EXPECT_EQ(log.Count("Failed start receiver"), 1u);
    EXPECT_EQ(log.Count("closed connection"), 0u);
}

TEST(TcpReceiver, RingIsNamedAfterTheReceiver)
{
    auto registry = std::make_shared<RingBufferRegistry>();
    OruEthProtoDevice device("Qelt", registry, 1u << 16);
    EXPECT_EQ(device.GetRing()->GetName(), ringNameFor("Qelt", &device));
    EXPECT_NE(registry->FindHeader(device.GetRing()->GetName(), RingBuffer::kByteRing), nullptr);
}
