/*
 * Reads the text once from left to right, part by part, and stops at the first thing that breaks
 * the form.
 */
#include "service/device/ipv4_text.hpp"

namespace kestrino::service::device {

std::optional<Ipv4> parse_ipv4_text(std::string_view text) {
    if (text.size() > 15) return std::nullopt;
    Ipv4::bytes_type bytes{};
    std::size_t pos = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        const std::size_t digits = pos - start;
        // The digit count is tested before text[start] is read, since start may already be the end
        // of the text. "0" passes, "01" and "256" do not.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
        bytes[part] = static_cast<unsigned char>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return Ipv4{bytes};
}

}  // namespace kestrino::service::device
