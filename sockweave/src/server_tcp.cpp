/*
 * Opens a blocking IPv4 TCP listener in the constructor and hands out one connected socket per
 * accept call. Construction either ends with a listening socket or throws, so accept needs no
 * state check.
 */
#include <sockweave/server_tcp.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include "detail.hpp"

// If a check below throws, the base's destructor closes the socket.
server_tcp::server_tcp(const std::string& ip, std::uint16_t port)
    : socket_base{AF_INET, SOCK_STREAM, IPPROTO_TCP, blocking} {
    // The option has to precede bind, which otherwise can refuse a port whose earlier connections
    // linger in TIME_WAIT.
    const int fd = sockweave::detail::native(handle);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    const auto address = sockweave::detail::make_address(ip, port);
    // An address that cannot be parsed and a refused bind end in the same exception; the left
    // operand keeps an empty address from being dereferenced.
    if (!address ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        throw std::runtime_error("Bind failed");
    if (::listen(fd, SOMAXCONN) != 0) throw std::runtime_error("Listen failed");
}

server_tcp::~server_tcp() = default;

socket_tcp server_tcp::accept() const {
    int connection = -1;
    do {
        // Descriptor flags are not inherited from the listener, so close-on-exec is asked for
        // again. A signal only restarts the wait.
        connection = ::accept4(sockweave::detail::native(handle), nullptr, nullptr, SOCK_CLOEXEC);
    } while (connection < 0 && errno == EINTR);
    if (connection < 0) throw std::runtime_error("Failed to accept a new connection.");
    // The returned object takes over the descriptor and closes it when destroyed.
    return socket_tcp{connection};
}
