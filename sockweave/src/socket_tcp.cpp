/*
 * Connects a blocking TCP socket to a host, or wraps a descriptor that is already connected, such
 * as one from an accept call.
 */
#include <sockweave/socket_tcp.hpp>

#include <sys/socket.h>

#include <cerrno>

#include "detail.hpp"

socket_tcp::socket_tcp() : socket_tcp_base{blocking} {}

socket_tcp::socket_tcp(int handle) : socket_tcp_base{handle} {}

socket_tcp::~socket_tcp() = default;

int socket_tcp::connect_to_host(const std::string& ip, std::uint16_t port) {
    const auto address = sockweave::detail::make_address(ip, port);
    // Setting errno lets callers treat a bad address like a failed connect.
    if (!address) {
        errno = EINVAL;
        return -1;
    }
    const int result = ::connect(sockweave::detail::native(handle),
                                 reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    return result == 0 ? 0 : -1;
}
