/*
 * Finds the Ethernet interfaces that are up and have a carrier, and returns them with their MAC,
 * IPv4 addresses and default gateway, ordered by interface index. The entries from getifaddrs are
 * first merged by interface name, because link data and addresses come as separate entries. The
 * merged records are then filtered, by the interface's folder or by a list of names that count as
 * wired anyway, and joined by name with the gateways parsed from the routing table. The variant
 * without arguments takes that list from the environment.
 */
#include "platform/network_adapters.hpp"


#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

namespace kestrino::platform {

namespace {

constexpr unsigned kRouteUp = 0x1;       // RTF_UP
constexpr unsigned kRouteGateway = 0x2;  // RTF_GATEWAY

// The caller must have checked that this is an IPv4 address; address_v4 takes its number in host
// order, hence the ntohl.
boost::asio::ip::address_v4 to_address(const sockaddr* address) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return boost::asio::ip::address_v4{ntohl(in->sin_addr.s_addr)};
}

// A 32-bit hex field of the routing table, which holds the address in network byte order as the
// host reads it.
std::optional<std::uint32_t> hex_field(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The whole text must be hex digits: an empty field, a "0x" prefix or a trailing character
    // gives nothing.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A file that cannot be opened reads as empty text, which ends up as no gateways rather than an
// error.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in{path};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the entries of one interface name add up to; index, hardware type and MAC mean something
// only once has_link is set.
struct Found {
    unsigned index = 0;
    unsigned short hardware_type = 0;
    unsigned flags = 0;
    std::array<std::uint8_t, 6> mac{};
    std::vector<AdapterAddress> addresses;
    bool has_link = false;
};

}  // namespace

// Empty items are dropped, so "eth0,,eth1" gives two names; spaces are kept as part of a name.
std::vector<std::string> wired_interfaces_from_environment() {
    std::vector<std::string> names;
    const char* value = std::getenv(kWiredInterfacesVariable);
    if (value == nullptr) return names;
    std::stringstream list{value};
    for (std::string name; std::getline(list, name, ',');) {
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

std::map<std::string, boost::asio::ip::address_v4> default_gateways(std::string_view route_table) {
    std::map<std::string, boost::asio::ip::address_v4> gateways;
    std::istringstream lines{std::string{route_table}};
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
        std::istringstream fields{line};
        std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
        // The fields between flags and mask are read only to reach the mask; a line with too few
        // columns is skipped.
        if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
        const auto dest = hex_field(destination);
        const auto via = hex_field(gateway);
        const auto bits = hex_field(flags);
        const auto netmask = hex_field(mask);
        if (!dest || !via || !bits || !netmask) continue;
        if (*dest != 0 || *netmask != 0 || (*bits & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) continue;
        in_addr raw{};
        raw.s_addr = *via;  // already in network byte order
        // On a little-endian host the field 0101A8C0 becomes 192.168.1.1. The first matching line
        // of an interface wins.
        gateways.try_emplace(iface, boost::asio::ip::address_v4{ntohl(raw.s_addr)});
    }
    return gateways;
}

// Virtual interfaces such as bridges have no "device" entry. A failed lookup counts as the entry
// being absent.
bool is_physical_wired(const std::filesystem::path& interface_folder) {
    std::error_code ec;
    return std::filesystem::exists(interface_folder / "device", ec) &&
           !std::filesystem::exists(interface_folder / "wireless", ec) &&
           !std::filesystem::exists(interface_folder / "phy80211", ec);
}

std::vector<NetworkAdapter> wired_ethernet_adapters(const AdapterSources& sources) {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
        std::printf("getifaddrs failed with error: %d\n", errno);
        std::fflush(stdout);
        return {};
    }
    // Frees the list on return; the loop below reads addresses that point into it.
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list{raw, &::freeifaddrs};
    std::map<std::string, Found> found;
    for (auto* entry = raw; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
        auto& f = found[entry->ifa_name];
        f.flags = entry->ifa_flags;
        if (entry->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            f.has_link = true;
            f.index = static_cast<unsigned>(link->sll_ifindex);
            f.hardware_type = link->sll_hatype;
            // A hardware address of another length leaves the MAC all zero.
            if (link->sll_halen == 6) std::copy_n(link->sll_addr, 6, f.mac.begin());
        } else if (entry->ifa_addr->sa_family == AF_INET) {
            f.addresses.push_back(AdapterAddress{
                .ip = to_address(entry->ifa_addr),
                .mask = entry->ifa_netmask != nullptr ? to_address(entry->ifa_netmask) : boost::asio::ip::address_v4{}});
        }
    }
    const auto gateways = default_gateways(read_text(sources.route_table));
    std::vector<NetworkAdapter> adapters;
    for (auto& [name, f] : found) {
        // Wi-Fi interfaces usually report the Ethernet type too, so this alone does not prove a
        // wired one.
        if (!f.has_link || f.hardware_type != ARPHRD_ETHER) continue;
        // Down: not brought up, or no carrier (the kernel's operational state is not up).
        if ((f.flags & IFF_UP) == 0 || (f.flags & IFF_RUNNING) == 0) continue;
        // A listed name skips only the folder check; it must still be Ethernet, up and running.
        const bool listed = std::find(sources.also_wired.begin(), sources.also_wired.end(), name) != sources.also_wired.end();
        if (!listed && !is_physical_wired(sources.sys_class_net / name)) continue;
        const auto gateway = gateways.find(name);
        adapters.push_back(NetworkAdapter{.index = f.index,
                                          .name = name,
                                          .mac = f.mac,
                                          .addresses = std::move(f.addresses),
                                          .gateway = gateway == gateways.end() ? boost::asio::ip::address_v4{}
                                                                               : gateway->second});
    }
    // The map yields names in text order, where "eth10" comes before "eth2".
    std::sort(adapters.begin(), adapters.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    return adapters;
}

std::vector<NetworkAdapter> wired_ethernet_adapters() {
    AdapterSources sources;
    sources.also_wired = wired_interfaces_from_environment();
    return wired_ethernet_adapters(sources);
}

}  // namespace kestrino::platform
