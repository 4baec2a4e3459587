/*
 * Reads a request body as one flat record in a single pass over the text. decode_json_fields makes
 * the JsonReader, read_body picks the array or object form from the first character, and the
 * caller's `read` is called back with a field's index to read its value, usually through the value
 * readers at the end. False travels straight back up on failure while the reader keeps the cause,
 * which becomes an error once, at the top. Peeking takes nothing, so a branch that accepts a
 * character must eat it before reading on.
 */
#include "service/web/decode/json_decode.hpp"

#include "service/device/ipv4_text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kestrino::service::web::decode {

namespace {

using util::JsonFault;

// Runs `read` for one value and gives a failure inside it the value's path.
template <class F>
bool with_path(JsonReader& in, std::string_view path, F&& read) {
    if (read()) return true;
    // Runs while the failure travels outwards: a nested read has named it by then, and
    // name_failure keeps that inner name.
    in.name_failure(path);
    return false;
}

// The expectation in a length error: for "SetTheme" and 1 it gives "struct SetTheme with 1
// element", for 2 it ends in "elements".
std::string element_expectation(std::string_view name, std::size_t count) {
    return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

// Reads the array form, whose elements stand for the fields in the order of `keys`. The opening
// bracket must have been peeked but not eaten. There must be exactly as many elements as keys.
bool read_positional(JsonReader& in, std::string_view name, std::span<const std::string_view> keys,
                     const std::function<bool(std::size_t, JsonReader&)>& read) {
    in.eat();  // '['
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto next = in.peek_after_ws();
        if (!next) return in.fail_at_peek(JsonFault::eof_list);
        // The array ended early, after i elements: `[true]` for two keys gives "invalid length 1,
        // expected struct ... with 2 elements".
        if (*next == ']') {
            // fail_data records the offset where the reader stands, so the bracket is taken first
            // to put the position just past it.
            in.eat();
            return in.fail_data(fmt::format("invalid length {}, expected {}", i, element_expectation(name, keys.size())));
        }
        if (i > 0) {
            if (*next != ',') return in.fail_at_peek(JsonFault::expected_comma_or_bracket);
            in.eat();
            next = in.peek_after_ws();
            if (!next) return in.fail_at_peek(JsonFault::eof_value);
            if (*next == ']') return in.fail_at_peek(JsonFault::trailing_comma);
        }
        if (!with_path(in, fmt::format("[{}]", i), [&] { return read(i, in); })) return false;
    }
    const auto end = in.peek_after_ws();
    if (!end) return in.fail_at_peek(JsonFault::eof_list);
    if (*end == ']') {
        in.eat();
        return true;
    }
    // Too many elements. Looking past the comma tells the two faults apart: with one key, `[1,]`
    // is a trailing comma and `[1,2]` is trailing characters.
    if (*end == ',') {
        in.eat();
        if (in.peek_after_ws() == ']') return in.fail_at_peek(JsonFault::trailing_comma);
    }
    return in.fail_at_peek(JsonFault::trailing_characters);
}

// Reads the object form, with the keys in any order. The opening brace must have been peeked but
// not eaten. An empty object leaves the loop at once and fails only if there are keys to miss.
bool read_keyed(JsonReader& in, std::span<const std::string_view> keys,
                const std::function<bool(std::size_t, JsonReader&)>& read) {
    in.eat();  // '{'
    std::vector<bool> seen(keys.size(), false);
    std::string key;
    for (bool first = true;; first = false) {
        auto next = in.peek_after_ws();
        if (!next) return in.fail_at_peek(JsonFault::eof_object);
        if (*next == '}') break;
        if (!first) {
            if (*next != ',') return in.fail_at_peek(JsonFault::expected_comma_or_brace);
            in.eat();
            next = in.peek_after_ws();
            if (!next) return in.fail_at_peek(JsonFault::eof_value);
            if (*next == '}') return in.fail_at_peek(JsonFault::trailing_comma);
        }
        if (*next != '"') return in.fail_at_peek(JsonFault::key_not_string);
        in.eat();
        if (!in.read_string_body(key)) return false;
        // An unknown key makes find return the end, so `field` equals keys.size(). It must not
        // index `seen` or reach `read`, hence the `known` tests below.
        const auto field = static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
        const bool known = field < keys.size();
        // Checked before the value is read, so a repeated key is reported as such even if its
        // second value is malformed. Repeated unknown keys are let through.
        if (known && seen[field]) return in.fail_data(fmt::format("duplicate field `{}`", key));
        const auto colon = in.peek_after_ws();
        if (!colon) return in.fail_at_peek(JsonFault::eof_object);
        if (*colon != ':') return in.fail_at_peek(JsonFault::expected_colon);
        in.eat();
        // The value of an unknown key is dropped but must still be well-formed; a fault inside it
        // is reported under that key.
        if (!with_path(in, key, [&] { return known ? read(field, in) : in.skip_value(); })) return false;
        if (known) seen[field] = true;
    }
    in.eat();  // '}'
    // Reports the first absent field in the order of `keys`, whatever order the body used.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!seen[i]) return in.fail_data(fmt::format("missing field `{}`", keys[i]));
    }
    return true;
}

// The first character is only peeked, because both forms eat their own opening bracket. Any other
// value is read and described, so the body `5` gives "invalid type: integer `5`, expected struct
// SetTheme".
bool read_body(JsonReader& in, std::string_view name, std::span<const std::string_view> keys,
               const std::function<bool(std::size_t, JsonReader&)>& read) {
    const auto first = in.peek_after_ws();
    if (!first) return in.fail_at_peek(JsonFault::eof_value);
    if (*first == '[') {
        if (!read_positional(in, name, keys, read)) return false;
    } else if (*first == '{') {
        if (!read_keyed(in, keys, read)) return false;
    } else {
        return in.fail_invalid_type(fmt::format("struct {}", name));
    }
    // The body must hold one value and nothing but whitespace after it: `{} x` fails here even
    // though the record is complete.
    if (in.peek_after_ws()) return in.fail_at_peek(JsonFault::trailing_characters);
    return true;
}

}  // namespace

util::Result<void> decode_json_fields(std::string_view body, std::string_view name,
                                      std::span<const std::string_view> keys,
                                      const std::function<bool(std::size_t, JsonReader&)>& read) {
    JsonReader in{body};
    if (!read_body(in, name, keys, read)) return decode_failure(in.failure());
    return {};
}

bool read_string(JsonReader& in, std::string& out) {
    const auto c = in.peek_after_ws();
    if (!c) return in.fail_at_peek(JsonFault::eof_value);
    if (*c != '"') return in.fail_invalid_type("a string");
    in.eat();
    return in.read_string_body(out);
}

bool read_bool(JsonReader& in, bool& out) {
    const auto c = in.peek_after_ws();
    if (!c) return in.fail_at_peek(JsonFault::eof_value);
    if (*c != 't' && *c != 'f') return in.fail_invalid_type("a boolean");
    in.eat();
    // Set before the rest of the word is checked, so `out` means something only when the call
    // returns true.
    out = *c == 't';
    return in.read_ident(out ? "rue" : "alse");
}

bool read_ipv4(JsonReader& in, device::Ipv4& out) {
    const auto c = in.peek_after_ws();
    if (!c) return in.fail_at_peek(JsonFault::eof_value);
    if (*c != '"') return in.fail_invalid_type("IPv4 address");
    in.eat();
    std::string text;
    if (!in.read_string_body(text)) return false;
    const auto address = device::parse_ipv4_text(text);
    if (!address) return in.fail_data("invalid IPv4 address syntax");
    out = *address;
    return true;
}

bool read_enum(JsonReader& in, std::span<const std::string_view> literals, std::size_t& index) {
    std::string text;
    // Shared by both forms; the opening quote must have been eaten. It sets `index` as soon as the
    // literal matches, and the object form can still fail after that.
    auto literal = [&] {
        if (!in.read_string_body(text)) return false;
        const auto at = std::find(literals.begin(), literals.end(), text);
        if (at == literals.end()) return in.fail_data(unknown_variant(text, literals.data(), literals.size()));
        index = static_cast<std::size_t>(at - literals.begin());
        return true;
    };
    const auto c = in.peek_after_ws();
    if (!c) return in.fail_at_peek(JsonFault::eof_value);
    if (*c == '"') {
        in.eat();
        return literal();
    }
    // Other kinds of value are a syntax fault here, not a type error as in the readers above: `5`
    // gives "expected value".
    if (*c != '{') return in.fail_at_peek(JsonFault::expected_value);
    // The object form: {"literal": null}.
    in.eat();
    const auto key_start = in.peek_after_ws();
    if (!key_start) return in.fail_at_peek(JsonFault::eof_value);
    if (*key_start != '"') return in.fail_invalid_type("variant identifier");
    in.eat();
    if (!literal()) return false;
    const auto colon = in.peek_after_ws();
    if (!colon) return in.fail_at_peek(JsonFault::eof_object);
    if (*colon != ':') return in.fail_at_peek(JsonFault::expected_colon);
    in.eat();
    const auto unit = in.peek_after_ws();
    if (!unit) return in.fail_at_peek(JsonFault::eof_value);
    // Null is the only value the object form takes: `{"dark": 1}` gives "invalid type: integer
    // `1`, expected unit".
    if (*unit != 'n') return in.fail_invalid_type("unit");
    in.eat();
    if (!in.read_ident("ull")) return false;
    const auto close = in.peek_after_ws();
    if (!close) return in.fail(JsonFault::eof_object);
    // A second key is refused too: the comma after null is not the closing brace.
    if (*close != '}') return in.fail(JsonFault::expected_value);
    in.eat();
    return true;
}

}  // namespace kestrino::service::web::decode
