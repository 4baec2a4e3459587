#pragma once

#include <cstdint>
#include <string>

#include <sockweave/export.hpp>
#include <sockweave/socket_base.hpp>

// A UDP socket: binding, the broadcast option and sending. Receiving is added by
// `socket_udp` (blocking) and `socket_udp_async` (receive thread).
class SOCKWEAVE_EXPORT socket_udp_base : public socket_base {
public:
    // The address-reuse choice made just before binding. Values outside the four behave as
    // `bind_unchanged`.
    enum bindflag : int {
        bind_default = 0,    // reuse switched on
        bind_exclusive = 1,  // reuse switched off
        bind_shared = 2,     // reuse switched on
        bind_unchanged = 3,  // option not touched
    };

    explicit socket_udp_base(block_type mode);
    ~socket_udp_base() override;

    // Applies the reuse choice, then binds to ip:port. 0 on success, -1 on failure (also for an
    // address that is not dotted IPv4); a failed bind leaves the socket usable for another bind.
    int bind(const std::string& ip, std::uint16_t port, bindflag flag);

    // Switches the broadcast option on or off. 0 or -1.
    int broadcast_enable(bool enable);

    // Asks for a receive buffer that holds `bytes` of datagrams: past the system's cap where the
    // process may (CAP_NET_ADMIN), else as much as the cap allows, without failing. The size the
    // system then reports (it counts its own bookkeeping, so about twice `bytes`), or -1.
    int receive_buffer_size(int bytes);

    // Sends the whole text as one datagram to ip:port. The byte count or -1.
    int write_datagram(const std::string& data, const std::string& ip, std::uint16_t port);
};
