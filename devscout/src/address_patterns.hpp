#pragma once

#include <string>

namespace ds::detail {

// True when the whole text is a dotted IPv4 address: four parts of 0 to 255, each of at most
// three digits, leading zeros allowed.
bool is_ipv4_address(const std::string& text);

// True when the whole text is a MAC address: six hexadecimal pairs separated by colons or
// hyphens, or three groups of four hexadecimal digits separated by dots.
bool is_mac_address(const std::string& text);

}  // namespace ds::detail
