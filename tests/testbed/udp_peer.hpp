// A plain UDP socket for tests: sends raw datagrams and waits for them with a time limit.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrino::testbed {

struct Datagram {
    std::string data;
    std::string sender_ip;
    std::uint16_t sender_port{};
};

struct UdpPeerOptions {
    bool reuse_address = false;
    bool broadcast = false;
    std::string device = {};  // interface to tie the socket to (SO_BINDTODEVICE), none when empty
};

class UdpPeer {
public:
    // Opens the socket in the network namespace of the calling thread and binds it to ip:port
    // (port 0 picks a free one); throws boost::system::system_error on failure.
    UdpPeer(std::string_view ip, std::uint16_t port, UdpPeerOptions options = {});

    std::uint16_t port() const;
    // Sends one datagram; returns the byte count, or -1 when the send failed.
    long send_to(std::string_view data, std::string_view ip, std::uint16_t port);
    // The next datagram, or nothing when none arrives within `limit`.
    std::optional<Datagram> receive(std::chrono::milliseconds limit);

private:
    boost::asio::io_context ioc_;
    boost::asio::ip::udp::socket socket_;
};

}  // namespace kestrino::testbed
