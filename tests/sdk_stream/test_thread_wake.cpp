// ctest-labels: tsan
// The threads of a connection sleep until something happens, and a disconnect wakes all of them at
// once: every thread of the engine is asleep (counted by the sleeps themselves, in the engine's own
// counters, whatever other threads of the process do) before the disconnect, none is after it, and no
// sleep ended by running out its time-out meanwhile.  The engines' waits for
// events have no time-out at all, so a thread the disconnect failed to wake would keep it from ever
// returning, and the test fails by its deadline instead of passing slowly.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/TcpSocket.h"
#include "sdk/stream/GenDCNetworkEngine.h"
#include "sdk/stream/OruNetworkEngine.h"
#include "sdk/stream/WakeSignal.h"
#include "tests/support/WaitFor.h"

namespace {

// The stream engine's three threads: receiver, decoder, consumer.
constexpr int32_t kEngineThreads = 3;

// Runs Disconnect on a thread of its own and waits for it with the default deadline.  A disconnect
// that never returns leaves its thread (and the engine it holds) behind and fails the test.
bool disconnectReturns(const std::shared_ptr<NetworkEngine>& engine)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread stopper([engine, done] {
        engine->Disconnect();
        done->store(true);
    });
    if (!testwait::WaitFor([&] { return done->load(); })) {
        stopper.detach();
        return false;
    }
    stopper.join();
    return true;
}

struct EngineCase {
    const char* name;
    std::shared_ptr<NetworkEngine> (*make)();
    int32_t threads;
};

const EngineCase kEngines[] = {
    {"GenDC stream", [] { return std::shared_ptr<NetworkEngine>(std::make_shared<GenDCNetworkEngine>()); },
     kEngineThreads},
    // The control channel decodes its replies on the receive thread.
    {"control channel", [] { return std::shared_ptr<NetworkEngine>(std::make_shared<OruNetworkEngine>()); },
     1},
};

} // namespace

TEST(ThreadWake, AnIdleConnectionSleepsAndDisconnectWakesEveryThreadAtOnce)
{
    for (const EngineCase& c : kEngines) {
        SCOPED_TRACE(c.name);
        TcpListener server;
        ASSERT_EQ(server.Listen("127.0.0.1", 0), 0);
        auto engine = c.make();
        engine->Init();
        engine->Connect("127.0.0.1", server.Port());
        TcpSocket peer = server.Accept(5000);
        ASSERT_TRUE(peer.IsOpen());
        ASSERT_WAIT_FOR(engine->IsConnected(), "the connection");
        // The peer sends nothing: every thread goes to sleep and stays there.
        ASSERT_WAIT_FOR(engine->Sleeps().asleep == c.threads, "every thread asleep");
        const uint64_t timedOut = engine->Sleeps().timedOut;

        ASSERT_TRUE(disconnectReturns(engine)) << "a thread slept through the disconnect";
        EXPECT_FALSE(engine->IsRunning());
        EXPECT_EQ(engine->Sleeps().asleep, 0);
        EXPECT_EQ(engine->Sleeps().timedOut, timedOut) << "a thread ran out its time-out instead of waking";
    }
}

TEST(ThreadWake, DisconnectWakesAReceiverWaitingToConnectAgain)
{
    // A port nobody listens on: the receiver fails, then sleeps its reconnect delay (an hour here).
    uint16_t closedPort = 0;
    {
        TcpListener probe;
        ASSERT_EQ(probe.Listen("127.0.0.1", 0), 0);
        closedPort = probe.Port();
    }
    auto engine = std::make_shared<GenDCNetworkEngine>();
    engine->Init();
    engine->GetReceiver()->SetReconnectDelay(3600 * 1000);
    engine->Connect("127.0.0.1", closedPort);
    ASSERT_WAIT_FOR(engine->Sleeps().asleep == kEngineThreads, "every thread asleep");
    const uint64_t timedOut = engine->Sleeps().timedOut;

    ASSERT_TRUE(disconnectReturns(engine)) << "a thread slept through the disconnect";
    EXPECT_FALSE(engine->IsRunning());
    EXPECT_EQ(engine->Sleeps().asleep, 0);
    EXPECT_EQ(engine->Sleeps().timedOut, timedOut);
    EXPECT_FALSE(engine->IsConnected());
}

TEST(ThreadWake, AReceiverHeldBackByAFullRingWakesWhenTheReaderReleases)
{
    // Decoder and consumer of the control engine never run here: a reader of the receiver's ring that
    // releases by hand shows that the receiver sleeps while the ring is full and wakes on the release.
    TcpListener server;
    ASSERT_EQ(server.Listen("127.0.0.1", 0), 0);
    auto registry = std::make_shared<RingBufferRegistry>();
    OruEthProtoDevice device("WakeTest", registry, 1u << 16);
    RingBufferRAW reader(device.GetRing()->GetName(), registry);
    ASSERT_EQ(reader.Attach(), 0);
    uint8_t* p = nullptr;
    uint32_t n = 0;
    reader.SkipToWriter(p, n);
    device.SetIp("127.0.0.1");
    device.SetPort(server.Port());
    ASSERT_TRUE(device.Start());
    TcpSocket peer = server.Accept(5000);
    ASSERT_TRUE(peer.IsOpen());
    ASSERT_WAIT_FOR(device.IsConnected(), "the connection");

    const uint32_t slots = reader.GetSlotCount();
    std::vector<uint8_t> bytes(2 * slots, 0x5A);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        sent.store(peer.SendAll(bytes.data(), bytes.size(), 60000) == static_cast<ssize_t>(bytes.size()));
    });
    // A failed assertion below leaves the loop early: the sender still ends, its peer gone.
    struct Joiner {
        std::thread& thread;
        OruEthProtoDevice& device;
        ~Joiner()
        {
            device.Stop();
            thread.join();
        }
    } joiner{sender, device};
    uint64_t total = 0;
    while (total < bytes.size()) {
        // Until the ring is full (the writer leaves one slot) or the rest has arrived.
        ASSERT_WAIT_FOR((reader.Read(p, n = 0), n == slots - 1 || total + n == bytes.size()), "a full ring");
        if (n == slots - 1) {
            ASSERT_WAIT_FOR(device.Sleeps().asleep.load() > 0, "the receiver asleep");
        }
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_EQ(p[i], 0x5A);
        total += n;
        reader.Read(p, n); // releases everything: the receiver must wake and go on
    }
    ASSERT_WAIT_FOR(sent.load(), "every byte sent");
    EXPECT_EQ(device.Sleeps().timedOut.load(), 0u) << "a sleep ran out its time-out";
}
