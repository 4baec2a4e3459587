#pragma once

#include <cstdint>
#include <string>

#include <sockweave/export.hpp>
#include <sockweave/socket_tcp_base.hpp>

// A blocking TCP client socket, or a connection accepted by `server_tcp`.
class SOCKWEAVE_EXPORT socket_tcp : public socket_tcp_base {
public:
    socket_tcp();
    explicit socket_tcp(int handle);
    ~socket_tcp() override;

    // A plain blocking connect: 0 or -1 (also for an address that is not dotted IPv4).
    int connect_to_host(const std::string& ip, std::uint16_t port);
};
