#pragma once

#include <cstdint>
#include <string>

#include <sockweave/export.hpp>
#include <sockweave/socket_base.hpp>

// A TCP socket: one receive and one send per call.
class SOCKWEAVE_EXPORT socket_tcp_base : public socket_base {
public:
    explicit socket_tcp_base(block_type mode);
    // Adopts a connected handle, which this object then owns.
    explicit socket_tcp_base(int handle);
    ~socket_tcp_base() override;

    // One receive of at most `size` bytes: the byte count, 0 when the peer has closed, -1.
    int read_data(char* buffer, std::uint64_t size) const;

    // One send of the whole text: the byte count the socket layer took (possibly fewer; nothing
    // is resent) or -1. A peer that has closed gives -1, never a SIGPIPE.
    int write_data(const std::string& data);
};
