#pragma once
// The computer's IPv4 addresses with the facts about their interfaces that discovery needs.
//
// Discovery asks an `AdapterSource` for the list; the system one reads it from the kernel over
// rtnetlink (the calling thread's network namespace), tests hand in a `FixedAdapterSource`.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/SystemError.h"

namespace platform {

// An IPv4 address as a 32-bit number whose most significant byte is the first octet (a.b.c.d ->
// a<<24 | b<<16 | c<<8 | d), the form in which it is compared, printed and converted.
using Ipv4 = uint32_t;

std::string ipv4ToText(Ipv4 address);
// Strict dotted-quad reader: four decimal octets 0-255, nothing else. False leaves `out` alone.
bool ipv4FromText(const std::string& text, Ipv4& out);

// The link types and operational states that callers tell apart, with the kernel's values.
inline constexpr uint16_t kLinkTypeEthernet = 1; // ARPHRD_ETHER: wired, wireless, veth, bridges
inline constexpr uint16_t kLinkTypeLoopback = 772;
enum class OperState : uint8_t {
    Unknown = 0, // the driver does not say (many virtual links); usable
    NotPresent = 1,
    Down = 2,
    LowerLayerDown = 3, // a stacked link (veth, VLAN) whose lower side has no carrier
    Testing = 4,
    Dormant = 5,
    Up = 6,
};

// One IPv4 address of one interface, in the kernel's order.
struct AdapterAddress {
    std::string interfaceName;
    uint32_t interfaceIndex = 0;
    Ipv4 address = 0;
    Ipv4 mask = 0;
    // False for an address the kernel flags as secondary (a further address in a subnet that the
    // interface already has an address in).
    bool primary = true;
    // True for the software loopback interface (link type loopback or the loopback flag).
    bool loopback = false;
    bool up = false;
    // True when the interface row (link) of this address could be read; an address whose row is
    // missing is not usable.
    bool linkKnown = true;
    uint16_t linkType = 0; // ARPHRD_* value
    std::array<uint8_t, 6> mac{};
    OperState operState = OperState::Unknown;
    // True for a wireless (802.11) link, which reports the Ethernet link type like a wired one.
    bool wireless = false;
    // The interface's default gateway in the main routing table (the one of lowest metric); 0 for none.
    Ipv4 gateway = 0;
};

class AdapterSource {
public:
    virtual ~AdapterSource() = default;
    // Fills `out` with every IPv4 address; 0, or a negative error (platform/SystemError.h) when the
    // table cannot be read.
    virtual int listIpv4Addresses(std::vector<AdapterAddress>& out) = 0;
};

// The kernel's address table of the calling thread's network namespace.
class SystemAdapterSource final : public AdapterSource {
public:
    int listIpv4Addresses(std::vector<AdapterAddress>& out) override;
};

// A fixed list, for tests and for callers that already know their addresses.
class FixedAdapterSource final : public AdapterSource {
public:
    explicit FixedAdapterSource(std::vector<AdapterAddress> addresses, bool readable = true)
        : addresses_(std::move(addresses)), readable_(readable)
    {
    }
    // An unreadable list fails as a table the system cannot read does.
    int listIpv4Addresses(std::vector<AdapterAddress>& out) override
    {
        if (!readable_)
            return kErrorIo;
        out = addresses_;
        return 0;
    }

private:
    std::vector<AdapterAddress> addresses_;
    bool readable_;
};

} // namespace platform
