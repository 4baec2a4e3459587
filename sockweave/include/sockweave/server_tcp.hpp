#pragma once

#include <cstdint>
#include <string>

#include <sockweave/export.hpp>
#include <sockweave/socket_base.hpp>
#include <sockweave/socket_tcp.hpp>

// A listening TCP socket.
class SOCKWEAVE_EXPORT server_tcp : public socket_base {
public:
    // Binds ip:port with address reuse on and listens. Throws std::runtime_error "Bind failed"
    // or "Listen failed"; the socket is closed then.
    server_tcp(const std::string& ip, std::uint16_t port);
    ~server_tcp() override;

    // Blocks until a client connects; the returned socket owns the connection. Throws
    // std::runtime_error "Failed to accept a new connection." when no connection comes of it.
    socket_tcp accept() const;
};
