/*
 * Answers questions about the machine's IPv4 and IPv6 addresses from the kernel's current tables,
 * keeping no state between calls. One listing of addresses, grouped by interface index, feeds all
 * the public functions, which filter it or reduce it to one address per interface. The preferred
 * address also needs the set of interfaces with an IPv4 default route, taken from netlink or, if
 * that fails, from the proc table. The interface index is the key that joins routes and addresses.
 */
#include "platform/net.hpp"

#include "platform/process.hpp"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace movanith::platform {
namespace {

namespace ip = boost::asio::ip;

// One address of one interface; an interface with several addresses has several of these, sharing
// index and flags.
struct InterfaceAddress {
    unsigned index = 0;
    ip::address address;
    unsigned flags = 0;         // IFF_*
    unsigned prefix_length = 0; // of IPv4 addresses
};

unsigned ipv4_prefix_length(const sockaddr* mask) {
    if (mask == nullptr || mask->sa_family != AF_INET) {
        return 32;
    }
    std::uint32_t bits = 0;
    std::memcpy(&bits, &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr, sizeof bits);
    return static_cast<unsigned>(__builtin_popcount(bits));
}

// Addresses with their interface index, in interface order; nothing when unlistable.
std::optional<std::vector<InterfaceAddress>> list_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        const sockaddr* address = entry->ifa_addr;
        // An interface can be listed without an address, so the pointer is checked before the
        // family is read. Entries of families other than the two below are passed over.
        if (address == nullptr || entry->ifa_name == nullptr) {
            continue;
        }
        // The result is 0 when the interface has vanished since the listing; such entries sort
        // first and match no real route index.
        const unsigned index = ::if_nametoindex(entry->ifa_name);
        if (address->sa_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
            std::array<unsigned char, 4> bytes;
            std::memcpy(bytes.data(), &v4->sin_addr, bytes.size());
            out.push_back({index, ip::address_v4(bytes), entry->ifa_flags,
                           ipv4_prefix_length(entry->ifa_netmask)});
        } else if (address->sa_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
            std::array<unsigned char, 16> bytes;
            std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
            // Without its scope, so that it compares equal to the same address read from a URL.
            const ip::address_v6 value(bytes);
            if (value.is_multicast()) {
                continue;
            }
            out.push_back({index, value, entry->ifa_flags, 0});
        }
    }
    ::freeifaddrs(list);
    // getifaddrs gives all IPv4 entries before all IPv6 ones; group them by interface instead.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.index < b.index; });
    // The stable sort keeps the listed order within an interface, so "first address" has a meaning
    // for the callers. Entries with indices 2, 3, 2, 3 come out as 2, 2, 3, 3, each pair in its
    // old order.
    return out;
}

// The interface indices of the IPv4 default routes, from a netlink route dump.
std::optional<std::set<unsigned>> default_route_interfaces_netlink() {
    UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!socket.valid()) {
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    // The length covers the 16-byte header and the 12-byte route message, 28 bytes in all; the
    // kernel reads the request by it.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_INET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.get(), &request, request.header.nlmsg_len, 0,
                 reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return std::nullopt;
    }
    std::set<unsigned> interfaces;
    // The buffer is read through netlink structures, hence the alignment. The dump can arrive in
    // several datagrams, each holding several messages, so one loop receives and an inner one
    // walks the messages.
    alignas(nlmsghdr) std::array<char, 32768> buffer;
    for (;;) {
        const ssize_t received = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
        // A dump that breaks off counts as a failure even when some routes were found, so the
        // caller turns to the proc table instead of using a partial set.
        if (received <= 0) {
            return std::nullopt;
        }
        auto length = static_cast<unsigned>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            // The end marker is the sole successful way out. An empty set returned here means that
            // the tables were read and hold no default route.
            if (header->nlmsg_type == NLMSG_DONE) {
                return interfaces;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                return std::nullopt;
            }
            if (header->nlmsg_type != RTM_NEWROUTE) {
                continue;
            }
            const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
            // A destination length of 0 is what makes a route a default route. The type test drops
            // routes that deliver nothing, such as unreachable or blackhole ones.
            if (route->rtm_family != AF_INET || route->rtm_dst_len != 0 ||
                route->rtm_table == RT_TABLE_LOCAL || route->rtm_type != RTN_UNICAST) {
                continue;
            }
            int attributes_length = static_cast<int>(RTM_PAYLOAD(header));
            for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, attributes_length);
                 attribute = RTA_NEXT(attribute, attributes_length)) {
                // A route with a single next hop names its interface in this attribute; one with
                // several lists them in the multipath attribute, and each hop's interface is
                // added.
                if (attribute->rta_type == RTA_OIF &&
                    RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
                    std::uint32_t index = 0;
                    std::memcpy(&index, RTA_DATA(attribute), sizeof index);
                    interfaces.insert(index);
                } else if (attribute->rta_type == RTA_MULTIPATH) {
                    auto* hop = static_cast<rtnexthop*>(RTA_DATA(attribute));
                    auto hops_length = static_cast<int>(RTA_PAYLOAD(attribute));
                    while (RTNH_OK(hop, hops_length)) {
                        interfaces.insert(static_cast<unsigned>(hop->rtnh_ifindex));
                        // Unlike RTA_NEXT, RTNH_NEXT does not reduce the remaining length, so it
                        // is done by hand, and before the step, while hop still points at the
                        // entry being measured.
                        hops_length -= RTNH_ALIGN(hop->rtnh_len);
                        hop = RTNH_NEXT(hop);
                    }
                }
            }
        }
    }
}

// The same from /proc/net/route, for systems where the netlink dump is refused.
std::optional<std::set<unsigned>> default_route_interfaces_proc() {
    std::ifstream table("/proc/net/route");
    if (!table) {
        return std::nullopt;
    }
    std::set<unsigned> interfaces;
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string name;
        std::string destination;
        std::string gateway;
        std::string flags;
        std::string refs;
        std::string use;
        std::string metric;
        std::string mask;
        if (!(fields >> name >> destination >> gateway >> flags >> refs >> use >> metric >> mask)) {
            continue;
        }
        if (destination == "00000000" && mask == "00000000") {
            // A name that no longer belongs to an interface gives 0 and is left out.
            if (const unsigned index = ::if_nametoindex(name.c_str())) {
                interfaces.insert(index);
            }
        }
    }
    return interfaces;
}

} // namespace

// A failed listing becomes an empty result here, so callers cannot tell it from a machine without
// addresses.
std::vector<ip::address> interface_addresses() {
    std::vector<ip::address> out;
    for (const InterfaceAddress& entry :
         list_addresses().value_or(std::vector<InterfaceAddress>{})) {
        out.push_back(entry.address);
    }
    return out;
}

// The proc table is read only when netlink failed, not when it reported no default route. Route
// metrics play no part: with default routes on interfaces 2 and 3, the address of 2 wins whenever
// it has an IPv4 one.
std::optional<ip::address_v4> preferred_ipv4_address() {
    auto routes = default_route_interfaces_netlink();
    if (!routes) {
        routes = default_route_interfaces_proc();
    }
    if (!routes || routes->empty()) {
        return std::nullopt;
    }
    const auto addresses = list_addresses();
    if (!addresses) {
        return std::nullopt;
    }
    for (const InterfaceAddress& entry : *addresses) {
        if (entry.address.is_v4() && routes->contains(entry.index)) {
            return entry.address.to_v4();
        }
    }
    return std::nullopt;
}

std::vector<ip::address_v4> multicast_ipv4_interfaces() {
    std::vector<ip::address_v4> out;
    std::set<unsigned> seen;
    for (const InterfaceAddress& entry :
         list_addresses().value_or(std::vector<InterfaceAddress>{})) {
        // The insert must stay last in the condition: it marks the interface as taken, and an IPv6
        // entry or a down interface must not do that. A second IPv4 address of the same interface
        // fails the insert and is skipped.
        if (entry.address.is_v4() && (entry.flags & IFF_UP) && (entry.flags & IFF_MULTICAST) &&
            seen.insert(entry.index).second) {
            out.push_back(entry.address.to_v4());
        }
    }
    return out;
}

// Unlike the multicast list, this one keeps every IPv4 address of an interface and does not look
// at the flags, so loopback and interfaces that are down can appear.
std::vector<Ipv4Subnet> ipv4_subnets() {
    std::vector<Ipv4Subnet> out;
    for (const InterfaceAddress& entry :
         list_addresses().value_or(std::vector<InterfaceAddress>{})) {
        if (entry.address.is_v4()) {
            out.push_back({entry.index, entry.address.to_v4(), entry.prefix_length});
        }
    }
    return out;
}

} // namespace movanith::platform
