#pragma once
// The producer's view of the host's network: the local Ethernet adapters with their IPv4 addresses, the
// conversions between address texts and register numbers, the test whether a sensor's address collides
// with a local one, and the connect-only TCP probe that tells whether discovered sensors are reachable.
// Everything runs on the calling thread; the probe settings are the only process-wide state.
//
// Log lines go to the GenTL log under the tag "Interface" at level Debug.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/NetworkAdapters.h"

namespace GenTLCore::Quorvel {

// One IPv4 address of an adapter.  The three values are in network byte order (first octet in the
// lowest-addressed byte), as the socket layer keeps addresses.
struct AdapterAddress {
    uint32_t ip = 0;
    uint32_t mask = 0;
    uint32_t broadcast = 0; // (ip AND mask) OR NOT mask: the subnet's directed broadcast address

    // Sets address and mask from dotted texts and derives the broadcast address.  A text that is not a
    // dotted IPv4 address is an internal error: only the platform's own address lists reach here.
    void Set(const std::string& ip_text, const std::string& mask_text);
    std::string IpText() const;
    std::string MaskText() const;
    std::string BroadcastText() const;
};

// One usable local adapter.
class NetworkAdapter {
public:
    void SetGateway(uint32_t gateway) { gateway_ = gateway; }
    void SetMac(const std::array<uint8_t, 6>& mac) { mac_ = mac; }
    void SetFriendlyName(const std::string& name) { friendly_name_ = name; }
    void AddAddress(const AdapterAddress& address) { addresses_.push_back(address); }

    uint32_t GetGateway() const { return gateway_; } // network byte order; 0 when there is none
    const std::array<uint8_t, 6>& GetMac() const { return mac_; }
    const std::string& GetFriendlyName() const { return friendly_name_; } // the interface name
    std::vector<AdapterAddress> GetAddresses() const { return addresses_; }

private:
    uint32_t gateway_ = 0;
    std::array<uint8_t, 6> mac_{};
    std::string friendly_name_;
    std::vector<AdapterAddress> addresses_;
};

// Whatever provides the adapter list.
class inetwork_config {
public:
    virtual std::vector<NetworkAdapter> GetAdapters() const = 0;
    virtual ~inetwork_config() = default;
};

// The adapter list of one discovery: empty when made, filled by EnumerateAdapters.
class network_config : public inetwork_config {
public:
    std::vector<NetworkAdapter> GetAdapters() const override { return adapters_; }
    ~network_config() override = default;

private:
    friend void EnumerateAdapters(network_config& config, platform::AdapterSource& source);
    std::vector<NetworkAdapter> adapters_;
};

// Fills the list with the host's usable adapters: Ethernet links (virtual Ethernet included) that are
// neither wireless nor loopback and whose operational state is not down, each with all its IPv4
// addresses in the system's order, its default gateway, hardware address and name.  When the system's
// lists cannot be read, two failure lines go to standard error and the list stays empty.
void EnumerateAdapters(network_config& config);
void EnumerateAdapters(network_config& config, platform::AdapterSource& source);

// Dotted text -> register number (first octet most significant).  Each of the four "."-separated parts
// is read as a signed decimal number (leading blanks and a sign allowed, reading stops at the first
// non-digit); parts are not range-checked and text after the fourth part is ignored.  An empty text gives
// 0 silently; an unreadable one 0 with a log line.
uint32_t IpStringToInt(const std::string& text);
// Six ":"-separated hexadecimal parts -> the low 48 bits, first part most significant; 0 for an empty
// text (silently) or an unreadable one (with a log line).
uint64_t MacStringToInt(const std::string& text);
// Register number -> dotted text.
std::string IpIntToString(uint32_t value);
// Network-byte-order address -> dotted text.
std::string IpAddressToString(uint32_t network_order);
// The four numbers of a dotted text; throws std::invalid_argument or std::out_of_range when a part cannot
// be read.
std::array<int32_t, 4> ParseIpOctets(const std::string& text);
// True when both texts read as the same four numbers; throws as ParseIpOctets.
bool SameIpAddress(const std::string& a, const std::string& b);
// True when the device's address equals an address of one of the adapters; logs the first collision.  A
// device text that is not four "."-separated numbers collides with nothing.
bool HasNicIpConflict(const std::string& device_ip, const std::vector<NetworkAdapter>& adapters);
// Socket start-up: nothing to do on this system, so always ready.
bool EnsureWinsock();

// Address text -> reachable.
using ProbeResult = std::map<std::string, bool>;

inline constexpr uint16_t kDefaultReachabilityProbePort = 80;
inline constexpr std::chrono::milliseconds kReachabilityProbeWait{300};

// The TCP port the probe connects to (80 unless a test or a tool chooses another).
void SetReachabilityProbePort(uint16_t port);
uint16_t GetReachabilityProbePort();

// Connects to the probe port of every distinct candidate at once and waits for the answers until
// kReachabilityProbeWait after the last connect was started.  Reachable means the connection was
// established by then; refused, failed and silent candidates, and texts that are not dotted IPv4
// addresses, are unreachable.  A text given more than once is probed once.
ProbeResult ReachabilityProbe(const std::vector<std::string>& candidates);
ProbeResult ReachabilityProbe(const std::vector<std::string>& candidates, uint16_t port);
// The probe of one address.
bool IsDeviceReachable(const std::string& address);

} // namespace GenTLCore::Quorvel
