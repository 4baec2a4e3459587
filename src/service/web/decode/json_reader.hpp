#pragma once

#include "service/web/decode/decode_error.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrino::service::web::decode {

// A pull reader over one JSON text that fails with the messages and positions that the API's
// clients see. Every failure is thrown as DecodeFailure (caught by the decoders' entry points).
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_{text} {}

    // Skips whitespace and returns the next character without taking it.
    std::optional<char> peek_after_ws();
    std::optional<char> peek() const;
    void eat() { ++index_; }
    bool at_end() const { return index_ >= text_.size(); }

    // Where the reader stands, and one character further (where a peeked character lies).
    Position position() const { return position_of(index_); }
    Position peek_position() const { return position_of(std::min(text_.size(), index_ + 1)); }

    [[noreturn]] void fail(ErrorCategory category, std::string message) const;
    [[noreturn]] void fail_at_peek(ErrorCategory category, std::string message) const;

    // After an opening quote was eaten: the string's decoded text.
    std::string read_string_body();
    // After the first letter of true/false/null was eaten: the rest of the word.
    void read_ident(std::string_view rest);

    // A number, its first character not yet eaten; its "found" description for type errors.
    std::string read_number_description();

    // Skips one whole value of any kind, checking that it is well-formed.
    void skip_value();

    // The "found" part of a type error for the value that starts here; reads that value.
    // Calls fail() itself for characters that cannot start a value.
    std::string describe_value_for_type_error();

    // "invalid type: {found}, expected {expected}" at the value that starts here.
    [[noreturn]] void fail_invalid_type(std::string_view expected);

private:
    Position position_of(std::size_t index) const;
    unsigned read_hex4();
    void skip_value_at_depth(int depth);

    std::string_view text_;
    std::size_t index_ = 0;
};

}  // namespace kestrino::service::web::decode
