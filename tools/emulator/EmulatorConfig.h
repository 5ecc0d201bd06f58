#pragma once
// Everything that makes one emulated sensor: where it listens, who it says it is, what it streams.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace emu {

struct EmulatorConfig {
    // Listening address: an IPv4 literal, normally a loopback address of its own (127.x.y.z).
    std::string address = "127.0.0.2";
    uint16_t controlPort = 32000;
    uint16_t streamPort = 32001;
    // TCP port that only accepts and closes connections, as a sensor's web server answers the host's
    // reachability probe; none: no such port.  Without the privilege to bind a port below 1024, or when
    // another server of the host holds the port, the emulator serves without it (see probeListening()).
    std::optional<uint16_t> probePort = uint16_t{80};

    // Identity, also what a discovery answer reports.
    std::string serialNumber = "22110042";
    std::string articleNumber = "QV-3D-1200-01";
    std::string modelName = "Quorvel 3D 1200";
    std::string vendorName = "Zentrov";
    std::string macAddress = "02:00:5e:10:00:42";
    std::string deviceType = "QV3D";
    std::string deviceVersion = "1.2.0";
    std::string firmwareVersion = "2.4.1";
    std::string hardwareVersion = "1.0.3";
    std::string userName = "emulated sensor";
    std::string subnetMask = "255.0.0.0";
    std::string gateway = "0.0.0.0";

    // Scan size, 64 x 64 up to 2048 x 1536.
    uint32_t width = 64;
    uint32_t height = 64;
    // Scans per second; 0 sends each scan as soon as the socket takes it.
    double frameRate = 10.0;
    // At a set rate: scans leave on the steady clock's grid of the period, this many milliseconds after
    // each multiple of it, whenever the acquisition started (negative: the first scan leaves at once).
    // Two emulators on one machine given phases half a period apart send half a period apart, however
    // long each took to start.
    double phaseMs = -1;
    uint64_t firstContainerId = 1;
    int userSetCount = 4;
    // Bytes of the linearisation table sent on "SdbDownload" (deterministic content).
    uint32_t linearisationTableSize = 4096;

    // Called on the emulator's network thread with every command line received (without its CR).
    std::function<void(const std::string&)> onCommand;
};

} // namespace emu
