/*
 * Strips a prefix or braces, settles which length is due, then reads sixteen bytes from pairs of
 * digits; text that does not fit gives an empty optional.
 */
#include "util/uuid_text.hpp"

#include "util/percent_decode.hpp"

namespace kestrino::util {

namespace {

// Only `text` is folded to lower case, so `prefix` must be given in lower case.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<boost::uuids::uuid> parse_uuid(std::string_view text) {
    bool hyphenated = true;
    if (iequals_prefix(text, "urn:uuid:")) {
        text.remove_prefix(9);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    } else if (text.size() == 32) {
        hyphenated = false;
    }
    // From here the size is 36 with hyphens or 32 without, which keeps text[pos + 1] in range.
    if (hyphenated && text.size() != 36) return std::nullopt;

    boost::uuids::uuid id{};
    std::size_t pos = 0;
    for (std::size_t byte = 0; byte < 16; ++byte) {
        // These positions count the hyphens already passed: eight digits fill 0 to 7, and the next
        // four fill 9 to 12.
        if (hyphenated && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
            if (text[pos] != '-') return std::nullopt;
            ++pos;
        }
        const int high = hex_digit_value(text[pos]);
        const int low = hex_digit_value(text[pos + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        id.data[byte] = static_cast<std::uint8_t>(high * 16 + low);
        pos += 2;
    }
    return id;
}

}  // namespace kestrino::util
