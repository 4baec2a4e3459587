#pragma once

#include <netinet/in.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sockweave::detail {

// The socket address of a dotted IPv4 text and a host-order port; nothing for any other text.
std::optional<sockaddr_in> make_address(const std::string& ip, std::uint16_t port);

// The dotted text of an address in network byte order.
std::string dotted(in_addr_t address);

// Buffer sizes reach the socket layer as 32-bit ints.
inline int clamp_size(std::uint64_t size) {
    return size > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

// The socket handle as the POSIX socket calls take it.
inline int native(unsigned int handle) { return static_cast<int>(handle); }

// One console line, written and flushed in a single insertion so that lines of several threads
// do not interleave.
void print_out(std::string_view line);
void print_err(std::string_view line);

}  // namespace sockweave::detail
