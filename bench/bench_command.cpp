// Command round trip over loopback: "GetExposureTime" through the command channel to the sensor
// emulator and back as an XML reply (receiver, container decoder, consumer, reply handler, waiting
// caller), against a plain TCP echo of the same bytes measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

// Round trips of `line` to a thread that sends back every byte it receives.
Figures echoRoundTrips(const std::string& line, int count)
{
    TcpListener server;
    if (!server.Listen("127.0.0.1", 0))
        return {};
    TcpSocket client;
    client.Open();
    client.SetNonBlocking(true);
    if (client.StartConnect("127.0.0.1", server.Port()) < 0)
        return {};
    TcpSocket peer = server.Accept(5000);
    int error = 0;
    if (client.WaitConnected(5000, &error) != TcpSocket::WaitResult::Ready)
        return {};
    client.SetNonBlocking(false);
    client.SetNoDelay(true);
    peer.SetNoDelay(true);
    std::thread echo([&peer] {
        char buffer[4096];
        while (true) {
            const ssize_t got = peer.Receive(buffer, sizeof buffer);
            if (got <= 0 || peer.SendAll(buffer, static_cast<size_t>(got), 5000) != got)
                return;
        }
    });
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(count));
    std::vector<char> back(line.size());
    for (int i = 0; i < count; ++i) {
        const auto started = clock_type::now();
        client.SendAll(line.data(), line.size(), 5000);
        size_t have = 0;
        while (have < line.size()) {
            const ssize_t got = client.Receive(back.data() + have, back.size() - have);
            if (got <= 0)
                break;
            have += static_cast<size_t>(got);
        }
        samples.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - started).count());
    }
    client.Shutdown();
    client.Close();
    echo.join();
    return summarise(samples);
}

// The same command to the emulator over a bare socket, reading its reply container: the emulator's own
// share of the round trip.
Figures emulatorRoundTrips(const std::string& line, int count)
{
    emu::EmulatorConfig config;
    config.address = emu::uniqueLoopbackAddress();
    emu::SensorEmulator emulator(config);
    emulator.start();
    TcpSocket client;
    client.Open();
    client.SetNonBlocking(true);
    int error = 0;
    if (client.StartConnect(config.address, config.controlPort) < 0 ||
        client.WaitConnected(5000, &error) != TcpSocket::WaitResult::Ready)
        return {};
    client.SetNonBlocking(false);
    client.SetNoDelay(true);
    std::vector<double> samples;
    std::vector<uint8_t> reply(1 << 16);
    for (int i = -100; i < count; ++i) {
        const auto started = clock_type::now();
        client.SendAll(line.data(), line.size(), 5000);
        size_t have = 0;
        size_t need = 8;
        while (have < need) {
            const ssize_t got = client.Receive(reply.data() + have, need - have);
            if (got <= 0)
                return summarise(samples);
            have += static_cast<size_t>(got);
            if (have == 8 && need == 8) {
                uint32_t length = 0;
                std::memcpy(&length, reply.data() + 4, 4);
                need = std::clamp<size_t>(length, 8, reply.size());
            }
        }
        if (i >= 0)
            samples.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - started).count());
    }
    client.Close();
    emulator.stop();
    return summarise(samples);
}

Figures commandRoundTrips(const std::string& name, int count, int& failures)
{
    emu::EmulatorConfig config;
    config.address = emu::uniqueLoopbackAddress();
    emu::SensorEmulator emulator(config);
    emulator.start();
    ControlLink link;
    if (!link.Start(config.address)) {
        failures = count;
        return {};
    }
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(count));
    SettingValue value;
    for (int i = 0; i < 100; ++i) // warm-up: connection, caches, the emulator's first answers
        link.Commands().ReadCommand(name, value, VALUE_CURRENT);
    for (int i = 0; i < count; ++i) {
        const auto started = clock_type::now();
        if (!link.Commands().ReadCommand(name, value, VALUE_CURRENT).ok())
            ++failures;
        samples.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - started).count());
    }
    link.Stop();
    emulator.stop();
    return summarise(samples);
}
} // namespace

int main(int argc, char** argv)
{
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int count = quick ? 1000 : 10000;
    const std::string name = "GetExposureTime";
    // Alternating rounds (echo, bare emulator, command channel), so that load hits all three; each
    // ratio is the median of the rounds' ratios, with their spread.
    const int rounds = 5;
    std::vector<double> medianRatios, p99Ratios;
    int failures = 0;
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("round trips: %d each, %d rounds\n", count, rounds);
    for (int round = 0; round < rounds; ++round) {
        const Figures echo = echoRoundTrips(name + "\r", count);
        const Figures bare = emulatorRoundTrips(name + "\r", count);
        const Figures command = commandRoundTrips(name, count, failures);
        std::printf(
            "round %d: tcp echo median %8.1f us p99 %8.1f us | emulator, bare median %8.1f us p99 %8.1f "
            "us | command channel median %8.1f us p99 %8.1f us\n",
            round, echo.medianUs, echo.p99Us, bare.medianUs, bare.p99Us, command.medianUs, command.p99Us);
        medianRatios.push_back(ratio(command.medianUs, echo.medianUs));
        p99Ratios.push_back(ratio(command.p99Us, echo.p99Us));
    }
    std::printf("command channel failures: %d\n", failures);
    const auto report = [rounds](const char* what, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::printf("RATIO %s %.2f target <= 2 (median of %d alternating rounds, spread %.2f .. %.2f)\n",
                    what, v[v.size() / 2], rounds, v.front(), v.back());
    };
    report("command_vs_echo_median", medianRatios);
    report("command_vs_echo_p99", p99Ratios);
    return failures == 0 ? 0 : 1;
}
