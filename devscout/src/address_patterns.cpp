#include "address_patterns.hpp"

#include <string_view>

namespace ds::detail {

// Devices validate with fixed expressions; these plain readers accept exactly what they accept,
// without a regular expression engine on every received reply:
//   IPv4: (25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?) four times, joined by dots
//   MAC:  ([0-9A-Fa-f]{2}[:-]){5}[0-9A-Fa-f]{2}  or  [0-9a-fA-F]{4}(\.[0-9a-fA-F]{4}){2}

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_hex(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One to three digits of a value up to 255 (leading zeros allowed).
bool is_octet(std::string_view part) noexcept {
    if (part.empty() || part.size() > 3) return false;
    unsigned value = 0;
    for (const char c : part) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 255;
}

bool all_hex(std::string_view part) noexcept {
    for (const char c : part)
        if (!is_hex(c)) return false;
    return true;
}

}  // namespace

bool is_ipv4_address(const std::string& text) {
    std::string_view rest{text};
    for (int part = 0; part < 4; ++part) {
        const auto dot = rest.find('.');
        if ((part < 3) == (dot == std::string_view::npos)) return false;
        if (!is_octet(rest.substr(0, dot))) return false;
        rest = part < 3 ? rest.substr(dot + 1) : std::string_view{};
    }
    return true;
}

bool is_mac_address(const std::string& text) {
    if (text.size() == 17) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (i % 3 == 2 ? (c != ':' && c != '-') : !is_hex(c)) return false;
        }
        return true;
    }
    if (text.size() == 14) {
        const std::string_view view{text};
        return view[4] == '.' && view[9] == '.' && all_hex(view.substr(0, 4)) && all_hex(view.substr(5, 4)) &&
               all_hex(view.substr(10, 4));
    }
    return false;
}

}  // namespace ds::detail
