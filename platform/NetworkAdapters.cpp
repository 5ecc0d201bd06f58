/*
 * Lists the machine's IPv4 addresses by asking the kernel over one netlink socket, and converts
 * addresses to and from dotted text. Three dumps run in turn: links, then addresses, then routes.
 * Each answer message goes to a reader function that picks its attributes into a map or the
 * address list. Links must come first, because each address copies its interface's details out of
 * the link map as it is read. A link or address failure ends the listing with an error, whereas a
 * route failure costs only the gateways. Addresses arrive in network byte order and are stored in
 * host order.
 */
#include "platform/NetworkAdapters.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace platform {

// Writes the octets from the most significant down: 0xC0A80001 gives 192.168.0.1. The longest
// result is 15 characters, and the string is built from the pointer range, so the 16-byte buffer
// needs no terminating zero.
std::string ipv4ToText(Ipv4 address)
{
    char text[16];
    char* p = text;
    char* const end = text + sizeof text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        p = std::to_chars(p, end, (address >> shift) & 0xFFu).ptr;
        if (shift != 0)
            *p++ = '.';
    }
    return std::string(text, p);
}

// Builds the value in a local and stores it only once the fourth octet ends the text, so a failure
// midway leaves the caller's number as it was.
bool ipv4FromText(const std::string& text, Ipv4& out)
{
    const char* p = text.data();
    const char* const end = p + text.size();
    Ipv4 value = 0;
    for (int part = 0; part < 4; ++part) {
        if (part != 0) {
            if (p == end || *p != '.')
                return false;
            ++p;
        }
        if (p == end || *p < '0' || *p > '9')
            return false;
        unsigned octet = 0;
        const auto [next, ec] = std::from_chars(p, end, octet);
        // The digit count is checked apart from the value: 0001 is within 255 but four digits
        // long, while 001 passes and is read as decimal 1.
        if (ec != std::errc() || octet > 255 || next - p > 3)
            return false;
        p = next;
        value = (value << 8) | octet;
    }
    if (p != end)
        return false;
    out = value;
    return true;
}

namespace {

struct LinkRow {
    std::string name;
    uint16_t type = 0;
    unsigned flags = 0;
    std::array<uint8_t, 6> mac{};
    OperState operState = OperState::Unknown;
};

// Default route of one interface: its gateway and the route's metric.
struct DefaultRoute {
    Ipv4 gateway = 0;
    uint32_t metric = 0;
};

// Owns the descriptor for the object's lifetime. The constructor cannot return a failure, so
// callers check error() before the first dump.
class NetlinkSocket {
public:
    NetlinkSocket()
    {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd_ < 0) {
            error_ = -errno;
            return;
        }
        // The kernel answers a dump at once; the limit only guards against a wedged socket.
        timeval limit{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            error_ = -errno;
            ::close(fd_);
            // Keeps the destructor from closing the same number again, which another thread could
            // have been given meanwhile.
            fd_ = -1;
        }
    }
    ~NetlinkSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    // 0, or why the socket could not be made.
    int error() const { return error_; }

    // Sends one dump request and hands every answer message to `onMessage`; 0, or a negative error on
    // any failure (kErrorIo for an answer that cannot be read).
    template <typename Body, typename OnMessage>
    int dump(uint16_t type, const Body& body, OnMessage&& onMessage)
    {
        struct {
            nlmsghdr header;
            Body body;
        } request{};
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = type;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        // A new number for each dump lets the reading loop tell this answer from leftovers of an
        // earlier dump that stopped early.
        request.header.nlmsg_seq = ++sequence_;
        request.body = body;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
            0)
            return -errno;

        std::vector<char> storage(65536); // operator new aligns it for nlmsghdr
        char* const buffer = storage.data();
        for (;;) {
            // With MSG_TRUNC the result is the datagram's full length even when the buffer was too
            // small, which is what makes the size check below work.
            const ssize_t got = ::recv(fd_, buffer, storage.size(), MSG_TRUNC);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return -errno;
            }
            if (static_cast<size_t>(got) > storage.size())
                return kErrorIo; // a cut answer would silently lose addresses
            const size_t received = static_cast<size_t>(got);
            for (size_t offset = 0; offset + sizeof(nlmsghdr) <= received;) {
                const auto* msg = reinterpret_cast<const nlmsghdr*>(buffer + offset);
                if (msg->nlmsg_len < sizeof(nlmsghdr) || msg->nlmsg_len > received - offset)
                    return kErrorIo; // a message that does not fit its datagram
                // Messages start on four-byte boundaries, so one of 61 bytes moves the offset by
                // 64. Advancing before the checks below lets a skipped message continue with the
                // next one.
                offset += NLMSG_ALIGN(msg->nlmsg_len);
                if (msg->nlmsg_seq != sequence_)
                    continue;
                if (msg->nlmsg_type == NLMSG_DONE)
                    return 0;
                if (msg->nlmsg_type == NLMSG_ERROR)
                    return kErrorIo;
                // The message lies in the receive buffer, which the next recv overwrites, so the
                // callback must copy what it keeps.
                onMessage(msg);
            }
        }
    }

private:
    int fd_ = -1;
    int error_ = 0;
    uint32_t sequence_ = 0;
};

// Stores one row per interface index; a second message for the same index replaces the first.
void readLinks(const nlmsghdr* msg, std::map<int, LinkRow>& links)
{
    if (msg->nlmsg_type != RTM_NEWLINK || msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(msg));
    LinkRow row;
    row.type = info->ifi_type;
    row.flags = info->ifi_flags;
    int length = static_cast<int>(IFLA_PAYLOAD(msg));
    for (const rtattr* attr = IFLA_RTA(info); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        const auto* data = static_cast<const char*>(RTA_DATA(attr));
        const size_t size = RTA_PAYLOAD(attr);
        // The name's length is bounded by the attribute, so a missing terminator cannot make it
        // read past the end. A hardware address shorter than six bytes leaves the MAC zero; of a
        // longer one the first six bytes are kept.
        if (attr->rta_type == IFLA_IFNAME)
            row.name.assign(data, strnlen(data, size));
        else if (attr->rta_type == IFLA_ADDRESS && size >= row.mac.size())
            std::memcpy(row.mac.data(), data, row.mac.size());
        else if (attr->rta_type == IFLA_OPERSTATE && size >= 1)
            row.operState = static_cast<OperState>(static_cast<uint8_t>(*data));
    }
    links[info->ifi_index] = std::move(row);
}

// Keeps, per interface, the gateway of its default route of lowest metric.
void offerDefaultRoute(std::map<int, DefaultRoute>& routes, int interfaceIndex, Ipv4 gateway, uint32_t metric)
{
    if (gateway == 0 || interfaceIndex <= 0)
        return; // a default route straight onto the link has no gateway
    // On equal metrics the route seen first stays: after 100, a 50 replaces it, and another 50
    // does not.
    const auto known = routes.find(interfaceIndex);
    if (known == routes.end() || metric < known->second.metric)
        routes[interfaceIndex] = DefaultRoute{gateway, metric};
}

void readRoute(const nlmsghdr* msg, std::map<int, DefaultRoute>& routes)
{
    if (msg->nlmsg_type != RTM_NEWROUTE || msg->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return;
    const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(msg));
    // A destination length of zero is what makes a route the default one; the type test leaves out
    // entries such as unreachable or blackhole.
    if (info->rtm_family != AF_INET || info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST)
        return;
    // The header field has only eight bits; RTA_TABLE, when sent, carries the full table number
    // and overrides it.
    uint32_t table = info->rtm_table;
    int outputInterface = 0;
    uint32_t gateway = 0; // network byte order
    uint32_t metric = 0;
    // Only remembered during the loop, since the table and metric its hops depend on may come
    // later in the list.
    const rtattr* multipath = nullptr;
    int length = static_cast<int>(RTM_PAYLOAD(msg));
    for (const rtattr* attr = RTM_RTA(info); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        const size_t size = RTA_PAYLOAD(attr);
        if (attr->rta_type == RTA_TABLE && size >= 4)
            std::memcpy(&table, RTA_DATA(attr), 4);
        else if (attr->rta_type == RTA_OIF && size >= 4)
            std::memcpy(&outputInterface, RTA_DATA(attr), 4);
        else if (attr->rta_type == RTA_GATEWAY && size >= 4)
            std::memcpy(&gateway, RTA_DATA(attr), 4);
        else if (attr->rta_type == RTA_PRIORITY && size >= 4)
            std::memcpy(&metric, RTA_DATA(attr), 4);
        else if (attr->rta_type == RTA_MULTIPATH)
            multipath = attr;
    }
    if (table != RT_TABLE_MAIN)
        return;
    // When the route names no interface of its own, the index is still 0 and this offer is
    // ignored.
    offerDefaultRoute(routes, outputInterface, ntohl(gateway), metric);
    if (multipath == nullptr)
        return;
    // A route over several next hops names each hop's interface and gateway in a list of its own.
    const auto* base = static_cast<const char*>(RTA_DATA(multipath));
    const size_t total = RTA_PAYLOAD(multipath);
    for (size_t offset = 0; offset + sizeof(rtnexthop) <= total;) {
        rtnexthop hop;
        std::memcpy(&hop, base + offset, sizeof hop);
        // A length of zero would stall the loop, and one beyond the remainder would read past the
        // attribute. Hops already offered stay.
        if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > total - offset)
            return;
        uint32_t hopGateway = 0;
        // What remains after the 8-byte hop header: a 16-byte hop leaves 8, just enough for one
        // gateway attribute of 4 header and 4 address bytes.
        int hopLength = static_cast<int>(hop.rtnh_len - RTNH_ALIGN(sizeof(rtnexthop)));
        const auto* hopAttr = reinterpret_cast<const rtattr*>(base + offset + RTNH_ALIGN(sizeof(rtnexthop)));
        for (; hopLength > 0 && RTA_OK(hopAttr, hopLength); hopAttr = RTA_NEXT(hopAttr, hopLength))
            if (hopAttr->rta_type == RTA_GATEWAY && RTA_PAYLOAD(hopAttr) >= 4)
                std::memcpy(&hopGateway, RTA_DATA(hopAttr), 4);
        offerDefaultRoute(routes, hop.rtnh_ifindex, ntohl(hopGateway), metric);
        offset += RTNH_ALIGN(hop.rtnh_len);
    }
}

// A wireless link reports the Ethernet link type; the kernel marks it in sysfs instead.
bool isWireless(const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    struct stat info;
    const std::string base = "/sys/class/net/" + name;
    return ::stat((base + "/wireless").c_str(), &info) == 0 ||
           ::stat((base + "/phy80211").c_str(), &info) == 0;
}

// Joins one address message with its link row, so the link map must already be filled.
void readAddress(const nlmsghdr* msg, const std::map<int, LinkRow>& links, std::vector<AdapterAddress>& out)
{
    if (msg->nlmsg_type != RTM_NEWADDR || msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
        return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(msg));
    if (info->ifa_family != AF_INET)
        return;
    uint32_t flags = info->ifa_flags;
    bool haveLocal = false;
    bool haveAddress = false;
    uint32_t local = 0;
    uint32_t address = 0;
    int length = static_cast<int>(IFA_PAYLOAD(msg));
    for (const rtattr* attr = IFA_RTA(info); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        const size_t size = RTA_PAYLOAD(attr);
        if (attr->rta_type == IFA_LOCAL && size >= 4) {
            std::memcpy(&local, RTA_DATA(attr), 4);
            haveLocal = true;
        } else if (attr->rta_type == IFA_ADDRESS && size >= 4) {
            std::memcpy(&address, RTA_DATA(attr), 4);
            haveAddress = true;
        } else if (attr->rta_type == IFA_FLAGS && size >= 4) {
            std::memcpy(&flags, RTA_DATA(attr), 4); // the full 32-bit flag word
        }
    }
    if (!haveLocal && !haveAddress)
        return;
    // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is always our own address.
    const uint32_t networkOrder = haveLocal ? local : address;
    AdapterAddress entry;
    entry.interfaceIndex = info->ifa_index;
    entry.address = ntohl(networkOrder);
    // Prefix 24 gives ~0 << 8, or 255.255.255.0. Prefix 0 is handled apart because shifting a
    // 32-bit value by 32 is undefined, and the cap at 32 keeps the shift count from going below
    // zero.
    entry.mask =
        info->ifa_prefixlen == 0 ? 0 : ~Ipv4{0} << (32 - std::min<unsigned>(info->ifa_prefixlen, 32));
    entry.primary = (flags & IFA_F_SECONDARY) == 0;
    const auto link = links.find(static_cast<int>(info->ifa_index));
    if (link == links.end()) {
        // The address is still listed; its other interface fields keep their defaults, so up stays
        // false.
        entry.linkKnown = false;
    } else {
        entry.interfaceName = link->second.name;
        entry.linkType = link->second.type;
        entry.loopback = link->second.type == ARPHRD_LOOPBACK || (link->second.flags & IFF_LOOPBACK) != 0;
        entry.up = (link->second.flags & IFF_UP) != 0;
        entry.mac = link->second.mac;
        entry.operState = link->second.operState;
    }
    out.push_back(std::move(entry));
}

} // namespace

// Collects into a local list and moves it out at the end, so on failure the caller gets an empty
// list rather than a partial one.
int SystemAdapterSource::listIpv4Addresses(std::vector<AdapterAddress>& out)
{
    out.clear();
    NetlinkSocket netlink;
    if (const int error = netlink.error())
        return error;
    std::map<int, LinkRow> links;
    ifinfomsg linkRequest{};
    linkRequest.ifi_family = AF_UNSPEC;
    if (const int error =
            netlink.dump(RTM_GETLINK, linkRequest, [&](const nlmsghdr* msg) { readLinks(msg, links); }))
        return error;
    ifaddrmsg addressRequest{};
    addressRequest.ifa_family = AF_INET;
    std::vector<AdapterAddress> addresses;
    if (const int error = netlink.dump(RTM_GETADDR, addressRequest,
                                       [&](const nlmsghdr* msg) { readAddress(msg, links, addresses); }))
        return error;
    // Gateways add to the addresses; a routing table that cannot be read leaves them 0.
    std::map<int, DefaultRoute> routes;
    rtmsg routeRequest{};
    routeRequest.rtm_family = AF_INET;
    if (netlink.dump(RTM_GETROUTE, routeRequest, [&](const nlmsghdr* msg) { readRoute(msg, routes); }) != 0)
        routes.clear();
    // Remembers the answer per interface name, so several addresses on one interface cost one
    // sysfs lookup.
    std::map<std::string, bool> wireless;
    for (AdapterAddress& entry : addresses) {
        const auto route = routes.find(static_cast<int>(entry.interfaceIndex));
        if (route != routes.end())
            entry.gateway = route->second.gateway;
        if (entry.linkKnown && entry.linkType == kLinkTypeEthernet) {
            const auto known = wireless.try_emplace(entry.interfaceName, false);
            if (known.second)
                known.first->second = isWireless(entry.interfaceName);
            entry.wireless = known.first->second;
        }
    }
    out = std::move(addresses);
    return 0;
}

} // namespace platform
