/*
 * Owns one socket descriptor from construction to destruction, either created here or adopted from
 * the caller. Derived classes reach the system calls through the shared handle, converted back to
 * a descriptor each time.
 */
#include <sockweave/socket_base.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "detail.hpp"

namespace {

int create_socket(int family, int type, int protocol) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    // Thrown from the initializer list, so the destructor does not run and there is no descriptor
    // to close.
    if (fd < 0) throw std::runtime_error("Cannot create socket");
    return fd;
}

}  // namespace

socket_base::socket_base(int family, int type, int protocol, block_type mode)
    : family{family},
      type{type},
      protocol{protocol},
      blocking_mode{mode},
      handle{static_cast<unsigned int>(create_socket(family, type, protocol))} {
    if (mode == non_blocking) {
        const int fd = sockweave::detail::native(handle);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
}

// Adopts an open descriptor without touching its flags; the recorded mode is blocking whatever the
// descriptor is set to.
socket_base::socket_base(int family, int type, int protocol, unsigned int handle)
    : family{family}, type{type}, protocol{protocol}, blocking_mode{blocking}, handle{handle} {}

// Threads of derived classes must have ended by now, or they could use a reused descriptor number.
socket_base::~socket_base() { ::close(sockweave::detail::native(handle)); }

int socket_base::inet_pton(const std::string& address) const {
    in_addr out{};
    if (::inet_pton(AF_INET, address.c_str(), &out) != 1) return static_cast<int>(INADDR_NONE);
    return static_cast<int>(out.s_addr);
}

std::string socket_base::inet_ntop(unsigned int address) const {
    return sockweave::detail::dotted(address);
}
