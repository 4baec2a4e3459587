/*
 * Walks one JSON text with a single cursor, at_, shared by two families of reads. The plain reads
 * track nesting in depth_ and started_ and stop once failed_ is set; any_value counts its nesting
 * in a recursion argument and leaves those two alone. Both rest on the same lexers for strings,
 * numbers and words, and record what went wrong through fail_at. A plain container is opened
 * first, then next_key or next_element is called before each value until it returns false, and
 * failed_ tells the end from an error.
 */
#include "util/json_cursor.hpp"

#include "util/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kestrino::util {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes one to four bytes, lead byte first, with six bits in each continuation byte: U+20AC takes
// the three-byte branch and becomes E2 82 AC. Surrogates are not refused here; unicode_escape has
// to keep them out.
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

}  // namespace

// Keeps the first fault and its offset, so a caller may add a broader fail() after a read that has
// already failed, as skip_value does after null(), without losing the precise one.
bool JsonCursor::fail_at(JsonFault fault, std::size_t at) noexcept {
    if (!failed_) {
        failed_ = true;
        fault_ = fault;
        fault_at_ = at;
    }
    return false;
}

void JsonCursor::skip_blanks() noexcept {
    while (at_ < text_.size()) {
        const char c = text_[at_];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
        ++at_;
    }
}

std::optional<char> JsonCursor::next_char() noexcept {
    skip_blanks();
    if (at_ >= text_.size()) return std::nullopt;
    return text_[at_];
}

// ---- Lexing.

bool JsonCursor::lex_string(std::string& out, Escapes escapes) {
    out.clear();
    std::size_t run = at_;
    // The characters since the last escape, checked as they are taken over.
    auto flush = [&] {
        // A piece ends at an ASCII quote or backslash, or before a control character, so no valid
        // multi-byte character straddles two pieces and checking them one by one is enough.
        const auto piece = text_.substr(run, at_ - run);
        if (!is_valid_utf8(piece)) return false;
        out.append(piece);
        return true;
    };
    for (;;) {
        // Most of a text is plain characters: pass them in one tight loop.
        while (at_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++at_;
        }
        if (at_ >= text_.size()) return fail_here(JsonFault::eof_string);
        const auto c = static_cast<unsigned char>(text_[at_]);
        if (c == '"') {
            if (!flush()) return fail_here(JsonFault::invalid_unicode);
            ++at_;
            return true;
        }
        if (c == '\\') {
            if (!flush()) return fail_here(JsonFault::invalid_unicode);
            ++at_;
            if (at_ >= text_.size()) return fail_here(JsonFault::eof_string);
            switch (text_[at_++]) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u':
                    if (escapes == Escapes::plain) return fail();
                    if (!unicode_escape(out)) return false;
                    break;
                default: return fail_here(JsonFault::invalid_escape);
            }
            // The next piece starts past the escape, whose own characters must not be copied along
            // with the plain ones.
            run = at_;
            continue;
        }
        ++at_;
        return fail_here(JsonFault::control_character);
    }
}

// Reads four digits, most significant first: 00e9 gives 0, 0, 14, then 14 * 16 + 9 = 233. The
// subtraction cannot wrap, because unicode_escape calls this with at_ no further than the end of
// the text.
bool JsonCursor::hex4(unsigned& value) noexcept {
    if (text_.size() - at_ < 4) {
        at_ = text_.size();
        return fail_here(JsonFault::eof_string);
    }
    value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_value(text_[at_++]);
        if (digit < 0) return fail_here(JsonFault::invalid_escape);
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return true;
}

// After "\u": the escape, and the low half that must follow a high surrogate.
bool JsonCursor::unicode_escape(std::string& out) {
    unsigned cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here(JsonFault::lone_surrogate);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (at_ >= text_.size() || text_[at_] != '\\' || at_ + 1 >= text_.size() || text_[at_ + 1] != 'u') {
            if (at_ >= text_.size()) return fail_here(JsonFault::eof_string);
            ++at_;
            return fail_here(JsonFault::unexpected_hex_end);
        }
        at_ += 2;
        unsigned low = 0;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail_here(JsonFault::lone_surrogate);
        // Each half carries ten bits. For D83D DE00 that is 0x3D << 10 | 0x200 = 0xF600, and
        // adding 0x10000 gives U+1F600.
        cp = (((cp - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
    }
    append_utf8(out, cp);
    return true;
}

// Takes each character before comparing it, so a mismatch is reported just past the wrong one.
// What follows the word is not looked at; the plain reads check that with at_delimiter.
bool JsonCursor::word_rest(std::string_view rest) noexcept {
    for (const char expected : rest) {
        if (at_ >= text_.size()) return fail_here(JsonFault::eof_value);
        if (text_[at_++] != expected) return fail_here(JsonFault::expected_ident);
    }
    return true;
}

// The characters of a well-formed number: an optional minus, one "0" or a digit run without a
// leading zero, then an optional fraction and exponent.
bool JsonCursor::number_text(NumberText& out) noexcept {
    const std::size_t start = at_;
    const auto digit_at = [this](std::size_t i) { return i < text_.size() && is_digit(text_[i]); };
    out.negative = at_ < text_.size() && text_[at_] == '-';
    if (out.negative) ++at_;
    if (at_ >= text_.size()) return fail_here(JsonFault::invalid_number);
    const char first = text_[at_++];
    if (first == '0') {
        if (digit_at(at_)) return fail_past_next(JsonFault::invalid_number);
    } else if (is_digit(first)) {
        while (digit_at(at_)) ++at_;
    } else {
        return fail_here(JsonFault::invalid_number);
    }
    out.integer = true;
    // The order of the parts is the grammar: a fraction, then an exponent, each at most once.
    // 1.5e-3 matches both passes; 1e5.3 ends after 1e5 and leaves .3 for whatever reads next.
    for (const char* part : {".", "eE"}) {
        if (at_ >= text_.size() || std::string_view{part}.find(text_[at_]) == std::string_view::npos) continue;
        out.integer = false;
        ++at_;
        if (*part == 'e' && at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
        if (at_ >= text_.size()) return fail_past_next(JsonFault::eof_value);
        if (!digit_at(at_)) return fail_past_next(JsonFault::invalid_number);
        while (digit_at(at_)) ++at_;
    }
    out.text = text_.substr(start, at_ - start);
    return true;
}

// Tries an integer form first and falls through to double when the value does not fit:
// 18446744073709551615 stays unsigned, 18446744073709551616 becomes floating. Only the field that
// out.form names is meaningful afterwards.
bool JsonCursor::number(JsonNumber& out) {
    NumberText n;
    if (!number_text(n)) return false;
    const char* const begin = n.text.data();
    const char* const end = begin + n.text.size();
    if (n.integer && n.negative) {
        const auto [p, ec] = std::from_chars(begin, end, out.negative_value);
        if (ec == std::errc{} && p == end) {
            out.form = JsonNumber::Form::negative_integer;
            return true;
        }
    } else if (n.integer) {
        const auto [p, ec] = std::from_chars(begin, end, out.unsigned_value);
        if (ec == std::errc{} && p == end) {
            out.form = JsonNumber::Form::unsigned_integer;
            return true;
        }
    }
    double value = 0;
    const auto [p, ec] = std::from_chars(begin, end, value);
    // from_chars reports overflow and underflow with the same error, so strtod is asked which it
    // was: 1e999 gives infinity there, 1e-999 does not. The std::string supplies the terminating
    // zero that a view lacks.
    if (ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; only a value too large to hold is refused.
        if (std::isinf(std::strtod(std::string{n.text}.c_str(), nullptr))) return fail_here(JsonFault::number_out_of_range);
        value = 0;
    } else if (ec != std::errc{} || std::isinf(value)) {
        return fail_here(JsonFault::number_out_of_range);
    }
    out.form = JsonNumber::Form::floating;
    out.floating_value = value;
    return true;
}

bool JsonCursor::any_value() { return any_value(0); }

// Checks a value by recursion and keeps nothing of it: strings are decoded into scratch_, which
// the next one overwrites. The outermost value has depth 0, so 128 containers may be open at once
// and the 129th gives recursion_limit.
bool JsonCursor::any_value(int depth) {
    const auto c = next_char();
    if (!c) return fail_past_next(JsonFault::eof_value);
    switch (*c) {
        case 'n': advance(); return word_rest("ull");
        case 't': advance(); return word_rest("rue");
        case 'f': advance(); return word_rest("alse");
        case '"': advance(); return string_body(scratch_);
        case '[': {
            if (depth >= kMaxAnyDepth) return fail_here(JsonFault::recursion_limit);
            advance();
            for (bool first = true;; first = false) {
                auto next = next_char();
                if (!next) return fail_past_next(JsonFault::eof_list);
                if (*next == ']') {
                    advance();
                    return true;
                }
                if (!first) {
                    if (*next != ',') return fail_past_next(JsonFault::expected_comma_or_bracket);
                    advance();
                    // Without this look ahead, the nested call would report [1,] as
                    // expected_value. If the text ends after the comma, that call reports
                    // eof_value.
                    if (next_char() == ']') return fail_past_next(JsonFault::trailing_comma);
                }
                if (!any_value(depth + 1)) return false;
            }
        }
        case '{': {
            if (depth >= kMaxAnyDepth) return fail_here(JsonFault::recursion_limit);
            advance();
            for (bool first = true;; first = false) {
                auto next = next_char();
                if (!next) return fail_past_next(JsonFault::eof_object);
                if (*next == '}') {
                    advance();
                    return true;
                }
                if (!first) {
                    if (*next != ',') return fail_past_next(JsonFault::expected_comma_or_brace);
                    advance();
                    next = next_char();
                }
                if (!next) return fail_past_next(JsonFault::eof_value);
                if (*next == '}') return fail_past_next(JsonFault::trailing_comma);
                if (*next != '"') return fail_past_next(JsonFault::key_not_string);
                advance();
                if (!string_body(scratch_)) return false;
                const auto colon = next_char();
                if (!colon) return fail_past_next(JsonFault::eof_object);
                if (*colon != ':') return fail_past_next(JsonFault::expected_colon);
                advance();
                if (!any_value(depth + 1)) return false;
            }
        }
        default: {
            if (*c != '-' && !is_digit(*c)) return fail_past_next(JsonFault::expected_value);
            JsonNumber ignored;
            return number(ignored);
        }
    }
}

// ---- Plain reads.

bool JsonCursor::open(char bracket) noexcept {
    if (failed_) return false;
    skip_blanks();
    if (at_ >= text_.size() || text_[at_] != bracket || depth_ >= kMaxDepth) return fail();
    ++at_;
    ++depth_;
    // A sibling closed earlier at this depth may have left the bit set: in [[1],[2]] the second
    // inner array would otherwise have to start with a comma.
    started_ &= ~(std::uint64_t{1} << depth_);
    return true;
}

// False means the end of the container or a failure, so a loop must check failed_ afterwards. Only
// separators are judged here: for [1,] the result is true after the comma, and skip_value, for
// one, then fails on the bracket.
bool JsonCursor::next_in(char close) noexcept {
    if (failed_ || depth_ == 0) return fail();
    skip_blanks();
    if (at_ >= text_.size()) return fail();
    const auto bit = std::uint64_t{1} << depth_;
    if (text_[at_] == close) {
        ++at_;
        --depth_;
        return false;
    }
    if ((started_ & bit) != 0) {
        if (text_[at_] != ',') return fail();
        ++at_;
        skip_blanks();
    }
    started_ |= bit;
    return true;
}

// The key is a view into the text, not a copy, so it is valid only as long as the text is.
// Repeated keys are passed on; members() refuses a known one given twice.
bool JsonCursor::next_key(std::string_view& key) noexcept {
    if (!next_in('}')) return false;
    if (at_ >= text_.size() || text_[at_] != '"') return fail();
    const auto start = at_ + 1;
    auto end = start;
    // Key names are plain ASCII words: anything else goes to the full parser.
    while (end < text_.size() && text_[end] != '"') {
        const auto c = static_cast<unsigned char>(text_[end]);
        if (c == '\\' || c < 0x20 || c >= 0x80) return fail();
        ++end;
    }
    if (end >= text_.size()) return fail();
    key = text_.substr(start, end - start);
    at_ = end + 1;
    skip_blanks();
    if (at_ >= text_.size() || text_[at_] != ':') return fail();
    ++at_;
    return true;
}

bool JsonCursor::next_element() noexcept { return next_in(']'); }

bool JsonCursor::string(std::string& out) {
    if (failed_) return false;
    skip_blanks();
    if (at_ >= text_.size() || text_[at_] != '"') return fail();
    ++at_;
    if (!lex_string(out, Escapes::plain)) return false;
    return at_delimiter() || fail();
}

// Makes 12x or truex fail right after the value. The end of the text counts too, for a value that
// is the whole text. Which bracket fits is left to next_in: {"a":1] passes here and fails there.
bool JsonCursor::at_delimiter() noexcept {
    skip_blanks();
    if (at_ >= text_.size()) return true;
    const char c = text_[at_];
    return c == ',' || c == '}' || c == ']';
}

bool JsonCursor::boolean(bool& out) noexcept {
    if (failed_) return false;
    skip_blanks();
    if (at_ >= text_.size() || (text_[at_] != 't' && text_[at_] != 'f')) return fail();
    out = text_[at_++] == 't';
    if (!word_rest(out ? "rue" : "alse")) return false;
    return at_delimiter() || fail();
}

// False has two meanings: another value comes next and can still be read, or the word was broken,
// as in nulx, and the cursor has failed.
bool JsonCursor::null() noexcept {
    if (failed_) return false;
    skip_blanks();
    if (at_ >= text_.size() || text_[at_] != 'n') return false;
    ++at_;
    if (!word_rest("ull")) return false;
    return at_delimiter() || fail();
}

bool JsonCursor::unsigned_integer(std::uint64_t& out) noexcept {
    if (failed_) return false;
    skip_blanks();
    NumberText n;
    if (!number_text(n)) return false;
    // Eighteen digits make at most 10^18 - 1, below 2^64, so the sum cannot overflow. A longer
    // number is refused even where it would fit.
    if (n.negative || !n.integer || n.text.size() > 18) return fail();
    std::uint64_t value = 0;
    for (const char c : n.text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    out = value;
    return at_delimiter() || fail();
}

char JsonCursor::peek() noexcept {
    skip_blanks();
    return at_ < text_.size() ? text_[at_] : '\0';
}

bool JsonCursor::skip_value() { return skip_value(0); }

// Goes through the same plain reads as a caller, so the containers it opens count in depth_
// together with those already open, and the limit in open() applies to the sum.
bool JsonCursor::skip_value(int depth) {
    if (failed_) return false;
    if (depth > kMaxDepth) return fail();
    skip_blanks();
    if (at_ >= text_.size()) return fail();
    switch (text_[at_]) {
        case '"': return string(scratch_);
        case '{': {
            if (!begin_object()) return false;
            std::string_view key;
            while (next_key(key)) {
                if (!skip_value(depth + 1)) return false;
            }
            return !failed_;
        }
        case '[': {
            if (!begin_array()) return false;
            while (next_element()) {
                if (!skip_value(depth + 1)) return false;
            }
            return !failed_;
        }
        case 't':
        case 'f': {
            bool ignored = false;
            return boolean(ignored);
        }
        case 'n': return null() || fail();
        // Any other start is read as an unsigned integer, so skipping -1 or 1.5 fails the cursor
        // too.
        default: {
            std::uint64_t ignored = 0;
            return unsigned_integer(ignored);
        }
    }
}

// Looks at the text only, not at depth_, so the loop over the outermost container must have run to
// its end first.
bool JsonCursor::at_end() noexcept {
    if (failed_) return false;
    skip_blanks();
    return at_ == text_.size();
}

}  // namespace kestrino::util
