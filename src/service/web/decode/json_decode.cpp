#include "service/web/decode/json_decode.hpp"

#include "service/device/ipv4_text.hpp"

#include <fmt/format.h>

namespace kestrino::service::web::decode {

namespace {

// Runs `read` for one value and gives a failure inside it the value's path.
template <class F>
void with_path(const std::string& path, F&& read) {
    try {
        read();
    } catch (DecodeFailure& failure) {
        if (failure.error.path.empty()) failure.error.path = path;
        throw;
    }
}

std::string element_expectation(std::string_view name, std::size_t count) {
    return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

void read_positional(JsonReader& in, std::string_view name, std::span<const std::string_view> keys,
                     const std::function<void(std::size_t, JsonReader&)>& read) {
    in.eat();  // '['
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto next = in.peek_after_ws();
        if (!next) in.fail_at_peek(ErrorCategory::syntax, "EOF while parsing a list");
        if (*next == ']') {
            in.eat();
            in.fail(ErrorCategory::data,
                    fmt::format("invalid length {}, expected {}", i, element_expectation(name, keys.size())));
        }
        if (i > 0) {
            if (*next != ',') in.fail_at_peek(ErrorCategory::syntax, "expected `,` or `]`");
            in.eat();
            next = in.peek_after_ws();
            if (!next) in.fail_at_peek(ErrorCategory::syntax, "EOF while parsing a value");
            if (*next == ']') in.fail_at_peek(ErrorCategory::syntax, "trailing comma");
        }
        with_path(fmt::format("[{}]", i), [&] { read(i, in); });
    }
    const auto end = in.peek_after_ws();
    if (!end) in.fail_at_peek(ErrorCategory::syntax, "EOF while parsing a list");
    if (*end == ']') {
        in.eat();
        return;
    }
    if (*end == ',') {
        in.eat();
        if (in.peek_after_ws() == ']') in.fail_at_peek(ErrorCategory::syntax, "trailing comma");
    }
    in.fail_at_peek(ErrorCategory::syntax, "trailing characters");
}

void read_keyed(JsonReader& in, std::span<const std::string_view> keys,
                const std::function<void(std::size_t, JsonReader&)>& read) {
    in.eat();  // '{'
    std::vector<bool> seen(keys.size(), false);
    bool first = true;
    for (;;) {
        auto next = in.peek_after_ws();
        if (!next) in.fail_at_peek(ErrorCategory::syntax, "EOF while parsing an object");
        if (*next == '}') break;
        if (!first) {
            if (*next != ',') in.fail_at_peek(ErrorCategory::syntax, "expected `,` or `}`");
            in.eat();
            next = in.peek_after_ws();
            if (!next) in.fail_at_peek(ErrorCategory::syntax, "EOF while parsing a value");
            if (*next == '}') in.fail_at_peek(ErrorCategory::syntax, "trailing comma");
        }
        first = false;
        if (*next != '"') in.fail_at_peek(ErrorCategory::syntax, "key must be a string");
        in.eat();
        const auto key = in.read_string_body();
        std::size_t field = keys.size();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == key) field = i;
        }
        if (field < keys.size() && seen[field])
            in.fail(ErrorCategory::data, fmt::format("duplicate field `{}`", key));
        const auto colon = in.peek_after_ws();
        if (!colon) in.fail_at_peek(ErrorCategory::syntax, "EOF while parsing an object");
        if (*colon != ':') in.fail_at_peek(ErrorCategory::syntax, "expected `:`");
        in.eat();
        with_path(key, [&] {
            if (field < keys.size())
                read(field, in);
            else
                in.skip_value();
        });
        if (field < keys.size()) seen[field] = true;
    }
    in.eat();  // '}'
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!seen[i]) in.fail(ErrorCategory::data, fmt::format("missing field `{}`", keys[i]));
    }
}

}  // namespace

std::optional<DecodeError> decode_json_fields(std::string_view body, std::string_view name,
                                              std::span<const std::string_view> keys,
                                              const std::function<void(std::size_t, JsonReader&)>& read) {
    JsonReader in{body};
    try {
        const auto first = in.peek_after_ws();
        if (!first) in.fail_at_peek(ErrorCategory::syntax, "EOF while parsing a value");
        if (*first == '[')
            read_positional(in, name, keys, read);
        else if (*first == '{')
            read_keyed(in, keys, read);
        else
            in.fail_invalid_type(fmt::format("struct {}", name));
        if (in.peek_after_ws()) in.fail_at_peek(ErrorCategory::syntax, "trailing characters");
    } catch (DecodeFailure& failure) {
        return std::move(failure.error);
    }
    return std::nullopt;
}

std::string read_string(JsonReader& in) {
    const auto c = in.peek_after_ws();
    if (!c) in.fail_at_peek(ErrorCategory::syntax, "EOF while parsing a value");
    if (*c != '"') in.fail_invalid_type("a string");
    in.eat();
    return in.read_string_body();
}

bool read_bool(JsonReader& in) {
    const auto c = in.peek_after_ws();
    if (!c) in.fail_at_peek(ErrorCategory::syntax, "EOF while parsing a value");
    if (*c == 't') {
        in.eat();
        in.read_ident("rue");
        return true;
    }
    if (*c == 'f') {
        in.eat();
        in.read_ident("alse");
        return false;
    }
    in.fail_invalid_type("a boolean");
}

device::Ipv4 read_ipv4(JsonReader& in) {
    const auto c = in.peek_after_ws();
    if (!c) in.fail_at_peek(ErrorCategory::syntax, "EOF while parsing a value");
    if (*c != '"') in.fail_invalid_type("IPv4 address");
    in.eat();
    const auto text = in.read_string_body();
    auto address = device::parse_ipv4_text(text);
    if (!address) in.fail(ErrorCategory::data, "invalid IPv4 address syntax");
    return *address;
}

std::size_t read_enum(JsonReader& in, std::span<const std::string_view> literals) {
    auto literal_index = [&](const std::string& text) {
        for (std::size_t i = 0; i < literals.size(); ++i) {
            if (literals[i] == text) return i;
        }
        in.fail(ErrorCategory::data, unknown_variant(text, literals.data(), literals.size()));
    };
    const auto c = in.peek_after_ws();
    if (!c) in.fail_at_peek(ErrorCategory::syntax, "EOF while parsing a value");
    if (*c == '"') {
        in.eat();
        return literal_index(in.read_string_body());
    }
    if (*c != '{') in.fail_at_peek(ErrorCategory::syntax, "expected value");
    // The object form: {"literal": null}.
    in.eat();
    const auto key_start = in.peek_after_ws();
    if (!key_start) in.fail_at_peek(ErrorCategory::syntax, "EOF while parsing a value");
    if (*key_start != '"') in.fail_invalid_type("variant identifier");
    in.eat();
    const auto index = literal_index(in.read_string_body());
    const auto colon = in.peek_after_ws();
    if (!colon) in.fail_at_peek(ErrorCategory::syntax, "EOF while parsing an object");
    if (*colon != ':') in.fail_at_peek(ErrorCategory::syntax, "expected `:`");
    in.eat();
    const auto unit = in.peek_after_ws();
    if (!unit) in.fail_at_peek(ErrorCategory::syntax, "EOF while parsing a value");
    if (*unit != 'n') in.fail_invalid_type("unit");
    in.eat();
    in.read_ident("ull");
    const auto close = in.peek_after_ws();
    if (!close) in.fail(ErrorCategory::syntax, "EOF while parsing an object");
    if (*close != '}') in.fail(ErrorCategory::syntax, "expected value");
    in.eat();
    return index;
}

}  // namespace kestrino::service::web::decode
