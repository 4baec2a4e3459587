#pragma once

#include "service/web/decode/decode_error.hpp"
#include "util/error.hpp"

#include <boost/uuid/uuid.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrino::service::web::decode {

// One field of a query type: its key and how its decoded text is read into the record; an error
// (the value readers below give them) says what does not fit.
template <class T>
struct QueryField {
    std::string_view key;
    std::function<util::Result<void>(std::string_view, T&)> read;
};

template <class T>
using QueryStruct = std::vector<QueryField<T>>;

// The type-free core of decode_query: `read(i, value)` reads the decoded value of field i. A
// failure is a decode_failure.
util::Result<void> decode_query_fields(std::string_view query, std::span<const std::string_view> keys,
                                       const std::function<util::Result<void>(std::size_t, std::string_view)>& read);

// Decodes a raw query string (the text after "?") as the record that `shape` describes. Every
// field is required, unknown keys are ignored, a repeated field key is refused. A failure is a
// decode_failure.
template <class T>
util::Result<T> decode_query(std::string_view query, const QueryStruct<T>& shape) {
    std::vector<std::string_view> keys;
    keys.reserve(shape.size());
    for (const auto& field : shape) keys.push_back(field.key);
    T record{};
    auto decoded = decode_query_fields(query, keys, [&](std::size_t i, std::string_view value) {
        return shape[i].read(value, record);
    });
    if (!decoded) return std::move(decoded.error());
    return record;
}

// Stores a value reader's value in `target`, converted to its type.
template <class V, class Target>
util::Result<void> store(util::Result<V> value, Target& target) {
    if (!value) return std::move(value.error());
    target = static_cast<Target>(std::move(*value));
    return {};
}

// Form decoding of one key or value: "+" is a space, %XX a byte; bad UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view text);

// Value readers for query fields; each error (invalid_input) is the message of its failure.
util::Result<std::uint64_t> parse_query_u64(std::string_view text);
// The index of the literal.
util::Result<std::size_t> parse_query_enum(std::string_view text, std::span<const std::string_view> literals);
util::Result<boost::uuids::uuid> parse_query_uuid(std::string_view text);

// The text forms of a UUID: 32 hex digits, the hyphenated form, in braces, or "urn:uuid:" and the
// hyphenated form. Error (invalid_input): the message that says what is wrong with the text.
util::Result<boost::uuids::uuid> parse_uuid_text(std::string_view text);

}  // namespace kestrino::service::web::decode
