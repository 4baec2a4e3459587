/*
 * Finds the interface behind a card's address and ties a broadcast socket to it. The name found by
 * walking the system's address list goes straight into the socket option, and the port is bound
 * last.
 */
#include "detail/broadcast_listener.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

namespace ds::detail {

std::optional<std::string> interface_of(const std::string& ip) {
    in_addr wanted{};
    if (::inet_pton(AF_INET, ip.c_str(), &wanted) != 1) return std::nullopt;

    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    // Frees the list on every way out, including a throwing string copy.
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner{list, &::freeifaddrs};

    std::optional<std::string> loopback;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address has a null `ifa_addr`, so that test comes before the
        // family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        // An address label such as "eth0:1" names the interface before the colon.
        std::string name{entry->ifa_name};
        name = name.substr(0, name.find(':'));
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (address->sin_addr.s_addr == wanted.s_addr) return name;
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0 && !loopback) loopback = name;
    }
    // The whole of 127.0.0.0/8 is local on the loopback interface, which lists only 127.0.0.1.
    if ((ntohl(wanted.s_addr) >> 24) == 127) return loopback;
    return std::nullopt;
}

int broadcast_listener::bind_for_card(const std::string& card_ip, std::uint16_t port) {
    const auto name = interface_of(card_ip);
    if (!name) return -1;
    // Done before the bind, so that no broadcast from another interface can be queued in between.
    if (::setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_BINDTODEVICE, name->c_str(),
                     static_cast<socklen_t>(name->size())) != 0)
        return -1;
    return bind("255.255.255.255", port, bind_shared);
}

}  // namespace ds::detail
