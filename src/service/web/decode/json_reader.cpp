/*
 * Words and places the failures of a JSON body. Malformed text is recorded by the lexer as a fault
 * with an offset, while a value of the wrong shape is recorded here as a message with an offset.
 * Decoders return false at the first of either and add the field's name on the way out; only then
 * does failure() build the record, turning the offset into a line and column.
 */
#include "service/web/decode/json_reader.hpp"

#include "util/debug_form.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace kestrino::service::web::decode {

namespace {

using util::JsonFault;

// The lexer's faults in the words the API's clients read.
std::string_view fault_text(JsonFault fault) {
    switch (fault) {
        case JsonFault::eof_value: return "EOF while parsing a value";
        case JsonFault::eof_string: return "EOF while parsing a string";
        case JsonFault::eof_list: return "EOF while parsing a list";
        case JsonFault::eof_object: return "EOF while parsing an object";
        case JsonFault::expected_value: return "expected value";
        case JsonFault::expected_ident: return "expected ident";
        case JsonFault::expected_colon: return "expected `:`";
        case JsonFault::expected_comma_or_bracket: return "expected `,` or `]`";
        case JsonFault::expected_comma_or_brace: return "expected `,` or `}`";
        case JsonFault::key_not_string: return "key must be a string";
        case JsonFault::trailing_comma: return "trailing comma";
        case JsonFault::trailing_characters: return "trailing characters";
        case JsonFault::invalid_escape: return "invalid escape";
        case JsonFault::control_character: return "control character (\\u0000-\\u001F) found while parsing a string";
        case JsonFault::invalid_unicode: return "invalid unicode code point";
        case JsonFault::lone_surrogate: return "lone leading surrogate in hex escape";
        case JsonFault::unexpected_hex_end: return "unexpected end of hex escape";
        case JsonFault::invalid_number: return "invalid number";
        case JsonFault::number_out_of_range: return "number out of range";
        case JsonFault::recursion_limit: return "recursion limit exceeded";
        case JsonFault::none:
        case JsonFault::not_plain: break;  // the lexing reads never end in these
    }
    return "expected value";
}

// A float as the messages show it: shortest round-trip digits, never an exponent, with ".0" for
// whole numbers.
std::string float_text(double value) {
    // The longest finite double in fixed form needs fewer than 350 characters, so the buffer holds
    // them all; the fmt fallback covers a conversion that fails anyway.
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string text = ec == std::errc{} ? std::string{buf, end} : fmt::format("{}", value);
    // Whole numbers come out of to_chars without a point: 1e3 is written "1000" and becomes
    // "1000.0", which tells it from an integer in the message.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

// `form` says which of the number's value members to read.
std::string number_description(const util::JsonNumber& number) {
    switch (number.form) {
        case util::JsonNumber::Form::unsigned_integer: return fmt::format("integer `{}`", number.unsigned_value);
        case util::JsonNumber::Form::negative_integer: return fmt::format("integer `{}`", number.negative_value);
        case util::JsonNumber::Form::floating: break;
    }
    return fmt::format("floating point `{}`", float_text(number.floating_value));
}

}  // namespace

Position JsonReader::position_of(std::size_t offset) const {
    const auto head = text_.substr(0, offset);
    const auto last_newline = head.rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    const auto lines = static_cast<std::size_t>(std::count(head.begin(), head.begin() + line_start, '\n'));
    return Position{.line = 1 + lines, .column = offset - line_start};
}

// Keeps the first failure only: once the lexer has failed or a message is held, later ones are
// dropped. The lexer is not told, so the caller must stop reading on the false returned here.
bool JsonReader::fail_data(std::string message) {
    if (!in_.failed() && !data_failure_) {
        data_failure_ = std::move(message);
        data_failure_at_ = in_.offset();
    }
    return false;
}

void JsonReader::name_failure(std::string_view path) {
    // An empty path means no name yet, so the innermost field, which names the failure first,
    // wins.
    if (path_.empty()) path_ = path;
}

// Meaningful only after a read returned false: with no failure held, it would still build a syntax
// record.
DecodeError JsonReader::failure() const {
    // A message is held only if the lexer had not failed at that point, so it is the earlier
    // failure and goes first.
    if (data_failure_)
        return DecodeError{.path = path_, .message = *data_failure_, .category = ErrorCategory::data,
                           .position = position_of(data_failure_at_)};
    return DecodeError{.path = path_, .message = std::string{fault_text(in_.fault())},
                       .category = ErrorCategory::syntax, .position = position_of(in_.fault_offset())};
}

bool JsonReader::describe_value(std::string& found) {
    const auto c = peek_after_ws();
    if (!c) return fail_at_peek(JsonFault::eof_value);
    switch (*c) {
        // The first letter is eaten here because read_ident checks only the rest of the word.
        // `found` is set before that check, so it counts only when true is returned.
        case 'n': eat(); found = "null"; return read_ident("ull");
        case 't': eat(); found = "boolean `true`"; return read_ident("rue");
        case 'f': eat(); found = "boolean `false`"; return read_ident("alse");
        case '"': {
            eat();
            std::string text;
            if (!read_string_body(text)) return false;
            found = "string " + util::debug_quoted(text);
            return true;
        }
        // Arrays and objects are named from their bracket alone: nothing is eaten, their content
        // is not checked, and the failure's position stays in front of them.
        case '[': found = "sequence"; return true;
        case '{': found = "map"; return true;
        default: {
            if (*c != '-' && (*c < '0' || *c > '9')) return fail_at_peek(JsonFault::expected_value);
            util::JsonNumber number;
            if (!in_.number(number)) return false;
            found = number_description(number);
            return true;
        }
    }
}

bool JsonReader::fail_invalid_type(std::string_view expected) {
    std::string found;
    if (!describe_value(found)) return false;
    return fail_data(fmt::format("invalid type: {}, expected {}", found, expected));
}

}  // namespace kestrino::service::web::decode
