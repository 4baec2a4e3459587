#pragma once

#include "service/device/device.hpp"
#include "service/web/decode/decode_error.hpp"
#include "service/web/decode/json_reader.hpp"
#include "util/error.hpp"

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrino::service::web::decode {

// One field of a body type: its key and how its value is read into the record. A reader returns
// false when the value does not fit, the reader holding why (the value readers below do).
template <class T>
struct JsonField {
    std::string_view key;
    std::function<bool(JsonReader&, T&)> read;
};

// A body type as the decoder sees it: its name for messages ("SetTheme") and its fields in order.
// Every field is required; unknown keys are skipped; the positional array form is accepted.
template <class T>
struct JsonStruct {
    std::string_view name;
    std::vector<JsonField<T>> fields;
};

// The type-free core of decode_json: `read(i, reader)` reads the value of field i. A failure is
// a decode_failure.
util::Result<void> decode_json_fields(std::string_view body, std::string_view name,
                                      std::span<const std::string_view> keys,
                                      const std::function<bool(std::size_t, JsonReader&)>& read);

// Decodes one whole request body as the record that `shape` describes; a failure is a
// decode_failure.
template <class T>
util::Result<T> decode_json(std::string_view body, const JsonStruct<T>& shape) {
    std::vector<std::string_view> keys;
    keys.reserve(shape.fields.size());
    for (const auto& field : shape.fields) keys.push_back(field.key);
    T record{};
    auto decoded = decode_json_fields(body, shape.name, keys,
                                      [&](std::size_t i, JsonReader& in) { return shape.fields[i].read(in, record); });
    if (!decoded) return std::move(decoded.error());
    return record;
}

// Value readers for the field kinds of the API's bodies.
bool read_string(JsonReader& in, std::string& out);
bool read_bool(JsonReader& in, bool& out);
bool read_ipv4(JsonReader& in, device::Ipv4& out);
// An enumeration: one of `literals` as a string, or an object holding the literal as its only
// key with null as its value. Gives the literal's index.
bool read_enum(JsonReader& in, std::span<const std::string_view> literals, std::size_t& index);

}  // namespace kestrino::service::web::decode
