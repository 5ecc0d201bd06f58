#include "gentl_producers/GenTessarune/network_interfaces.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "platform/TcpConnectProbe.h"
#include "vezer_izov/runtime/Logger.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore::Quorvel {

namespace {

constexpr const char* kLogTag = "Interface";

// Host value (first octet most significant) <-> network byte order, by bytes, whatever the host's order.
uint32_t HostToNetwork(platform::Ipv4 host)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(host >> 24), static_cast<uint8_t>(host >> 16),
                              static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)};
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

platform::Ipv4 NetworkToHost(uint32_t network_order)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &network_order, sizeof bytes);
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

enum class PartError { None, Invalid, OutOfRange };

int DigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 99;
}

// Reads one part as the standard string-to-int conversion does: leading white space, an optional sign,
// for base 16 an optional "0x", then digits up to the first character that is not one.  No digit is
// Invalid; a value outside int is OutOfRange.
PartError ReadIntPart(std::string_view part, int base, int32_t& out)
{
    size_t i = 0;
    while (i < part.size() && IsSpaceChar(part[i]))
        ++i;
    bool negative = false;
    if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
        negative = part[i] == '-';
        ++i;
    }
    if (base == 16 && i + 2 < part.size() && part[i] == '0' && (part[i + 1] == 'x' || part[i + 1] == 'X') &&
        DigitValue(part[i + 2]) < 16)
        i += 2;
    const size_t first_digit = i;
    int64_t magnitude = 0;
    bool overflow = false;
    for (; i < part.size() && DigitValue(part[i]) < base; ++i) {
        magnitude = magnitude * base + DigitValue(part[i]);
        if (magnitude > int64_t{INT_MAX} + 1) {
            overflow = true;
            magnitude = int64_t{INT_MAX} + 1; // keep reading the digits without growing further
        }
    }
    if (i == first_digit)
        return PartError::Invalid;
    const int64_t value = negative ? -magnitude : magnitude;
    if (overflow || value > INT_MAX || value < INT_MIN)
        return PartError::OutOfRange;
    out = static_cast<int32_t>(value);
    return PartError::None;
}

// Splits like repeated reads of a line up to `separator` from a stream: `count` parts in turn, a part
// missing at the end of the text is empty, text after the last part is ignored.
std::vector<std::string_view> SplitParts(std::string_view text, char separator, size_t count)
{
    std::vector<std::string_view> parts;
    size_t at = 0;
    for (size_t k = 0; k < count; ++k) {
        if (at >= text.size()) {
            parts.emplace_back();
            at = text.size() + 1;
            continue;
        }
        const size_t end = text.find(separator, at);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(at));
            at = text.size() + 1;
        } else {
            parts.push_back(text.substr(at, end - at));
            at = end + 1;
        }
    }
    return parts;
}

// The parts of `text` accumulated by shifting left 8 bits and OR-ing each part in (widened with its
// sign); nullopt when a part cannot be read.
std::optional<uint64_t> AccumulateParts(const std::string& text, char separator, size_t count, int base)
{
    uint64_t value = 0;
    for (std::string_view part : SplitParts(text, separator, count)) {
        int32_t number = 0;
        if (ReadIntPart(part, base, number) != PartError::None)
            return std::nullopt;
        value = (value << 8) | static_cast<uint64_t>(static_cast<int64_t>(number));
    }
    return value;
}

std::atomic<uint16_t> g_probe_port{kDefaultReachabilityProbePort};

} // namespace

void AdapterAddress::Set(const std::string& ip_text, const std::string& mask_text)
{
    platform::Ipv4 host_ip = 0;
    platform::Ipv4 host_mask = 0;
    const bool ip_read = platform::ipv4FromText(ip_text, host_ip);
    GENTL_ASSERT_TEXT(ip_read, "iReturn == 1");
    const bool mask_read = platform::ipv4FromText(mask_text, host_mask);
    GENTL_ASSERT_TEXT(mask_read, "iReturn == 1");
    ip = HostToNetwork(host_ip);
    mask = HostToNetwork(host_mask);
    broadcast = (ip & mask) | ~mask;
}

std::string AdapterAddress::IpText() const
{
    return IpAddressToString(ip);
}
std::string AdapterAddress::MaskText() const
{
    return IpAddressToString(mask);
}
std::string AdapterAddress::BroadcastText() const
{
    return IpAddressToString(broadcast);
}

void EnumerateAdapters(network_config& config)
{
    platform::SystemAdapterSource system;
    EnumerateAdapters(config, system);
}

void EnumerateAdapters(network_config& config, platform::AdapterSource& source)
{
    config.adapters_.clear();
    std::vector<platform::AdapterAddress> addresses;
    if (const int error = source.listIpv4Addresses(addresses); error != 0) {
        // One kernel query answers for both lists here, so both lines carry its code.
        const int code = -error;
        // Standard error: the host program's standard output is its own.
        std::fprintf(stderr, "GetAdaptersAddresses failed with error: %d\n", code);
        std::fprintf(stderr, "GetAdaptersInfo failed with error: %d\n", code);
        std::fflush(stderr);
        return;
    }
    // Addresses come one by one; an adapter is the interface they belong to, in order of first sight.
    std::unordered_map<uint32_t, size_t> position;
    for (const platform::AdapterAddress& entry : addresses) {
        const bool down = entry.operState == platform::OperState::Down ||
                          entry.operState == platform::OperState::LowerLayerDown;
        if (!entry.linkKnown || entry.loopback || entry.linkType != platform::kLinkTypeEthernet ||
            entry.wireless || down)
            continue;
        const auto [at, added] = position.try_emplace(entry.interfaceIndex, config.adapters_.size());
        if (added) {
            NetworkAdapter adapter;
            adapter.SetGateway(HostToNetwork(entry.gateway));
            adapter.SetMac(entry.mac);
            adapter.SetFriendlyName(entry.interfaceName);
            config.adapters_.push_back(std::move(adapter));
        }
        AdapterAddress address;
        address.Set(platform::ipv4ToText(entry.address), platform::ipv4ToText(entry.mask));
        config.adapters_[at->second].AddAddress(address);
    }
}

uint32_t IpStringToInt(const std::string& text)
{
    if (text.empty())
        return 0;
    const std::optional<uint64_t> value = AccumulateParts(text, '.', 4, 10);
    if (!value) {
        GENTL_LOG(kLogTag, kLogLevelDebug,
                  "IpStringToInt: \"" << text << "\" is not a valid IPv4 address, defaulting to 0.0.0.0");
        return 0;
    }
    return static_cast<uint32_t>(*value);
}

uint64_t MacStringToInt(const std::string& text)
{
    if (text.empty())
        return 0;
    const std::optional<uint64_t> value = AccumulateParts(text, ':', 6, 16);
    if (!value) {
        GENTL_LOG(kLogTag, kLogLevelDebug,
                  "MacStringToInt: \"" << text
                                       << "\" is not a valid MAC address, defaulting to 00:00:00:00:00:00");
        return 0;
    }
    return *value;
}

std::string IpIntToString(uint32_t value)
{
    return platform::ipv4ToText(value);
}

std::string IpAddressToString(uint32_t network_order)
{
    return platform::ipv4ToText(NetworkToHost(network_order));
}

std::array<int32_t, 4> ParseIpOctets(const std::string& text)
{
    std::array<int32_t, 4> octets{};
    const std::vector<std::string_view> parts = SplitParts(text, '.', 4);
    for (size_t k = 0; k < octets.size(); ++k) {
        switch (ReadIntPart(parts[k], 10, octets[k])) {
        case PartError::Invalid:
            throw std::invalid_argument("invalid stoi argument");
        case PartError::OutOfRange:
            throw std::out_of_range("stoi argument out of range");
        case PartError::None:
            break;
        }
    }
    return octets;
}

bool SameIpAddress(const std::string& a, const std::string& b)
{
    return ParseIpOctets(a) == ParseIpOctets(b);
}

bool HasNicIpConflict(const std::string& device_ip, const std::vector<NetworkAdapter>& adapters)
{
    // Only a text of four numbers can name an adapter's address; anything else would make the
    // comparison throw in the middle of a discovery.
    size_t dots = 0;
    for (char c : device_ip)
        dots += c == '.' ? 1 : 0;
    if (dots != 3)
        return false;
    try {
        ParseIpOctets(device_ip);
    } catch (const std::logic_error&) {
        return false;
    }
    for (const NetworkAdapter& adapter : adapters) {
        for (const AdapterAddress& address : adapter.GetAddresses()) {
            const std::string nic_ip = IpAddressToString(address.ip);
            if (SameIpAddress(device_ip, nic_ip)) {
                GENTL_LOG(kLogTag, kLogLevelDebug,
                          "Device " << device_ip << " ip conflicts with NIC ip:" << nic_ip);
                return true;
            }
        }
    }
    return false;
}

bool EnsureWinsock()
{
    return true;
}

void SetReachabilityProbePort(uint16_t port)
{
    g_probe_port.store(port, std::memory_order_relaxed);
}

uint16_t GetReachabilityProbePort()
{
    return g_probe_port.load(std::memory_order_relaxed);
}

ProbeResult ReachabilityProbe(const std::vector<std::string>& candidates)
{
    return ReachabilityProbe(candidates, GetReachabilityProbePort());
}

ProbeResult ReachabilityProbe(const std::vector<std::string>& candidates, uint16_t port)
{
    ProbeResult result;
    if (candidates.empty() || !EnsureWinsock()) {
        for (const std::string& text : candidates)
            result[text] = false;
        return result;
    }
    // Each distinct text once, in the order given.  A text that is no dotted address, and the
    // unspecified address 0.0.0.0 (which would reach this host itself), are not connected to.
    std::vector<platform::Ipv4> targets;
    std::vector<const std::string*> target_texts;
    for (const std::string& text : candidates) {
        if (!result.emplace(text, false).second)
            continue;
        platform::Ipv4 address = 0;
        if (!platform::ipv4FromText(text, address) || address == 0)
            continue;
        targets.push_back(address);
        target_texts.push_back(&text);
    }
    if (targets.empty())
        return result;
    const platform::ConnectProbeResult probe =
        platform::ProbeTcpConnects(targets, port, kReachabilityProbeWait);
    if (probe.pollError != 0)
        GENTL_LOG(kLogTag, kLogLevelDebug,
                  "reachability probe poll() failed with error code " << probe.pollError);
    for (size_t k = 0; k < targets.size(); ++k) {
        const platform::ConnectAttempt& attempt = probe.attempts[k];
        if (attempt.outcome == platform::ConnectAttempt::Outcome::NoSocket)
            GENTL_LOG(kLogTag, kLogLevelDebug,
                      *target_texts[k] << ": reachability probe failed to create socket, error code "
                                       << attempt.error);
        result[*target_texts[k]] = attempt.outcome == platform::ConnectAttempt::Outcome::Connected;
    }
    return result;
}

bool IsDeviceReachable(const std::string& address)
{
    const ProbeResult result = ReachabilityProbe({address});
    const auto entry = result.find(address);
    return entry != result.end() && entry->second;
}

} // namespace GenTLCore::Quorvel
