#pragma once

#include <cstdint>
#include <string>

#include <sockweave/export.hpp>
#include <sockweave/socket_udp_base.hpp>

// A blocking UDP socket.
class SOCKWEAVE_EXPORT socket_udp : public socket_udp_base {
public:
    socket_udp();
    ~socket_udp() override;

    // One blocking receive of at most `size` bytes. Returns the byte count and sets ip and port
    // to the sender's; on failure returns -1 and sets them to "0.0.0.0" and 0. A datagram longer
    // than `size` is a failed receive: it is consumed, never handed out cut short.
    int read_datagram(char* buffer, std::uint64_t size, std::string& ip, std::uint16_t& port) const;
};
