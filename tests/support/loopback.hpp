#pragma once

// Plain TCP sockets on 127.0.0.1 for test peers that need no more than a listening socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kestrino::test {

inline sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// A listening socket on a free loopback port; `port` receives the port the kernel chose.
inline int listen_on_loopback(int backlog, std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback_address(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::listen(fd, backlog);
    return fd;
}

// A loopback port that was free a moment ago, for a peer started as another process.
inline std::uint16_t free_loopback_port() {
    std::uint16_t port = 0;
    ::close(listen_on_loopback(1, port));
    return port;
}

}  // namespace kestrino::test
