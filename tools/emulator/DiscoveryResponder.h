#pragma once
// The emulated sensor's UDP side: it answers device-details requests with its record and network
// set-up requests addressed to its own article and serial number. Written from the message
// descriptions alone, independently of the SDK's discovery code, so each side checks the other.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/UdpSocket.h"

namespace emu {

// What the sensor says about itself.
struct DiscoveryIdentity {
    std::string serialNumber = "22400001";
    std::string articleNumber = "1001234";
    std::string mac = "00:11:22:33:44:55";
    std::string ip = "127.0.0.1";
    std::string mask = "255.0.0.0";
    std::string gateway = "0.0.0.0";
    std::string deviceType = "3D Sensor";
    std::string state = "READY";
    std::string firmwareVersion = "1.0.0";
    std::string hardwareVersion = "A";
    std::string userDefinedName = "emulated sensor";
    std::string connectedTo = "none";
    bool authentication = false;
};

enum class DiscoveryFault {
    None,
    MalformedJson,     // answers with text that is not JSON
    UnknownDeviceType, // answers with a device type no SDK accepts
    Oversized,         // answers with a datagram larger than the SDK's receive buffer
    Silent,            // reads requests but never answers
};

struct DiscoveryResponderConfig {
    DiscoveryIdentity identity;
    std::string bindAddress = "0.0.0.0"; // the wildcard receives broadcasts
    uint16_t port = 33001;               // 0: the system chooses (read it back with port())
    DiscoveryFault fault = DiscoveryFault::None;
    // The "configuration" string of a set-up answer, as the sensor writes it (a status word in its
    // own quotation marks). The failure words leave the configuration unchanged.
    std::string setupStatus = "\"OK\"";
    // When not empty, a set-up request must carry this user name and password (each followed by a
    // line feed, as the SDK sends them); otherwise the answer is "NOT_AUTHORIZED".
    std::string requiredCredential;
};

class DiscoveryResponder {
public:
    explicit DiscoveryResponder(DiscoveryResponderConfig config);
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    // Opens the socket on the calling thread (so in its network namespace) and starts answering.
    bool start();
    void stop();
    uint16_t port() const { return port_; }

    DiscoveryIdentity identity() const;
    void setFault(DiscoveryFault fault);
    void setSetupStatus(const std::string& status);
    // Every request text received, in order.
    std::vector<std::string> requests() const;
    // The answer sent for a device-details request (also used by tests to check the format).
    static std::string detailsAnswer(const DiscoveryIdentity& identity, const std::string& id,
                                     DiscoveryFault fault);

private:
    void run();
    void handle(const std::string& request, platform::Ipv4 from, uint16_t fromPort);

    mutable std::mutex mutex_;
    DiscoveryResponderConfig config_;
    std::vector<std::string> requests_;
    platform::UdpSocket socket_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace emu
