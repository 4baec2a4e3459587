#include <sockweave/socket_udp.hpp>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

#include "detail.hpp"

socket_udp::socket_udp() : socket_udp_base{blocking} {}

socket_udp::~socket_udp() = default;

int socket_udp::read_datagram(char* buffer, std::uint64_t size, std::string& ip,
                              std::uint16_t& port) const {
    const int capacity = sockweave::detail::clamp_size(size);
    sockaddr_in sender{};
    socklen_t sender_size = sizeof sender;
    // MSG_TRUNC makes the call report the datagram's real length, so that a datagram longer than
    // the buffer fails the receive instead of arriving cut short.
    const auto received = ::recvfrom(sockweave::detail::native(handle), buffer,
                                     static_cast<std::size_t>(capacity), MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (received < 0 || received > capacity) {
        if (received > capacity) errno = EMSGSIZE;
        ip = "0.0.0.0";
        port = 0;
        return -1;
    }
    ip = sockweave::detail::dotted(sender.sin_addr.s_addr);
    port = ntohs(sender.sin_port);
    return static_cast<int>(received);
}
