// sensor-emulator: plays one sensor on a given address until interrupted, for watching the SDK's or a
// GenTL consumer's conversation with a sensor by hand.

#include "tools/emulator/DiscoveryResponder.h"
#include "tools/emulator/SensorEmulator.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

void usage(std::FILE* out)
{
    std::fputs(
        "usage: sensor-emulator --address IPv4 [options]\n"
        "  --address A        listen on A, ports 32000 (control) and 32001 (stream); e.g. 127.0.0.2\n"
        "  --probe-port N     accept and close connections on TCP port N, for the host's reachability\n"
        "                     probe (default 80; 0: none)\n"
        "  --width N          scan width, 64..2048 (default 64)\n"
        "  --height N         scan height, 64..1536 (default 64)\n"
        "  --rate HZ          scans per second (default 10)\n"
        "  --fast             send scans as fast as the connection takes them\n"
        "  --serial TEXT      serial number (default 22110042)\n"
        "  --model TEXT       model name\n"
        "  --first-id N       container id of the first scan (default 1)\n"
        "  --print-commands   print every command received\n"
        "  --discovery        also answer discovery and network set-up on UDP port 33001 of the address\n"
        "  --discovery-fault F  none, malformed, unknown-type, oversized or silent (default none)\n"
        "  --help             this text\n",
        out);
}

template <typename T> std::optional<T> number(std::string_view text)
{
    T v{};
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty())
        return std::nullopt;
    return v;
}

// Command text with its control characters made visible, so that what reaches the terminal is what
// the client sent and nothing it sent can drive the terminal.
std::string printable(const std::string& line)
{
    std::string out;
    for (unsigned char c : line) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    emu::EmulatorConfig config;
    bool haveAddress = false;
    bool print = false;
    bool discovery = false;
    emu::DiscoveryFault discoveryFault = emu::DiscoveryFault::None;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string_view(argv[++i]);
        };
        std::optional<std::string_view> v;
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--print-commands") {
            print = true;
        } else if (arg == "--discovery") {
            discovery = true;
        } else if (arg == "--fast") {
            config.frameRate = 0;
        } else if (!(v = value())) {
            ok = false;
        } else if (arg == "--address") {
            config.address = std::string(*v);
            haveAddress = true;
        } else if (arg == "--probe-port") {
            const auto n = number<uint16_t>(*v);
            ok = n.has_value();
            config.probePort = n && *n != 0 ? n : std::nullopt;
        } else if (arg == "--width") {
            const auto n = number<uint32_t>(*v);
            ok = n.has_value();
            config.width = n.value_or(0);
        } else if (arg == "--height") {
            const auto n = number<uint32_t>(*v);
            ok = n.has_value();
            config.height = n.value_or(0);
        } else if (arg == "--rate") {
            const auto n = number<double>(*v);
            ok = n && *n > 0;
            config.frameRate = n.value_or(0);
        } else if (arg == "--serial") {
            config.serialNumber = std::string(*v);
        } else if (arg == "--model") {
            config.modelName = std::string(*v);
        } else if (arg == "--discovery-fault") {
            const std::pair<std::string_view, emu::DiscoveryFault> faults[] = {
                {"none", emu::DiscoveryFault::None},
                {"malformed", emu::DiscoveryFault::MalformedJson},
                {"unknown-type", emu::DiscoveryFault::UnknownDeviceType},
                {"oversized", emu::DiscoveryFault::Oversized},
                {"silent", emu::DiscoveryFault::Silent},
            };
            ok = false;
            for (const auto& [name, fault] : faults)
                if (*v == name) {
                    discoveryFault = fault;
                    ok = true;
                }
        } else if (arg == "--first-id") {
            const auto n = number<uint64_t>(*v);
            ok = n.has_value();
            config.firstContainerId = n.value_or(1);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "sensor-emulator: bad option or value: %s\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    if (!haveAddress) {
        std::fputs("sensor-emulator: --address is required\n", stderr);
        usage(stderr);
        return 2;
    }

    // The signals are taken by sigwait below; threads started from here on inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::mutex printMutex;
    if (print) {
        config.onCommand = [&printMutex](const std::string& line) {
            std::lock_guard lk(printMutex);
            std::cout << "<- " << printable(line) << std::endl;
        };
    }
    try {
        emu::SensorEmulator sensor(config);
        sensor.start();
        std::unique_ptr<emu::DiscoveryResponder> responder;
        if (discovery) {
            emu::DiscoveryResponderConfig udp;
            udp.bindAddress = config.address;
            udp.fault = discoveryFault;
            udp.identity.serialNumber = config.serialNumber;
            udp.identity.articleNumber = config.articleNumber;
            udp.identity.mac = config.macAddress;
            udp.identity.ip = config.address;
            udp.identity.mask = config.subnetMask;
            udp.identity.gateway = config.gateway;
            udp.identity.firmwareVersion = config.firmwareVersion;
            udp.identity.hardwareVersion = config.hardwareVersion;
            udp.identity.userDefinedName = config.userName;
            responder = std::make_unique<emu::DiscoveryResponder>(udp);
            if (!responder->start())
                throw std::runtime_error("cannot open UDP port 33001 on " + config.address);
        }
        std::cout << "sensor-emulator: serial " << config.serialNumber << " on " << config.address
                  << " ports " << config.controlPort << "/" << config.streamPort
                  << (sensor.probeListening() ? ", probe port " + std::to_string(*config.probePort)
                                              : std::string())
                  << ", scans " << config.width << " x " << config.height << ", "
                  << sensor.scanTemplate().layout().containerSize << " bytes each; "
                  << "Ctrl-C stops" << std::endl;
        int sig = 0;
        sigwait(&signals, &sig);
        if (responder)
            responder->stop();
        sensor.stop();
        std::cout << "sensor-emulator: stopped after " << sensor.scansSent() << " scans" << std::endl;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sensor-emulator: %s\n", e.what());
        return 1;
    }
    return 0;
}
