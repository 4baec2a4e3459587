#pragma once

#include "service/device/device.hpp"

#include <optional>
#include <string_view>

namespace kestrino::service::device {

// Dotted-decimal IPv4 text: four numbers 0..255 of one to three digits, no leading zero. Stricter
// than the system's parsers, which also take octal, hexadecimal and shortened forms.
std::optional<Ipv4> parse_ipv4_text(std::string_view text);

}  // namespace kestrino::service::device
