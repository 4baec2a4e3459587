/*
 * Provides the blocking-style read and write that TCP sockets share, over a new socket or an
 * adopted descriptor. Both return the byte count, or -1 with errno left by the system call.
 */
#include <sockweave/socket_tcp_base.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include "detail.hpp"

socket_tcp_base::socket_tcp_base(block_type mode)
    : socket_base{AF_INET, SOCK_STREAM, IPPROTO_TCP, mode} {}

socket_tcp_base::socket_tcp_base(int handle)
    : socket_base{AF_INET, SOCK_STREAM, IPPROTO_TCP, static_cast<unsigned int>(handle)} {}

socket_tcp_base::~socket_tcp_base() = default;

// For a nonzero size, 0 means the peer has closed its side.
int socket_tcp_base::read_data(char* buffer, std::uint64_t size) const {
    const auto received =
        ::recv(sockweave::detail::native(handle), buffer,
               static_cast<std::size_t>(sockweave::detail::clamp_size(size)), 0);
    return received < 0 ? -1 : static_cast<int>(received);
}

int socket_tcp_base::write_data(const std::string& data) {
    // MSG_NOSIGNAL: a peer that has closed must fail the send, not end the process.
    const auto sent =
        ::send(sockweave::detail::native(handle), data.data(),
               static_cast<std::size_t>(sockweave::detail::clamp_size(data.size())), MSG_NOSIGNAL);
    // The count may be smaller than the data, above all on a non-blocking socket; the caller sends
    // the rest.
    return sent < 0 ? -1 : static_cast<int>(sent);
}
