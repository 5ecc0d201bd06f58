// Command round trip over loopback: "GetExposureTime" through the command channel to the sensor
// emulator and back as an XML reply (receiver, container decoder, consumer, reply handler, waiting
// caller), against a plain TCP peer that answers with the same reply bytes at once, measured trip by trip
// in turn with it.  The same command on a bare socket to an emulator shows the emulator's own share.
// Where the machine lets it, the peers' threads (emulators, echo) run on one core, the calling thread
// on a second and the SDK's threads on a third (see BenchPlacement.h): left to the scheduler, a peer
// woken on the caller's own core answered in a third of the time of one woken on another.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchPlacement.h"
#include "bench/BenchRun.h"
#include "platform/TcpSocket.h"
#include "tests/sdk_control/ControlLink.h"
#include "tools/emulator/LoopbackAddress.h"
#include "tools/emulator/SensorEmulator.h"

namespace {
using clock_type = std::chrono::steady_clock;

struct Figures {
    double medianUs = 0;
    double p99Us = 0;
};

Figures summarise(std::vector<double>& samples)
{
    if (samples.empty())
        return {};
    std::sort(samples.begin(), samples.end());
    Figures figures;
    figures.medianUs = samples[samples.size() / 2];
    figures.p99Us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    return figures;
}

// A connected client socket with Nagle off, or a closed one.
TcpSocket connectTo(const std::string& address, uint16_t port)
{
    TcpSocket client;
    client.Open();
    client.SetNonBlocking(true);
    int error = 0;
    if (client.StartConnect(address, port) < 0 ||
        client.WaitConnected(5000, &error) != TcpSocket::WaitResult::Ready)
        return TcpSocket();
    client.SetNonBlocking(false);
    client.SetNoDelay(true);
    return client;
}

// Reads one reply container as the SDK's receiver does: whatever the socket holds, into one buffer,
// until the length its header names has arrived.  Returns its size, 0 on a failure.
size_t receiveContainer(TcpSocket& socket, std::vector<uint8_t>& buffer)
{
    size_t have = 0;
    size_t need = 8;
    while (have < need) {
        const ssize_t got = socket.Receive(buffer.data() + have, buffer.size() - have);
        if (got <= 0)
            return 0;
        have += static_cast<size_t>(got);
        if (have >= 8 && need == 8) {
            uint32_t length = 0;
            std::memcpy(&length, buffer.data() + 4, 4);
            need = std::clamp<size_t>(length, 8, buffer.size());
        }
    }
    return have;
}

// The reference: a peer that answers each command line at once with the bytes the emulator answers it
// with, so that it moves the same bytes both ways as the command channel and does no work of its own.
class CannedReplyPeer {
public:
    explicit CannedReplyPeer(std::vector<uint8_t> reply) : reply_(std::move(reply))
    {
        if (server_.Listen("127.0.0.1", 0) != 0)
            return;
        client_ = connectTo("127.0.0.1", server_.Port());
        peer_ = server_.Accept(5000);
        peer_.SetNoDelay(true);
        thread_ = std::thread([this] {
            char buffer[4096];
            while (true) {
                const ssize_t got = peer_.Receive(buffer, sizeof buffer);
                if (got <= 0)
                    return;
                for (ssize_t i = 0; i < got; ++i)
                    if (buffer[i] == '\r' && peer_.SendAll(reply_.data(), reply_.size(), 5000) !=
                                                 static_cast<ssize_t>(reply_.size()))
                        return;
            }
        });
    }
    ~CannedReplyPeer()
    {
        client_.Shutdown();
        if (thread_.joinable())
            thread_.join();
    }
    TcpSocket& Client() { return client_; }

private:
    std::vector<uint8_t> reply_;
    TcpListener server_;
    TcpSocket client_;
    TcpSocket peer_;
    std::thread thread_;
};

double elapsedUs(clock_type::time_point started)
{
    return std::chrono::duration<double, std::micro>(clock_type::now() - started).count();
}

void sendLine(TcpSocket& socket, const std::string& line, const char* peer)
{
    if (const ssize_t sent = socket.SendAll(line.data(), line.size(), 5000);
        sent != static_cast<ssize_t>(line.size()))
        bench::failSystem(std::string("sending the command to the ") + peer, sent);
}

size_t receiveReply(TcpSocket& socket, std::vector<uint8_t>& buffer, const char* peer)
{
    const size_t size = receiveContainer(socket, buffer);
    if (size == 0)
        bench::fail(std::string("receiving the reply of the ") + peer, 0,
                    "the connection failed or closed before the reply was whole");
    return size;
}

// One round trip of `line` on a bare socket to `peer`, its reply read whole; a failure ends the benchmark.
double bareRoundTrip(TcpSocket& socket, const std::string& line, std::vector<uint8_t>& buffer,
                     const char* peer)
{
    const auto started = clock_type::now();
    sendLine(socket, line, peer);
    receiveReply(socket, buffer, peer);
    return elapsedUs(started);
}

struct Round {
    Figures echo, bare, command;
};

// One round: `count` round trips on each path, the three paths taking turns trip by trip (in a rotating
// order), so that whatever else the machine does falls on all three alike.
Round runRound(const std::string& name, int count, const bench::Placement& where)
{
    const std::string line = name + "\r";
    std::set<int> threads = bench::threadIds();
    emu::EmulatorConfig bareConfig;
    bareConfig.address = emu::uniqueLoopbackAddress();
    emu::SensorEmulator bareEmulator(bareConfig);
    bareEmulator.start();
    threads = bench::pinNewThreads(threads, where.peers);
    TcpSocket bare = connectTo(bareConfig.address, bareConfig.controlPort);
    if (!bare.IsOpen())
        bench::fail("connecting to the emulator at " + bareConfig.address, 0, "no connection within 5 s");
    std::vector<uint8_t> buffer(1 << 16);

    // The emulator's answer to the command, for the reference to send back byte for byte.
    for (int i = 0; i < 100; ++i) // warm-up
        bareRoundTrip(bare, line, buffer, "bare emulator");
    sendLine(bare, line, "bare emulator");
    const size_t replySize = receiveReply(bare, buffer, "bare emulator");
    CannedReplyPeer echo(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(replySize)));

    emu::EmulatorConfig config;
    config.address = emu::uniqueLoopbackAddress();
    emu::SensorEmulator emulator(config);
    emulator.start();
    threads = bench::pinNewThreads(threads, where.peers);
    ControlLink link;
    if (!link.Start(config.address))
        bench::fail("starting the command channel to the emulator at " + config.address, -1, "no connection");
    bench::pinNewThreads(threads, where.sdk);
    SettingValue value;
    const auto readCommand = [&] {
        const SDKError result = link.Commands().ReadCommand(name, value, VALUE_CURRENT);
        if (!result.ok())
            bench::fail("ReadCommand(" + name + ")", result.code, result.message);
    };
    for (int i = 0; i < 100; ++i) { // warm-up: connection, caches, the emulator's first answers
        readCommand();
        bareRoundTrip(echo.Client(), line, buffer, "canned-reply peer");
    }

    std::vector<double> echoSamples, bareSamples, commandSamples;
    for (int i = 0; i < count; ++i) {
        for (int turn = 0; turn < 3; ++turn) {
            switch ((i + turn) % 3) {
            case 0:
                echoSamples.push_back(bareRoundTrip(echo.Client(), line, buffer, "canned-reply peer"));
                break;
            case 1:
                bareSamples.push_back(bareRoundTrip(bare, line, buffer, "bare emulator"));
                break;
            default: {
                const auto started = clock_type::now();
                readCommand();
                commandSamples.push_back(elapsedUs(started));
                break;
            }
            }
        }
    }
    link.Stop();
    emulator.stop();
    bare.Close();
    bareEmulator.stop();
    return {summarise(echoSamples), summarise(bareSamples), summarise(commandSamples)};
}
} // namespace

int main(int argc, char** argv)
{
    const bench::Mode mode = bench::parseMode(argc, argv);
    const int count = bench::byMode(mode, 10000, 1000, 50);
    const std::string name = "GetExposureTime";
    // Rounds of round trips taking turns (echo, bare emulator, command channel), so that load hits all
    // three; each ratio is the median of the rounds' ratios, with their spread.
    const int rounds = mode == bench::Mode::kSmoke ? 1 : 5;
    const bench::Placement where = bench::placement(3, mode);
    if (where.placed()) {
        bench::pinThread(0, where.caller.front());
        std::printf("cores: peers (emulators, echo) %d, calling thread %d, SDK's threads %d\n",
                    where.peers.front(), where.caller.front(), where.sdk.front());
    } else {
        std::printf(
            "a smoke run, or fewer than three cores allowed: threads left where the scheduler puts them\n");
    }
    std::vector<double> medianRatios, p99Ratios, bareMedianRatios, bareP99Ratios;
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("round trips: %d each, %d rounds\n", count, rounds);
    for (int round = 0; round < rounds; ++round) {
        const Round figures = runRound(name, count, where);
        const Figures& echo = figures.echo;
        const Figures& bare = figures.bare;
        const Figures& command = figures.command;
        std::printf(
            "round %d: canned-reply echo median %8.1f us p99 %8.1f us | emulator, bare median %8.1f us p99 "
            "%8.1f us | command channel median %8.1f us p99 %8.1f us\n",
            round, echo.medianUs, echo.p99Us, bare.medianUs, bare.p99Us, command.medianUs, command.p99Us);
        medianRatios.push_back(ratio(command.medianUs, echo.medianUs));
        p99Ratios.push_back(ratio(command.p99Us, echo.p99Us));
        bareMedianRatios.push_back(ratio(command.medianUs, bare.medianUs));
        bareP99Ratios.push_back(ratio(command.p99Us, bare.p99Us));
    }
    const auto report = [rounds](const char* what, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::printf("RATIO %s %.2f target <= 2 (median of %d alternating rounds, spread %.2f .. %.2f)\n",
                    what, v[v.size() / 2], rounds, v.front(), v.back());
    };
    report("command_vs_echo_median", medianRatios);
    report("command_vs_echo_p99", p99Ratios);
    // The same command on a bare socket to the same emulator: the SDK's own share, the emulator's
    // reply time taken out.  For information; the targets are the lines above.
    const auto inform = [rounds](const char* what, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::printf("command_vs_bare_emulator_%s %.2f (median of %d rounds, spread %.2f .. %.2f)\n", what,
                    v[v.size() / 2], rounds, v.front(), v.back());
    };
    inform("median", bareMedianRatios);
    inform("p99", bareP99Ratios);
    return 0;
}
