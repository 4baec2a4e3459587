#include "service/web/decode/json_reader.hpp"

#include "util/debug_form.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kestrino::service::web::decode {

namespace {

// Deep enough for any body the API takes; bounds the stack when skipping unknown values.
constexpr int kMaxDepth = 128;

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A float as the messages show it: shortest round-trip digits, never an exponent, with ".0" for
// whole numbers.
std::string float_text(double value) {
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string text = ec == std::errc{} ? std::string{buf, end} : fmt::format("{}", value);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string DecodeError::detail() const {
    std::string out;
    if (!path.empty()) out = path + ": ";
    out += message;
    if (position) out += fmt::format(" at line {} column {}", position->line, position->column);
    return out;
}

std::string unknown_variant(std::string_view received, const std::string_view* literals, std::size_t count) {
    std::string out = fmt::format("unknown variant `{}`, expected ", received);
    if (count == 1) return out + fmt::format("`{}`", literals[0]);
    if (count == 2) return out + fmt::format("`{}` or `{}`", literals[0], literals[1]);
    out += "one of ";
    for (std::size_t i = 0; i < count; ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", literals[i]);
    return out;
}

Position JsonReader::position_of(std::size_t index) const {
    const auto head = text_.substr(0, index);
    const auto last_newline = head.rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    const auto lines = static_cast<std::size_t>(std::count(head.begin(), head.begin() + line_start, '\n'));
    return Position{.line = 1 + lines, .column = index - line_start};
}

void JsonReader::fail(ErrorCategory category, std::string message) const {
    throw DecodeFailure{DecodeError{.path = {}, .message = std::move(message), .category = category,
                                    .position = position()}};
}

void JsonReader::fail_at_peek(ErrorCategory category, std::string message) const {
    throw DecodeFailure{DecodeError{.path = {}, .message = std::move(message), .category = category,
                                    .position = peek_position()}};
}

std::optional<char> JsonReader::peek() const {
    if (index_ >= text_.size()) return std::nullopt;
    return text_[index_];
}

std::optional<char> JsonReader::peek_after_ws() {
    while (index_ < text_.size() && is_ws(text_[index_])) ++index_;
    return peek();
}

void JsonReader::read_ident(std::string_view rest) {
    for (char expected : rest) {
        if (at_end()) fail(ErrorCategory::syntax, "EOF while parsing a value");
        const char c = text_[index_++];
        if (c != expected) fail(ErrorCategory::syntax, "expected ident");
    }
}

unsigned JsonReader::read_hex4() {
    if (text_.size() - index_ < 4) {
        index_ = text_.size();
        fail(ErrorCategory::syntax, "EOF while parsing a string");
    }
    unsigned n = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = text_[index_++];
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            fail(ErrorCategory::syntax, "invalid escape");
        n = n * 16 + digit;
    }
    return n;
}

std::string JsonReader::read_string_body() {
    std::string out;
    std::size_t run_start = index_;
    auto flush = [&] {
        const auto run = text_.substr(run_start, index_ - run_start);
        if (!util::is_valid_utf8(run)) fail(ErrorCategory::syntax, "invalid unicode code point");
        out.append(run);
    };
    for (;;) {
        if (at_end()) fail(ErrorCategory::syntax, "EOF while parsing a string");
        const char c = text_[index_];
        if (c == '"') {
            flush();
            ++index_;
            return out;
        }
        if (c == '\\') {
            flush();
            ++index_;
            if (at_end()) fail(ErrorCategory::syntax, "EOF while parsing a string");
            const char e = text_[index_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    unsigned n = read_hex4();
                    if (n >= 0xDC00 && n <= 0xDFFF) fail(ErrorCategory::syntax, "lone leading surrogate in hex escape");
                    if (n >= 0xD800 && n <= 0xDBFF) {
                        if (at_end() || text_[index_] != '\\' || index_ + 1 >= text_.size() ||
                            text_[index_ + 1] != 'u') {
                            if (at_end()) fail(ErrorCategory::syntax, "EOF while parsing a string");
                            ++index_;
                            fail(ErrorCategory::syntax, "unexpected end of hex escape");
                        }
                        index_ += 2;
                        const unsigned low = read_hex4();
                        if (low < 0xDC00 || low > 0xDFFF)
                            fail(ErrorCategory::syntax, "lone leading surrogate in hex escape");
                        n = (((n - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
                    }
                    append_utf8(out, n);
                    break;
                }
                default: fail(ErrorCategory::syntax, "invalid escape");
            }
            run_start = index_;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20) {
            ++index_;
            fail(ErrorCategory::syntax, "control character (\\u0000-\\u001F) found while parsing a string");
        }
        ++index_;
    }
}

std::string JsonReader::read_number_description() {
    const std::size_t start = index_;
    bool negative = false;
    if (peek() == '-') {
        negative = true;
        ++index_;
    }
    // Integer part: one "0" or a digit run without a leading zero.
    const char first = at_end() ? '\0' : text_[index_++];
    if (first == '0') {
        if (peek() && is_digit(*peek())) fail_at_peek(ErrorCategory::syntax, "invalid number");
    } else if (is_digit(first)) {
        while (peek() && is_digit(*peek())) ++index_;
    } else {
        fail(ErrorCategory::syntax, "invalid number");
    }
    bool is_float = false;
    if (peek() == '.') {
        is_float = true;
        ++index_;
        if (!peek()) fail_at_peek(ErrorCategory::syntax, "EOF while parsing a value");
        if (!is_digit(*peek())) fail_at_peek(ErrorCategory::syntax, "invalid number");
        while (peek() && is_digit(*peek())) ++index_;
    }
    if (peek() == 'e' || peek() == 'E') {
        is_float = true;
        ++index_;
        if (peek() == '+' || peek() == '-') ++index_;
        if (!peek()) fail_at_peek(ErrorCategory::syntax, "EOF while parsing a value");
        if (!is_digit(*peek())) fail_at_peek(ErrorCategory::syntax, "invalid number");
        while (peek() && is_digit(*peek())) ++index_;
    }
    const auto text = text_.substr(start, index_ - start);
    if (!is_float) {
        if (negative) {
            std::int64_t value = 0;
            auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec == std::errc{} && p == text.data() + text.size()) return fmt::format("integer `{}`", value);
        } else {
            std::uint64_t value = 0;
            auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec == std::errc{} && p == text.data() + text.size()) return fmt::format("integer `{}`", value);
        }
    }
    double value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; only a value too large to hold is refused.
        if (std::isinf(std::strtod(std::string{text}.c_str(), nullptr)))
            fail(ErrorCategory::syntax, "number out of range");
        value = 0;
    } else if (ec != std::errc{} || std::isinf(value)) {
        fail(ErrorCategory::syntax, "number out of range");
    }
    return fmt::format("floating point `{}`", float_text(value));
}

void JsonReader::skip_value() { skip_value_at_depth(0); }

void JsonReader::skip_value_at_depth(int depth) {
    const auto c = peek_after_ws();
    if (!c) fail_at_peek(ErrorCategory::syntax, "EOF while parsing a value");
    switch (*c) {
        case 'n': eat(); read_ident("ull"); return;
        case 't': eat(); read_ident("rue"); return;
        case 'f': eat(); read_ident("alse"); return;
        case '"': eat(); (void)read_string_body(); return;
        case '[': {
            if (depth >= kMaxDepth) fail(ErrorCategory::syntax, "recursion limit exceeded");
            eat();
            bool first = true;
            for (;;) {
                auto next = peek_after_ws();
                if (!next) fail_at_peek(ErrorCategory::syntax, "EOF while parsing a list");
                if (*next == ']') {
                    eat();
                    return;
                }
                if (!first) {
                    if (*next != ',') fail_at_peek(ErrorCategory::syntax, "expected `,` or `]`");
                    eat();
                    next = peek_after_ws();
                    if (next == ']') fail_at_peek(ErrorCategory::syntax, "trailing comma");
                }
                first = false;
                skip_value_at_depth(depth + 1);
            }
        }
        case '{': {
            if (depth >= kMaxDepth) fail(ErrorCategory::syntax, "recursion limit exceeded");
            eat();
            bool first = true;
            for (;;) {
                auto next = peek_after_ws();
                if (!next) fail_at_peek(ErrorCategory::syntax, "EOF while parsing an object");
                if (*next == '}' && first) {
                    eat();
                    return;
                }
                if (*next == '}') {
                    eat();
                    return;
                }
                if (!first) {
                    if (*next != ',') fail_at_peek(ErrorCategory::syntax, "expected `,` or `}`");
                    eat();
                    next = peek_after_ws();
                }
                first = false;
                if (!next) fail_at_peek(ErrorCategory::syntax, "EOF while parsing a value");
                if (*next == '}') fail_at_peek(ErrorCategory::syntax, "trailing comma");
                if (*next != '"') fail_at_peek(ErrorCategory::syntax, "key must be a string");
                eat();
                (void)read_string_body();
                const auto colon = peek_after_ws();
                if (!colon) fail_at_peek(ErrorCategory::syntax, "EOF while parsing an object");
                if (*colon != ':') fail_at_peek(ErrorCategory::syntax, "expected `:`");
                eat();
                skip_value_at_depth(depth + 1);
            }
        }
        default:
            if (*c == '-' || is_digit(*c)) {
                (void)read_number_description();
                return;
            }
            fail_at_peek(ErrorCategory::syntax, "expected value");
    }
}

std::string JsonReader::describe_value_for_type_error() {
    const auto c = peek_after_ws();
    if (!c) fail_at_peek(ErrorCategory::syntax, "EOF while parsing a value");
    switch (*c) {
        case 'n': eat(); read_ident("ull"); return "null";
        case 't': eat(); read_ident("rue"); return "boolean `true`";
        case 'f': eat(); read_ident("alse"); return "boolean `false`";
        case '"': eat(); return "string " + util::debug_quoted(read_string_body());
        case '[': return "sequence";
        case '{': return "map";
        default:
            if (*c == '-' || is_digit(*c)) return read_number_description();
            fail_at_peek(ErrorCategory::syntax, "expected value");
    }
}

void JsonReader::fail_invalid_type(std::string_view expected) {
    const auto found = describe_value_for_type_error();
    fail(ErrorCategory::data, fmt::format("invalid type: {}, expected {}", found, expected));
}

}  // namespace kestrino::service::web::decode
