#pragma once

#include "service/device/device.hpp"
#include "service/web/decode/decode_error.hpp"
#include "service/web/decode/json_reader.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrino::service::web::decode {

template <class T>
using Decoded = boost::system::result<T, DecodeError>;

// One field of a body type: its key and how its value is read into the record. A reader throws
// DecodeFailure (through the JsonReader or the value readers below) when the value does not fit.
template <class T>
struct JsonField {
    std::string_view key;
    std::function<void(JsonReader&, T&)> read;
};

// A body type as the decoder sees it: its name for messages ("SetTheme") and its fields in order.
// Every field is required; unknown keys are skipped; the positional array form is accepted.
template <class T>
struct JsonStruct {
    std::string_view name;
    std::vector<JsonField<T>> fields;
};

// The type-free core of decode_json: `read(i, reader)` reads the value of field i.
std::optional<DecodeError> decode_json_fields(std::string_view body, std::string_view name,
                                              std::span<const std::string_view> keys,
                                              const std::function<void(std::size_t, JsonReader&)>& read);

// Decodes one whole request body as the record that `shape` describes.
template <class T>
Decoded<T> decode_json(std::string_view body, const JsonStruct<T>& shape) {
    std::vector<std::string_view> keys;
    keys.reserve(shape.fields.size());
    for (const auto& field : shape.fields) keys.push_back(field.key);
    T record{};
    auto error = decode_json_fields(body, shape.name, keys,
                                    [&](std::size_t i, JsonReader& in) { shape.fields[i].read(in, record); });
    if (error) return std::move(*error);
    return record;
}

// Value readers for the field kinds of the API's bodies.
std::string read_string(JsonReader& in);
bool read_bool(JsonReader& in);
device::Ipv4 read_ipv4(JsonReader& in);
// An enumeration: one of `literals` as a string, or an object holding the literal as its only
// key with null as its value. Returns the literal's index.
std::size_t read_enum(JsonReader& in, std::span<const std::string_view> literals);

}  // namespace kestrino::service::web::decode
