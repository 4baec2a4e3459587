#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>

namespace sockweave_test {

// A socket class opened up for tests: the handle is protected in the library, and tests need the
// bound port and the socket options to check what a call did.
template <class Socket>
class Probed : public Socket {
public:
    using Socket::Socket;

    std::uint16_t local_port() const {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (::getsockname(fd(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("getsockname failed");
        return ntohs(address.sin_port);
    }

    int option(int name) const {
        int value = 0;
        socklen_t size = sizeof value;
        if (::getsockopt(fd(), SOL_SOCKET, name, &value, &size) != 0)
            throw std::runtime_error("getsockopt failed");
        return value;
    }

    void set_option(int name, int value) {
        if (::setsockopt(fd(), SOL_SOCKET, name, &value, sizeof value) != 0)
            throw std::runtime_error("setsockopt failed");
    }

    int fd() const { return static_cast<int>(this->handle); }
};

}  // namespace sockweave_test
