#include "service/discovery/host_adapters.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <sstream>
#include <string_view>

namespace kestrino::service::discovery {

namespace {

std::vector<std::string> wanted_names() {
    std::vector<std::string> names;
    const char* value = std::getenv("KESTRINO_WIRED_INTERFACES");
    if (value == nullptr) return names;
    std::stringstream list{value};
    for (std::string name; std::getline(list, name, ',');) {
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

device::Ipv4 to_ipv4(const sockaddr* address) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return device::Ipv4{ntohl(in->sin_addr.s_addr)};
}

}  // namespace

std::vector<NicInfo> WiredInterfacesFromEnvironment::read_host_nics() {
    std::vector<NicInfo> nics;
    const auto names = wanted_names();
    if (names.empty()) return nics;
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return nics;
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list{raw, &::freeifaddrs};
    for (const auto& name : names) {
        NicInfo nic{.name = name};
        for (auto* entry = raw; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr || name != entry->ifa_name) continue;
            if (entry->ifa_addr->sa_family == AF_INET && entry->ifa_netmask != nullptr) {
                nic.addresses.push_back(NicAddress{.ip = to_ipv4(entry->ifa_addr), .subnet_mask = to_ipv4(entry->ifa_netmask)});
            } else if (entry->ifa_addr->sa_family == AF_PACKET) {
                const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
                std::string mac;
                for (int i = 0; i < link->sll_halen; ++i) mac += fmt::format("{}{:02X}", i == 0 ? "" : ":", link->sll_addr[i]);
                nic.mac = std::move(mac);
            }
        }
        if (nic.addresses.empty()) continue;
        nic.gateways.push_back(device::Ipv4{});
        nics.push_back(std::move(nic));
    }
    return nics;
}

std::vector<bridge::FfiNetworkCardInfo> to_ffi_network_card_infos(const std::vector<NicInfo>& nics) {
    std::vector<bridge::FfiNetworkCardInfo> cards;
    for (const auto& nic : nics) {
        for (const auto& address : nic.addresses) {
            cards.push_back({.ip = address.ip.to_string(), .mask = address.subnet_mask.to_string(), .mac = nic.mac});
        }
    }
    return cards;
}

std::vector<device::Ipv4> host_addresses(const std::vector<NicInfo>& nics) {
    std::vector<device::Ipv4> addresses;
    for (const auto& nic : nics) {
        for (const auto& address : nic.addresses) addresses.push_back(address.ip);
    }
    return addresses;
}

}  // namespace kestrino::service::discovery
