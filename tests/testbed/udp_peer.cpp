/*
 * Gives tests a blocking UDP socket on top of asio. Sending is synchronous; receiving starts one
 * asynchronous operation and drives the private io_context on the calling thread until a datagram
 * or the time limit ends it.
 */
#include "testbed/udp_peer.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/system_error.hpp>

#include <array>

namespace asio = boost::asio;
using asio::ip::udp;

namespace kestrino::testbed {

UdpPeer::UdpPeer(std::string_view ip, std::uint16_t port, UdpPeerOptions options) : socket_{ioc_} {
    socket_.open(udp::v4());
    // Has to precede bind(), since address reuse is decided when the address is claimed.
    socket_.set_option(udp::socket::reuse_address{options.reuse_address});
    socket_.set_option(udp::socket::broadcast{options.broadcast});
    if (!options.device.empty()) {
        if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, options.device.c_str(),
                         static_cast<socklen_t>(options.device.size())) != 0)
            throw boost::system::system_error{errno, boost::system::generic_category(), "SO_BINDTODEVICE"};
    }
    socket_.bind({asio::ip::make_address_v4(ip), port});
}

std::uint16_t UdpPeer::port() const { return socket_.local_endpoint().port(); }

long UdpPeer::send_to(std::string_view data, std::string_view ip, std::uint16_t port) {
    boost::system::error_code ec;
    const auto n = socket_.send_to(asio::buffer(data), {asio::ip::make_address_v4(ip), port}, 0, ec);
    return ec ? -1 : static_cast<long>(n);
}

std::optional<Datagram> UdpPeer::receive(std::chrono::milliseconds limit) {
    // Larger than the biggest IPv4 UDP payload (65507 bytes), so no datagram is cut short.
    std::array<char, 65536> buffer{};
    udp::endpoint sender;
    std::optional<Datagram> got;
    socket_.async_receive_from(asio::buffer(buffer), sender, [&](boost::system::error_code ec, std::size_t n) {
        if (!ec) got = Datagram{std::string(buffer.data(), n), sender.address().to_string(), sender.port()};
    });
    // Clears the stopped state left by an earlier receive(); otherwise run_for() would return at
    // once.
    ioc_.restart();
    ioc_.run_for(limit);
    if (!ioc_.stopped()) {  // time is up: withdraw the receive and let its handler run
        socket_.cancel();
        // The handler writes to this function's locals, so it must finish before they go.
        ioc_.run();
    }
    return got;
}

}  // namespace kestrino::testbed
