/*
 * Holds the sending, binding and option calls that UDP sockets share. Failures come back as -1
 * with errno set, and an unparsable address is reported as EINVAL before any datagram is sent or
 * address bound.
 */
#include <sockweave/socket_udp_base.hpp>

#include <sys/socket.h>

#include <cerrno>

#include "detail.hpp"

namespace {

int set_flag_option(unsigned int handle, int name, bool on) {
    const int value = on ? 1 : 0;
    return ::setsockopt(sockweave::detail::native(handle), SOL_SOCKET, name, &value, sizeof value);
}

}  // namespace

socket_udp_base::socket_udp_base(block_type mode) : socket_base{AF_INET, SOCK_DGRAM, 0, mode} {}

socket_udp_base::~socket_udp_base() = default;

int socket_udp_base::bind(const std::string& ip, std::uint16_t port, bindflag flag) {
    // Set immediately before the bind; the bind goes ahead whatever the option call returned.
    switch (flag) {
        case bind_default:
        case bind_shared: set_flag_option(handle, SO_REUSEADDR, true); break;
        // Clearing the option makes the bind fail when another socket already holds the same
        // address and port. Flags outside the three named ones leave the option as it is.
        case bind_exclusive: set_flag_option(handle, SO_REUSEADDR, false); break;
        default: break;
    }
    const auto address = sockweave::detail::make_address(ip, port);
    if (!address) {
        errno = EINVAL;
        return -1;
    }
    const int result = ::bind(sockweave::detail::native(handle),
                              reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    return result == 0 ? 0 : -1;
}

// Must be on before sending to a broadcast address, which otherwise fails with EACCES.
int socket_udp_base::broadcast_enable(bool enable) {
    return set_flag_option(handle, SO_BROADCAST, enable) == 0 ? 0 : -1;
}

int socket_udp_base::receive_buffer_size(int bytes) {
    const int fd = sockweave::detail::native(handle);
    // The forced form passes net.core.rmem_max but needs the privilege; the plain one is capped
    // there silently.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    // Read back because the granted size can differ from the request: Linux doubles it for
    // bookkeeping, so 65536 comes back as 131072 unless a limit applies.
    int size = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) return -1;
    return size;
}

int socket_udp_base::write_datagram(const std::string& data, const std::string& ip,
                                    std::uint16_t port) {
    const auto address = sockweave::detail::make_address(ip, port);
    if (!address) {
        errno = EINVAL;
        return -1;
    }
    // One call is one datagram. IPv4 leaves 65535 - 20 - 8 = 65507 bytes for data, and a longer
    // payload fails instead of being split.
    const auto sent = ::sendto(sockweave::detail::native(handle), data.data(),
                               static_cast<std::size_t>(sockweave::detail::clamp_size(data.size())),
                               MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&*address),
                               sizeof *address);
    return sent < 0 ? -1 : static_cast<int>(sent);
}
