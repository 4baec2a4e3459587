#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <devscout/export.hpp>
#include <devscout/network_card_info.hpp>

class socket_udp_async;

namespace ds {

namespace detail {
class broadcast_listener;
}

// The address-reuse choice of a card socket's bind; the values and effects of sockweave's
// `socket_udp_base::bindflag`.
enum bind_flag : int {
    bind_default = 0,    // reuse switched on
    bind_exclusive = 1,  // reuse switched off
    bind_shared = 2,     // reuse switched on
    bind_unchanged = 3,  // option not touched
};

// One network card's UDP socket as the protocol engine sees it; any implementation can stand in
// for a card.
class DEVSCOUT_EXPORT icommunication_udp {
public:
    // Runs on the card's receive thread with the datagram's bytes and its sender.
    using datagram_handler =
        std::function<void(std::string data, std::string sender_ip, std::uint16_t sender_port)>;

    icommunication_udp() = default;
    icommunication_udp(const icommunication_udp&) = default;
    icommunication_udp& operator=(const icommunication_udp&) = default;

    // 0 on success, -1 on failure.
    virtual int bind(bind_flag flag) = 0;
    // Replaces any earlier handler.
    virtual void on_datagram_received(datagram_handler handler) = 0;
    // The byte count sent, or -1.
    virtual int write_datagram(const std::string& data, const std::string& ip, std::uint16_t port) = 0;
    // Switch the broadcast option on or off; 0 or -1.
    virtual int receive_broadcast_enable() = 0;
    virtual int receive_broadcast_disable() = 0;
    virtual std::string ip_address() const = 0;
    virtual std::uint16_t port() const = 0;
    virtual std::string mask() const = 0;
    virtual std::string mac_address() const = 0;
    virtual ~icommunication_udp();
};

// A card's socket over sockweave, bound to the card's address and a port.
//
// It receives the datagrams sent to the card's address and the broadcasts (to 255.255.255.255)
// that arrive on the card's link. Linux delivers such broadcasts only to sockets bound to the
// wildcard or the broadcast address, so next to the socket on the card's address a second
// socket listens on 255.255.255.255 and the port, tied to the card's interface; what it
// receives is reported through the same handler, as received by this card. All sending goes
// through the socket on the card's address, so datagrams leave with the card's source address
// and a broadcast leaves through the card's link.
class DEVSCOUT_EXPORT communication_udp final : public icommunication_udp {
public:
    // Creates the socket (its receive thread starts at once); throws std::runtime_error
    // "Cannot create socket" or std::system_error when that fails.
    communication_udp(network_card_info card, std::uint16_t port);
    ~communication_udp() override;
    communication_udp(const communication_udp&) = delete;
    communication_udp& operator=(const communication_udp&) = delete;

    // Values other than 1 to 3 bind with address reuse switched on.
    int bind(bind_flag flag) override;
    void on_datagram_received(datagram_handler handler) override;
    int write_datagram(const std::string& data, const std::string& ip, std::uint16_t port) override;
    int receive_broadcast_enable() override;
    int receive_broadcast_disable() override;
    std::string ip_address() const override;
    std::uint16_t port() const override;
    std::string mask() const override;
    std::string mac_address() const override;

private:
    network_card_info card;
    std::string local_ip;
    std::uint16_t local_port;
    std::unique_ptr<socket_udp_async> socket;
    std::unique_ptr<detail::broadcast_listener> listener;  // none for the wildcard card "0.0.0.0"
};

// One socket per network card, in the order of the card list.
class DEVSCOUT_EXPORT communication_udp_sockets {
public:
    using socket_factory = std::function<std::unique_ptr<icommunication_udp>(const network_card_info& card)>;
    using socket_list_type = std::vector<std::unique_ptr<icommunication_udp>>;

    // Calls the factory once per card, in order; every card gets a socket. If a call throws, the
    // sockets made so far are destroyed and the exception passes on.
    communication_udp_sockets(socket_factory factory, const std::vector<network_card_info>& cards);
    // Destroys the sockets from the first to the last.
    ~communication_udp_sockets();
    communication_udp_sockets(const communication_udp_sockets&) = delete;
    communication_udp_sockets& operator=(const communication_udp_sockets&) = delete;

    const socket_list_type& sockets() const;

private:
    socket_list_type socket_list;
};

}  // namespace ds
