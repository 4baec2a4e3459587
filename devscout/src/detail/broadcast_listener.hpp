#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sockweave/socket_udp_async.hpp>

namespace ds::detail {

// The name of the network interface that carries the local IPv4 address `ip`, looked up in the
// network namespace of the calling thread; nothing when no interface carries it. An address of
// 127.0.0.0/8 that no interface lists belongs to the loopback interface.
std::optional<std::string> interface_of(const std::string& ip);

// Receives, for one card's socket, the broadcasts to 255.255.255.255 that arrive on the card's
// interface (see ds::communication_udp).
class broadcast_listener final : public socket_udp_async {
public:
    // Ties the socket to the interface that carries `card_ip` and binds it to
    // 255.255.255.255:port. Address reuse is on, so that each card of one interface has its own
    // listener and gets its own copy of every broadcast. 0 on success, -1 on failure.
    int bind_for_card(const std::string& card_ip, std::uint16_t port);
};

}  // namespace ds::detail
