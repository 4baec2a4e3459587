#include <devscout/communication_udp.hpp>

#include <devscout/device_protocol.hpp>
#include <devscout/sdk_constants.hpp>
#include <sockweave/socket_udp_async.hpp>

#include <chrono>
#include <utility>

#include "detail/broadcast_listener.hpp"

namespace ds {

namespace {

static_assert(device_protocol::max_datagram_size == socket_udp_async::max_datagram_size);

// Room for a burst of replies of a whole fleet of 1,000 devices, each of the longest size. The
// kernel charges a datagram its whole buffer, up to about 4 KiB for one of 1,024 bytes, and
// allows twice the size asked for. The default (about 200 KiB) overflowed at a few hundred
// devices. Not more: what waits here under a flood waits before the event queue's age limit.
constexpr int kReceiveBufferBytes = 1000 * 4096 / 2;

// How long a card's receive thread rests after taking what was queued. Replies that come spread
// over each second are then taken a few dozen at a time, in one wake-up each; a wake-up per
// datagram or two made the receive thread the hub's largest cost with a fleet of 1,000. Far
// below what a reply may wait for anyway (the event queue's age limit, the hub's gathering).
constexpr std::chrono::milliseconds kReceivePause{20};

socket_udp_base::bindflag to_socket_flag(bind_flag flag) {
    switch (flag) {
        case bind_exclusive: return socket_udp_base::bind_exclusive;
        case bind_shared: return socket_udp_base::bind_shared;
        case bind_unchanged: return socket_udp_base::bind_unchanged;
        default: return socket_udp_base::bind_default;
    }
}

}  // namespace

icommunication_udp::~icommunication_udp() = default;

communication_udp::communication_udp(network_card_info card_info, std::uint16_t port)
    : card{std::move(card_info)},
      local_ip{card.ip},
      local_port{port},
      socket{std::make_unique<socket_udp_async>()},
      // The card without an address binds to the wildcard, which receives broadcasts itself.
      listener{card.ip == sdk::network::ANY_ADDRESS ? nullptr : std::make_unique<detail::broadcast_listener>()} {
    // Where the system caps the size, the socket works with what it got.
    socket->receive_buffer_size(kReceiveBufferBytes);
    socket->receive_pause(kReceivePause);
    if (listener) {
        listener->receive_buffer_size(kReceiveBufferBytes);
        listener->receive_pause(kReceivePause);
    }
}

communication_udp::~communication_udp() {
    // Both receive threads end before anything they could reach goes.
    listener.reset();
    socket.reset();
}

int communication_udp::bind(bind_flag flag) {
    if (socket->bind(local_ip, local_port, to_socket_flag(flag)) != 0) return -1;
    // The card's own address and port are ours now; its broadcasts are received alongside.
    if (listener && listener->bind_for_card(local_ip, local_port) != 0) return -1;
    return 0;
}

void communication_udp::on_datagram_received(datagram_handler handler) {
    if (listener) listener->on_datagram_received(handler);
    socket->on_datagram_received(std::move(handler));
}

int communication_udp::write_datagram(const std::string& data, const std::string& ip, std::uint16_t port) {
    return socket->write_datagram(data, ip, port);
}

int communication_udp::receive_broadcast_enable() { return socket->broadcast_enable(true); }

int communication_udp::receive_broadcast_disable() { return socket->broadcast_enable(false); }

std::string communication_udp::ip_address() const { return local_ip; }

std::uint16_t communication_udp::port() const { return local_port; }

std::string communication_udp::mask() const { return card.mask; }

std::string communication_udp::mac_address() const { return card.mac; }

communication_udp_sockets::communication_udp_sockets(socket_factory factory,
                                                     const std::vector<network_card_info>& cards) {
    try {
        for (const auto& card : cards) socket_list.push_back(factory(network_card_info{card}));
    } catch (...) {
        for (auto& made : socket_list) made.reset();
        throw;
    }
}

communication_udp_sockets::~communication_udp_sockets() {
    for (auto& made : socket_list) made.reset();
}

const communication_udp_sockets::socket_list_type& communication_udp_sockets::sockets() const {
    return socket_list;
}

}  // namespace ds
