#pragma once

#include <string>

#include <sockweave/export.hpp>

// The common root of every socket class: one IPv4 socket and the parameters it was made with.
// Addresses are dotted IPv4 texts and ports are in host order throughout the library; the
// conversion to the socket layer's binary form happens inside.
class SOCKWEAVE_EXPORT socket_base {
public:
    enum block_type : int {
        blocking = 0,
        non_blocking = 1,
    };

    socket_base(const socket_base&) = delete;
    socket_base& operator=(const socket_base&) = delete;

    // Closes the handle.
    virtual ~socket_base();

    // The address of a dotted text, in network byte order. A text that is not a dotted IPv4
    // address yields INADDR_NONE (the bits of 255.255.255.255); the socket calls of this library
    // refuse such a text instead of using that value.
    int inet_pton(const std::string& address) const;

    // The dotted form of an address given in network byte order.
    std::string inet_ntop(unsigned int address) const;

protected:
    // Creates a socket; throws std::runtime_error "Cannot create socket" if the socket layer
    // refuses. With `non_blocking` the new socket is switched to non-blocking mode.
    socket_base(int family, int type, int protocol, block_type mode);

    // Adopts an existing handle, which this object then owns; its mode is left as it is.
    socket_base(int family, int type, int protocol, unsigned int handle);

    int family;
    int type;
    int protocol;
    block_type blocking_mode;
    unsigned int handle;
};
