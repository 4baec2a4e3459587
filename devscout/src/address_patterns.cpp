#include "address_patterns.hpp"

#include <regex>

namespace ds::detail {

// Devices validate with these exact expressions, so the hub accepts precisely what they accept.
// Neither has an unbounded repetition, which keeps matching cheap on hostile input.
bool is_ipv4_address(const std::string& text) {
    static const std::regex pattern{
        R"((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.)"
        R"((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?))",
        std::regex::ECMAScript};
    return std::regex_match(text, pattern);
}

bool is_mac_address(const std::string& text) {
    static const std::regex pattern{
        R"(^([0-9A-Fa-f]{2}[:-]){5}([0-9A-Fa-f]{2}))"
        R"(|([0-9a-fA-F]{4}\.[0-9a-fA-F]{4}\.[0-9a-fA-F]{4})$)",
        std::regex::ECMAScript};
    return std::regex_match(text, pattern);
}

}  // namespace ds::detail
