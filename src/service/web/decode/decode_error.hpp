#pragma once

#include "util/error.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrino::service::web::decode {

// Whether the input was malformed (syntax) or well-formed but of the wrong shape (data).
enum class ErrorCategory { data, syntax };

// Line counted from 1; column as the reader counts it where it stopped.
struct Position {
    std::size_t line = 0;
    std::size_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

// One decoding failure: the field it concerns (a key, "[i]" for a positional element, empty for
// the input as a whole), the message, and for JSON bodies the category and the position.
struct DecodeError {
    std::string path;
    std::string message;
    ErrorCategory category = ErrorCategory::data;
    std::optional<Position> position;

    // "path: message at line L column C", the parts present.
    std::string detail() const;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// The decoders' failure as an error: detail() as its message, invalid_input, and the record as
// its detail, from which the refusal takes its status.
util::Error decode_failure(DecodeError error);
// The record of an error made by decode_failure; nullptr for any other error.
const DecodeError* decode_error_of(const util::Error& error) noexcept;

// "unknown variant `x`, expected ..." in the wording used for one, two or more literals.
std::string unknown_variant(std::string_view received, const std::string_view* literals, std::size_t count);

}  // namespace kestrino::service::web::decode
