#pragma once

#include "service/web/decode/decode_error.hpp"
#include "util/json_cursor.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrino::service::web::decode {

// A request body's reader: the shared JSON lexer underneath, its failures worded and placed as
// the API's clients read them. A read that fails returns false and the reader keeps the first
// failure; the decoders stop there and hand it on.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_{text}, in_{text} {}

    // Skips whitespace and returns the next character without taking it.
    std::optional<char> peek_after_ws() { return in_.next_char(); }
    void eat() { in_.advance(); }

    // A malformed text: the fault where the reader stands, or one character further (where a
    // peeked character lies).
    bool fail(util::JsonFault fault) { return in_.fail_here(fault); }
    bool fail_at_peek(util::JsonFault fault) { return in_.fail_past_next(fault); }
    // A well-formed value of the wrong shape, where the reader stands.
    bool fail_data(std::string message);
    // "invalid type: {found}, expected {expected}" for the value that starts here, read first.
    bool fail_invalid_type(std::string_view expected);

    // After an opening quote was eaten: the string's decoded text.
    bool read_string_body(std::string& out) { return in_.string_body(out); }
    // After the first letter of true/false/null was eaten: the rest of the word.
    bool read_ident(std::string_view rest) { return in_.word_rest(rest); }
    // Skips one whole value of any kind, checking that it is well-formed.
    bool skip_value() { return in_.any_value(); }

    // Names the field of a failure that no deeper read has named.
    void name_failure(std::string_view path);
    // The failure, once a read returned false.
    DecodeError failure() const;

private:
    Position position_of(std::size_t offset) const;
    // The "found" part of a type error for the value that starts here; reads a scalar value.
    bool describe_value(std::string& found);

    std::string_view text_;
    util::JsonCursor in_;
    std::optional<std::string> data_failure_;
    std::size_t data_failure_at_ = 0;
    std::string path_;
};

}  // namespace kestrino::service::web::decode
