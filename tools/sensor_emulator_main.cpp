// sensor-emulator: plays one sensor on a given address until interrupted, for watching the SDK's or a
// GenTL consumer's conversation with a sensor by hand.  With --stdin-commands a program that started it
// switches faults on through its standard input (stream faults, dropped connections, a sensor that stops
// answering), one command a line, each answered on standard output by a line beginning "ok " or
// "error ".

#include "tools/emulator/DiscoveryResponder.h"
#include "tools/emulator/SensorEmulator.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// Goes to stdout with exit status 0 when asked for by --help, and to stderr with status 2 after a
// command-line error, so a script's captured output stays free of it.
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
        "  --phase MS         with --rate: send each scan MS milliseconds after a multiple of the period on\n"
        "                     the machine's steady clock (two emulators half a period apart stay so)\n"
        "  --fast             send scans as fast as the connection takes them\n"
        "  --serial TEXT      serial number (default 22110042)\n"
        "  --model TEXT       model name\n"
        "  --first-id N       container id of the first scan (default 1)\n"
        "  --print-commands   print every command received\n"
        "  --discovery        also answer discovery and network set-up on UDP port 33001 of the address\n"
        "  --discovery-fault F  none, malformed, unknown-type, oversized or silent (default none)\n"
        "  --discovery-any    answer discovery on every address (broadcasts too), not only on --address\n"
        "  --connected-to A   discovery says the sensor is in use by host A (default: by none)\n"
        "  --stdin-commands   read commands on standard input:\n"
        "                       id-gap N          skip N container ids before the next scan\n"
        "                       drop-connections  close the control and stream connections now\n"
        "                       stop-answering    carry commands out but answer none, connections kept\n"
        "                       resume-answering  answer the commands that come from now on\n"
        "                       scan-limit N      send at most N scans per acquisition (0: no limit)\n"
        "                       scans-sent        answer the number of scans sent so far\n"
        "                       commands          answer the number of command lines received so far\n"
        "  --exit-at-input-end  stop when standard input ends: started with a pipe there, it stops when the\n"
        "                     program holding the pipe's other end closes it or ends, however it ends\n"
        "  --help             this text\n",
        out);
}

// Accepts a text only if the whole of it is one number that fits T. "12x" stops from_chars before
// the end, "65536" is out of range for uint16_t, and "-1" or a leading space does not parse as
// unsigned; each gives nullopt, as does an empty text. For double, "inf" and "nan" do parse, so
// callers check for them where it matters.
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
    // The bytes are taken as unsigned char: a plain char may be negative from 0x80 up, and would
    // then reach "%02X" sign-extended, as eight digits instead of two.
    for (unsigned char c : line) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            // Four characters and the terminating null are needed; the byte 0x0A, for example,
            // becomes the text \x0A, which also keeps a line feed from splitting the printed line.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

// One command line of --stdin-commands; the answer line without its line feed.
std::string runCommand(emu::SensorEmulator& sensor, std::string_view line)
{
    // Without a space find gives npos, and substr(0, npos) is the whole line. Only the first space
    // separates, so "id-gap  5" with two spaces leaves " 5" as the argument, which number refuses.
    const size_t space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    const std::string_view argument =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (word == "id-gap") {
        const auto n = number<uint64_t>(argument);
        // A gap of 0 would skip nothing and is refused, whereas scan-limit takes 0 because there
        // it means no limit.
        if (!n || *n == 0)
            return "error id-gap needs a count above 0";
        return "ok id-gap " + std::to_string(sensor.injectIdGap(*n));
    }
    // Commands that take no argument test for that in the same condition, so "drop-connections
    // now" matches no branch and falls through to the unknown-command answer.
    if (word == "drop-connections" && argument.empty()) {
        sensor.dropStreamConnection();
        sensor.dropControlConnection();
        return "ok drop-connections";
    }
    if (word == "stop-answering" && argument.empty()) {
        // The override suppresses the replies only. It stays set until resume-answering clears it,
        // across any number of commands in between.
        emu::ReplyOverride silent;
        silent.noReply = true;
        sensor.setReplyOverrideForEveryWord(silent);
        return "ok stop-answering";
    }
    if (word == "resume-answering" && argument.empty()) {
        // An empty optional removes the override set by stop-answering; without an earlier
        // stop-answering the command still answers ok.
        sensor.setReplyOverrideForEveryWord(std::nullopt);
        return "ok resume-answering";
    }
    if (word == "scan-limit") {
        const auto n = number<uint64_t>(argument);
        if (!n)
            return "error scan-limit needs a count";
        sensor.setScanLimit(*n);
        return "ok scan-limit " + std::to_string(*n);
    }
    if (word == "scans-sent" && argument.empty())
        return "ok scans-sent " + std::to_string(sensor.scansSent());
    if (word == "commands" && argument.empty())
        return "ok commands " + std::to_string(sensor.commands().size());
    // The line is echoed through printable, so control characters in it cannot break the answer
    // into several lines.
    return "error unknown command: " + printable(std::string(line));
}

// Waits for SIGINT or SIGTERM, or with `exitAtInputEnd` for the end of standard input; with `commands`,
// runs the command lines arriving on standard input meanwhile (until its end).
void serve(emu::SensorEmulator& sensor, const sigset_t& signals, bool commands, bool exitAtInputEnd,
           std::mutex& print_mutex)
{
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0)
        throw std::runtime_error("signalfd failed");
    std::string pending;
    // Standard input is watched if either option needs it. With neither it is never read, so an
    // emulator started by hand leaves the terminal's input alone.
    bool input_open = commands || exitAtInputEnd;
    for (;;) {
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Once input has ended, only the first entry is polled. A closed pipe stays ready for
        // ever, and polling it further would turn this wait into a busy loop.
        if (poll(fds, input_open ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // The signal is looked at before the input, so a stop request wins over commands that
        // arrived in the same wake-up. The descriptor need not be read, as the loop ends here.
        if (fds[0].revents != 0)
            break;
        // Any event counts, not only POLLIN: when the other end of a pipe closes, poll may report
        // just POLLHUP, and the read below then returns 0 and shows the end.
        if (input_open && fds[1].revents != 0) {
            char chunk[256];
            const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
            // A read error is handled like the end of input. With exitAtInputEnd the emulator
            // stops, otherwise it keeps serving and waits for a signal alone. An unfinished last
            // line, without its line feed, is not run.
            if (n <= 0) {
                if (exitAtInputEnd)
                    break;
                input_open = false;
                continue;
            }
            // With --exit-at-input-end alone the bytes are read and thrown away, which is needed
            // to get through to the end of input.
            if (!commands)
                continue;
            pending.append(chunk, static_cast<size_t>(n));
            // One read may bring several lines or part of one. After "scan-limit 5\nscans-" the
            // first command runs and "scans-" waits in pending until a later read completes it.
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                // Lines ending in CR LF are accepted too; with the CR left on, "commands\r" would
                // match no command word.
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                // The command runs before the mutex is taken, so the lock is not held during calls
                // into the emulator. It covers just the output, keeping an answer and a "<- " line
                // of the command hook from mixing.
                const std::string answer = runCommand(sensor, line);
                std::lock_guard lk(print_mutex);
                std::cout << answer << std::endl;
            }
            // A line longer than any command is not one.
            if (pending.size() > 1024)
                pending.clear();
        }
    }
    close(signal_fd);
}

} // namespace

// Exit status: 0 after --help or a normal stop, 1 when starting or serving fails with an
// exception, 2 for a bad command line.
int main(int argc, char** argv)
{
    emu::EmulatorConfig config;
    bool haveAddress = false;
    bool print = false;
    bool discovery = false;
    // This flag, connectedTo and discoveryFault are used only when --discovery is given too; alone
    // they are accepted and change nothing.
    bool discoveryAny = false;
    bool stdinCommands = false;
    bool exitAtInputEnd = false;
    std::string connectedTo = "none";
    emu::DiscoveryFault discoveryFault = emu::DiscoveryFault::None;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument as the option's value and moves i onto it, so the loop does not
        // see it as an option. It is called at most once per option.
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
        } else if (arg == "--discovery-any") {
            discoveryAny = true;
        } else if (arg == "--stdin-commands") {
            stdinCommands = true;
        } else if (arg == "--exit-at-input-end") {
            exitAtInputEnd = true;
        } else if (arg == "--fast") {
            // A frame rate of 0 stands for sending without pacing, which is why --rate refuses 0.
            // Both options write the same field, so the later one on the command line wins.
            config.frameRate = 0;
        } else if (!(v = value())) {
            // Options without a value have to be tested above this branch, because testing it
            // consumes the next argument. Branches below it can rely on v holding a value.
            ok = false;
        } else if (arg == "--address") {
            config.address = std::string(*v);
            haveAddress = true;
        } else if (arg == "--probe-port") {
            const auto n = number<uint16_t>(*v);
            ok = n.has_value();
            // Port 0 is turned into an empty optional, meaning no probe listener. A text that is
            // no port also gives an empty one, but ok is then false and the program ends below.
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
            // NaN fails this comparison as well, so it is refused together with zero and negative
            // rates.
            ok = n && *n > 0;
            config.frameRate = n.value_or(0);
        } else if (arg == "--phase") {
            const auto n = number<double>(*v);
            // "inf" and "nan" parse as double, hence the test for a finite value. The -1 stored on
            // failure is never used, since the error return follows.
            ok = n && std::isfinite(*n) && *n >= 0;
            config.phaseMs = ok ? *n : -1;
        } else if (arg == "--connected-to") {
            connectedTo = std::string(*v);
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
            // Starts as a failure and becomes true only on an exact, case-sensitive match with a
            // name in the table.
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
            // When a value was taken, i already points at it: "--width abc" reports "abc", while a
            // final "--width" with nothing after it reports "--width".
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
    // A blocked signal stays pending instead of ending the process. Ctrl-C pressed while the
    // emulator is still starting is therefore kept, and makes serve return at once.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Declared outside the try block, so it outlives the emulator, whose command hook holds a
    // reference to it.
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
        // Declared after the sensor and so destroyed before it, also when an exception unwinds the
        // block.
        std::unique_ptr<emu::DiscoveryResponder> responder;
        if (discovery) {
            emu::DiscoveryResponderConfig udp;
            // The wildcard address changes only where requests are received; the identity below
            // still announces config.address.
            udp.bindAddress = discoveryAny ? "0.0.0.0" : config.address;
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
            udp.identity.connectedTo = connectedTo;
            responder = std::make_unique<emu::DiscoveryResponder>(udp);
            if (!responder->start())
                throw std::runtime_error("cannot open UDP port 33001 on " + config.address);
        }
        // Printed once the sensor and, if asked for, the responder have started, so a program
        // reading this output can take it as the sign that start-up succeeded. The flush by
        // std::endl matters there, as output to a pipe is otherwise buffered.
        std::cout << "sensor-emulator: serial " << config.serialNumber << " on " << config.address
                  << " ports " << config.controlPort << "/" << config.streamPort
                  << (sensor.probeListening() ? ", probe port " + std::to_string(*config.probePort)
                                              : std::string())
                  << ", scans " << config.width << " x " << config.height << ", "
                  << sensor.scanTemplate().layout().containerSize << " bytes each; "
                  << "Ctrl-C stops" << std::endl;
        // Blocks until a signal or the end of input. The responder is stopped first afterwards, so
        // that discovery ends before the sensor it announces does.
        serve(sensor, signals, stdinCommands, exitAtInputEnd, printMutex);
        if (responder)
            responder->stop();
        // Stopped before scansSent is read for the closing line, so the count is taken after
        // sending was told to end.
        sensor.stop();
        std::cout << "sensor-emulator: stopped after " << sensor.scansSent() << " scans" << std::endl;
    } catch (const std::exception& e) {
        // Failures of start-up and of serve both arrive here; by then unwinding has destroyed the
        // responder and the sensor.
        std::fprintf(stderr, "sensor-emulator: %s\n", e.what());
        return 1;
    }
    return 0;
}
