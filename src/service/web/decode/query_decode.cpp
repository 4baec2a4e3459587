/*
 * Reads a query string into fields and parses the values they hold. decode_query_fields splits the
 * query into pairs, decodes them and hands a known key's value to the caller's `read`, which can
 * use the parsers below it. Those parsers return plain errors that know nothing of the field;
 * decode_query_fields takes their message and puts it into a decoding record under the key. A UUID
 * is judged by util::parse_uuid first, and only a refused text is examined again to say what is
 * wrong with it.
 */
#include "service/web/decode/query_decode.hpp"

#include "util/percent_decode.hpp"
#include "util/utf8.hpp"
#include "util/uuid_text.hpp"

#include <fmt/format.h>

#include <array>

namespace kestrino::service::web::decode {

namespace {

// A query has no lines, so the position stays unset and the error's text ends after the message.
util::Error query_failure(std::string path, std::string message) {
    return decode_failure(DecodeError{.path = std::move(path), .message = std::move(message),
                                      .category = ErrorCategory::data, .position = std::nullopt});
}

util::Error refused(std::string message) { return util::Error{std::move(message), util::ErrorKind::invalid_input}; }

using util::hex_digit_value;

bool is_hex(char c) { return hex_digit_value(c) >= 0; }

// Says what is wrong with a text that is no UUID, checking the same things in the same order as
// the clients' documentation describes.
std::string uuid_failure(std::string_view input) {
    std::string_view body = input;
    std::size_t offset = 0;
    bool simple = true;
    // A braced or urn text is examined without its wrapping. `offset` remembers how much was cut
    // from the front, so that reported positions still count in the whole input.
    if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
        body = input.substr(1, input.size() - 2);
        offset = 1;
        simple = false;
    } else if (input.starts_with("urn:uuid:")) {
        body = input.substr(9);
        offset = 9;
        simple = false;
    }
    std::size_t hyphens = 0;
    std::array<std::size_t, 4> bounds{};
    for (std::size_t i = 0; i < body.size();) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (c >= 0x80) {
            // A multi-byte character: shown whole, its position counted in bytes.
            std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
            // The length comes from the lead byte alone, so it is cut to what is left of the text.
            len = std::min(len, body.size() - i);
            return fmt::format(
                "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}",
                body.substr(i, len), i + offset + 1);
        }
        // Only the first four positions fit in `bounds`, but counting goes on so that the group
        // count comes out right: five hyphens are reported as six groups.
        if (c == '-') {
            if (hyphens < 4) bounds[hyphens] = i;
            ++hyphens;
        } else if (!is_hex(static_cast<char>(c))) {
            // Positions count from 1 in the whole input: for "{g}" the letter is at index 0 of the
            // body, offset is 1, and the message says 2.
            return fmt::format(
                "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}",
                static_cast<char>(c), i + offset + 1);
        }
        ++i;
    }
    // Without hyphens only a bare text is taken for the simple format. A wrapped one falls through
    // to the next check and is reported as a single group.
    if (hyphens == 0 && simple) return fmt::format("invalid length: expected length 32 for simple format, found {}", input.size());
    if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
    // Where the groups begin in the hyphenated form and how long they are; the hyphens therefore
    // belong at 8, 13, 18 and 23.
    constexpr std::array<std::size_t, 5> kStarts{0, 9, 14, 19, 24};
    constexpr std::array<std::size_t, 5> kLengths{8, 4, 4, 4, 12};
    for (std::size_t i = 0; i < 4; ++i) {
        // Groups are checked from left to right, so the start of group i is already known to be
        // right and the subtraction gives its real length without wrapping. A first hyphen at 7
        // gives "group 0: expected 8, found 7".
        if (bounds[i] != kStarts[i + 1] - 1)
            return fmt::format("invalid group length in group {}: expected {}, found {}", i, kLengths[i],
                               bounds[i] - kStarts[i]);
    }
    // The first four groups fit, which leaves the last one at fault.
    return fmt::format("invalid group length in group 4: expected 12, found {}", input.size() - kStarts[4]);
}

}  // namespace

std::string form_decode(std::string_view text) {
    // The order matters: percent escapes can stand for arbitrary bytes, so the text is made valid
    // UTF-8 only after they are decoded.
    return util::to_valid_utf8(util::percent_decode(text, /*plus_is_space=*/true));
}

util::Result<void> decode_query_fields(std::string_view query, std::span<const std::string_view> keys,
                                       const std::function<util::Result<void>(std::size_t, std::string_view)>& read) {
    std::vector<bool> seen(keys.size(), false);
    std::size_t start = 0;
    // When no `&` is left, `end` is the query's size and `start` moves one past it, which ends the
    // loop. An empty query makes one round with an empty pair and goes on to the missing fields.
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const auto pair = query.substr(start, end - start);
        start = end + 1;
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        // Decoded only after the split, so an escaped `&` or `=` stays part of its key or value.
        // Only the first `=` separates: "a=b=c" has the value "b=c", and a bare "a" has an empty
        // one.
        const auto key = form_decode(pair.substr(0, eq));
        const auto value = eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] != key) continue;
            if (seen[i]) return query_failure({}, fmt::format("duplicate field `{}`", key));
            // `read` gets a view of a string that lives for this pair only, so it must copy what
            // it keeps.
            if (auto done = read(i, value); !done) return query_failure(key, done.error().message());
            seen[i] = true;
        }
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!seen[i]) return query_failure({}, fmt::format("missing field `{}`", keys[i]));
    }
    return {};
}

util::Result<std::uint64_t> parse_query_u64(std::string_view text) {
    if (text.empty()) return refused("cannot parse integer from empty string");
    std::string_view digits = text;
    // One leading plus is accepted; a plus on its own is refused just below, and a second one
    // fails as a bad digit.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return refused("invalid digit found in string");
    std::uint64_t value = 0;
    // Digit by digit, so that whichever fault comes first in the text is the one reported.
    for (char c : digits) {
        if (c < '0' || c > '9') return refused("invalid digit found in string");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before it can happen. With value 1844674407370955161 a digit 5 still
        // fits and gives the largest 64-bit number, while for 6 the bound drops to
        // 1844674407370955160 and the text is refused.
        if (value > (UINT64_MAX - digit) / 10) return refused("number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}

// Compares exactly, case included, and gives the literal's index.
util::Result<std::size_t> parse_query_enum(std::string_view text, std::span<const std::string_view> literals) {
    for (std::size_t i = 0; i < literals.size(); ++i) {
        if (literals[i] == text) return i;
    }
    return refused(unknown_variant(text, literals.data(), literals.size()));
}

util::Result<boost::uuids::uuid> parse_uuid_text(std::string_view text) {
    if (auto id = util::parse_uuid(text)) return *id;
    return util::Error{uuid_failure(text), util::ErrorKind::invalid_input};
}

util::Result<boost::uuids::uuid> parse_query_uuid(std::string_view text) {
    auto id = parse_uuid_text(text);
    // Only the message is kept, with a prefix that parse_uuid_text leaves out for its direct
    // callers.
    if (!id) return refused("UUID parsing failed: " + id.error().message());
    return *id;
}

}  // namespace kestrino::service::web::decode
