/*
 * Converts between IPv4 text and socket addresses, and writes console lines for code running on
 * several threads.
 */
#include "detail.hpp"

#include <arpa/inet.h>

#include <iostream>

namespace sockweave::detail {

std::optional<sockaddr_in> make_address(const std::string& ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_pton gives 0 for malformed text, so only 1 counts as success.
    if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return std::nullopt;
    return address;
}

std::string dotted(in_addr_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = address;
    ::inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

namespace {
void print_line(std::ostream& stream, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
    stream << text << std::flush;
}
}  // namespace

void print_out(std::string_view line) { print_line(std::cout, line); }
void print_err(std::string_view line) { print_line(std::cerr, line); }

}  // namespace sockweave::detail
