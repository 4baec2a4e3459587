#pragma once

#include "util/error.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

// A strict typed reader over nlohmann's tree: the whole text must be one JSON value, a key given
// twice in one object is refused wherever a record reads it, and every field is read by its type.
namespace kestrino::util::strict_json {

using Json = nlohmann::json;

// Parses the whole text (blanks may follow the value, nothing else). A byte-order mark and a NUL
// byte are refused. A key that occurs twice in its object is kept, with a marker in place of its
// value, so that record_fields refuses it.
Result<Json> parse_tree(std::string_view text);

// The text of a library exception without its bracketed "[json.exception.…] " tag.
std::string without_tag(const char* what);

// "<where>: invalid type: <type>, expected <expected>".
Error invalid_type(const Json& value, std::string_view expected, std::string_view where);

// What a member that is absent at the end of an array form, or absent from an object, becomes.
enum class Absent { Default, Error };

// Lets a record be given as the array of its values in key order, or only as an object.
enum class ArrayForm { Accept, Refuse };

// The values of a record written as an object (named members; unknown ones skipped) or, where
// accepted, as the array of its values in key order. An entry is nullptr where the member is absent.
template <std::size_t N>
Result<std::array<const Json*, N>> record_fields(const Json& value, const std::array<std::string_view, N>& keys,
                                                 Absent absent, std::string_view where,
                                                 ArrayForm array_form = ArrayForm::Accept);

Result<bool> read_bool(const Json& value, std::string_view where);
Result<std::string> read_string(const Json& value, std::string_view where);
// An integer (no fraction, no exponent) within [0, max].
Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view where);

namespace detail {
bool is_duplicate_marker(const Json& value) noexcept;
Error missing_field(std::string_view where, std::string_view key);
Error duplicate_field(std::string_view where, std::string_view key);
Error invalid_length(std::string_view where, std::size_t size, std::size_t expected);
}  // namespace detail

template <std::size_t N>
Result<std::array<const Json*, N>> record_fields(const Json& value, const std::array<std::string_view, N>& keys,
                                                 Absent absent, std::string_view where, ArrayForm array_form) {
    std::array<const Json*, N> fields{};
    if (value.is_object()) {
        for (std::size_t i = 0; i < N; ++i) {
            auto it = value.find(keys[i]);
            if (it == value.end()) {
                if (absent == Absent::Error) return detail::missing_field(where, keys[i]);
                continue;
            }
            if (detail::is_duplicate_marker(*it)) return detail::duplicate_field(where, keys[i]);
            fields[i] = &*it;
        }
        return fields;
    }
    if (value.is_array() && array_form == ArrayForm::Accept) {
        const auto size = value.size();
        if (size > N || (size < N && absent == Absent::Error)) return detail::invalid_length(where, size, N);
        for (std::size_t i = 0; i < size; ++i) fields[i] = &value[i];
        return fields;
    }
    return invalid_type(value, "an object", where);
}

}  // namespace kestrino::util::strict_json
