// Receive path over loopback TCP: the receiver thread writing into a GenDC-sized byte ring with a
// reader draining it, against a plain blocking recv loop into one buffer, for the same bytes.  Also
// the resident memory the ring leaves behind after a long stream.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRun.h"
#include "platform/TcpSocket.h"
#include "sdk/stream/OruEthProtoDevice.h"
#include "sdk/stream/RingBuffer.h"

namespace {
using clock_type = std::chrono::steady_clock;
constexpr uint32_t kRingCapacity = 0x30000000; // the stream connection's ring
constexpr size_t kSendBlock = 4u << 20;

uint64_t residentBytes()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

void sendAll(TcpSocket& s, const std::vector<uint8_t>& block, uint64_t total)
{
    for (uint64_t sent = 0; sent < total;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), total - sent));
        if (const ssize_t done = s.SendAll(block.data(), n, 10000); done != static_cast<ssize_t>(n))
            bench::failSystem("sending on loopback", done);
        sent += n;
    }
}

// A listener on a free loopback port.
void listenOnLoopback(TcpListener& server)
{
    if (const int result = server.Listen("127.0.0.1", 0); result != 0)
        bench::failSystem("listening on 127.0.0.1", result);
}

// The sending end of the listener's one connection.
TcpSocket acceptPeer(TcpListener& server)
{
    TcpSocket peer = server.Accept(5000);
    if (!peer.IsOpen())
        bench::fail("accepting the receiver's connection on 127.0.0.1", 0, "none within 5 s");
    return peer;
}

// Plain recv into one buffer of `bufferBytes`, cycling through it (pre-faulted, never given back).
double plainLoop(uint64_t total, const std::vector<uint8_t>& block, size_t bufferBytes)
{
    TcpListener server;
    listenOnLoopback(server);
    TcpSocket client;
    client.Open();
    client.SetReceiveBuffer(0x400000);
    if (const int result = client.StartConnect("127.0.0.1", server.Port()); result < 0)
        bench::failSystem("connecting to 127.0.0.1", result);
    TcpSocket peer = acceptPeer(server);
    std::vector<uint8_t> buffer(bufferBytes, 0);
    size_t at = 0;
    const auto start = clock_type::now();
    std::thread sender([&] { sendAll(peer, block, total); });
    uint64_t got = 0;
    while (got < total) {
        ssize_t r = client.Receive(buffer.data() + at, buffer.size() - at);
        if (r < 0)
            bench::failSystem("receiving on loopback", r);
        if (r == 0)
            bench::fail("receiving on loopback", 0, "the sender closed the connection early");
        got += static_cast<uint64_t>(r);
        at = (at + static_cast<size_t>(r)) % buffer.size();
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    sender.join();
    return static_cast<double>(got) / seconds / 1e9;
}

// The receiver into its ring, a reader consuming everything as it comes.
double ringPath(uint64_t total, const std::vector<uint8_t>& block, uint32_t ringCapacity,
                uint64_t& residentPeak)
{
    TcpListener server;
    listenOnLoopback(server);
    auto registry = std::make_shared<RingBufferRegistry>();
    OruEthProtoDevice device("Qelt", registry, ringCapacity);
    RingBufferRAW reader(device.GetRing()->GetName(), registry);
    reader.Attach();
    uint8_t* p;
    uint32_t n;
    reader.SkipToWriter(p, n);
    device.SetIp("127.0.0.1");
    device.SetPort(server.Port());
    device.Start();
    TcpSocket peer = acceptPeer(server);
    for (const auto deadline = clock_type::now() + std::chrono::seconds(10); !device.IsConnected();) {
        if (clock_type::now() > deadline)
            bench::fail("OruEthProtoDevice::Start", 0, "not connected after 10 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto start = clock_type::now();
    std::thread sender([&] { sendAll(peer, block, total); });
    uint64_t got = 0;
    uint32_t done = 0;
    volatile uint8_t touch = 0;
    while (got < total) {
        n = done;
        reader.Read(p, n);
        if (n == 0) {
            done = 0;
            // Like the decoder, which waits when the ring is empty.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        touch = touch + p[0];
        // The resident set while streaming, not only at the end (about every 256 MiB).
        if ((got >> 28) != ((got + n) >> 28))
            residentPeak = std::max(residentPeak, residentBytes());
        got += n;
        done = n;
    }
    n = done;
    reader.Read(p, n);
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    sender.join();
    residentPeak = std::max(residentPeak, residentBytes());
    device.Stop();
    return static_cast<double>(got) / seconds / 1e9;
}
} // namespace

int main(int argc, char** argv)
{
    const bench::Mode mode = bench::parseMode(argc, argv);
    const uint64_t total = bench::byMode<uint64_t>(mode, 10'000'000'000ull, 2ull << 30, 64ull << 20);
    // A smoke run streams through a ring of 32 MiB: filling the full ring's pages alone would take seconds.
    const uint32_t ringCapacity = mode == bench::Mode::kSmoke ? (32u << 20) : kRingCapacity;
    std::vector<uint8_t> block(kSendBlock);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i * 131 + 7);

    const uint64_t before = residentBytes();
    double smallBest = 0, plainBest = 0, ringBest = 0;
    uint64_t resident = 0;
    for (int round = 0; round < (mode == bench::Mode::kSmoke ? 1 : 2); ++round) {
        smallBest = std::max(smallBest, plainLoop(total / 2, block, kSendBlock));
        plainBest = std::max(plainBest, plainLoop(total / 2, block, ringCapacity));
        ringBest = std::max(ringBest, ringPath(total / 2, block, ringCapacity, resident));
    }
    uint64_t residentLong = 0;
    ringPath(total, block, ringCapacity, residentLong);
    std::printf(
        "receive plain recv loop: into a cache-sized %zu MiB buffer %.2f GB/s, into a ring-sized buffer %.2f "
        "GB/s; "
        "receiver into ring (released blocks' pages moved ahead of the writer) %.2f GB/s (%.1f GB each)\n",
        kSendBlock >> 20, smallBest, plainBest, ringBest, total / 2 / 1e9);
    std::printf("RATIO receive_ring_vs_plain_recv %.3f target >= 0.9\n", ringBest / plainBest);
    std::printf("RATIO receive_ring_vs_plain_recv_cache_sized %.3f target >= 0.9\n", ringBest / smallBest);
    std::printf(
        "resident while and after %.1f GB went through a %u MiB ring, highest: %.1f MiB (process before: "
        "%.1f MiB)\n",
        total / 1e9, ringCapacity >> 20, residentLong / 1048576.0, before / 1048576.0);
    std::printf("RATIO resident_vs_ring_capacity %.4f target <= 0.125\n",
                static_cast<double>(residentLong) / ringCapacity);
    return 0;
}
