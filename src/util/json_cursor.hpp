#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrino::util {

// What a failed read of a JSON text found wrong. The plain reads below end in `not_plain` or in
// the fault of the lexing underneath them; a reader that tells its caller what is wrong (the web
// API's request bodies) words these.
enum class JsonFault : std::uint8_t {
    none,
    not_plain,  // outside the plain forms, or not the value the plain read wanted
    eof_value,
    eof_string,
    eof_list,
    eof_object,
    expected_value,
    expected_ident,
    expected_colon,
    expected_comma_or_bracket,
    expected_comma_or_brace,
    key_not_string,
    trailing_comma,
    trailing_characters,
    invalid_escape,
    control_character,
    invalid_unicode,
    lone_surrogate,
    unexpected_hex_end,
    invalid_number,
    number_out_of_range,
    recursion_limit,
};

// A number as read, in the first of its forms that holds it.
struct JsonNumber {
    enum class Form : std::uint8_t { unsigned_integer, negative_integer, floating };
    Form form = Form::unsigned_integer;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    // With a fraction or an exponent, or an integer past 64 bits; an underflow reads as zero.
    double floating_value = 0;
};

// The one JSON lexer of the hub and of the discovery library, over one text, reading forward
// without a tree: strings go into the caller's reused buffers, and no read throws but for memory.
//
// Its plain reads are for texts whose shape the caller knows and that come a thousand a second:
// they read only the plain forms (strings without \u escapes, integers without sign, fraction or
// exponent, keys without escapes) and call everything else "not plain": a read returns false and
// the cursor stays failed. A caller hands such a text to a full parser, which reads it or says
// what is wrong, so whatever the plain reads accept, the full parser reads alike.
//
// Its lexing reads take every form of JSON, for readers that walk a text of their own shape; a
// read that fails records its fault and where it lies.
class JsonCursor {
public:
    explicit JsonCursor(std::string_view text) noexcept : text_{text} {}

    bool failed() const noexcept { return failed_; }

    // ---- Plain reads.

    // '{' / '['.
    bool begin_object() noexcept { return open('{'); }
    bool begin_array() noexcept { return open('['); }
    // The next member's key (the cursor then stands before its value), or false at the object's
    // end (consumed) and on failure.
    bool next_key(std::string_view& key) noexcept;
    // Whether another element follows (the cursor then stands before it); false at the array's end
    // (consumed) and on failure.
    bool next_element() noexcept;

    // A string, its escapes resolved; valid UTF-8 only.
    bool string(std::string& out);
    bool boolean(bool& out) noexcept;
    // An integer of up to 18 digits, without a sign.
    bool unsigned_integer(std::uint64_t& out) noexcept;
    // Consumes a null when one comes next (false, the cursor unchanged, before any other value).
    bool null() noexcept;
    // The first character of the next value (blanks skipped), or '\0' at the end.
    char peek() noexcept;
    // Any value of plain forms, nested up to a small depth.
    bool skip_value();
    // Only blanks are left.
    bool at_end() noexcept;

    // Reads an object's members with `read(index of the key)`, skipping unknown keys; false on a
    // key given twice and when one of `required` (a bit per key) is absent.
    template <std::size_t N, class Read>
    bool members(const std::array<std::string_view, N>& keys, std::uint32_t required, Read read) {
        if (!begin_object()) return false;
        std::uint32_t seen = 0;
        std::string_view key;
        while (next_key(key)) {
            const auto at = std::find(keys.begin(), keys.end(), key);
            if (at == keys.end()) {
                if (!skip_value()) return false;
                continue;
            }
            const auto bit = std::uint32_t{1} << (at - keys.begin());
            if ((seen & bit) != 0 || !read(static_cast<std::size_t>(at - keys.begin()))) return false;
            seen |= bit;
        }
        return !failed() && (seen & required) == required;
    }

    // ---- Lexing reads: every form, each failure with its fault.

    // The next character after blanks, not taken; nothing at the end.
    std::optional<char> next_char() noexcept;
    // Takes one character, the one next_char gave.
    void advance() noexcept { ++at_; }
    // How many characters of the text are taken.
    std::size_t offset() const noexcept { return at_; }

    // Fails with `fault` where the cursor stands, or one character further (past the character
    // next_char gave, or at the end of the text); returns false. The first fault stays.
    bool fail_here(JsonFault fault) noexcept { return fail_at(fault, at_); }
    bool fail_past_next(JsonFault fault) noexcept { return fail_at(fault, std::min(at_ + 1, text_.size())); }
    JsonFault fault() const noexcept { return fault_; }
    // Where the fault lies, in characters from the start of the text.
    std::size_t fault_offset() const noexcept { return fault_at_; }

    // After the opening quote: the string's text up to its closing quote (taken), every escape
    // resolved (surrogate pairs too); valid UTF-8 only.
    bool string_body(std::string& out) { return lex_string(out, Escapes::all); }
    // After the first letter of true, false or null: the rest of the word.
    bool word_rest(std::string_view rest) noexcept;
    // A number, its first character not taken yet; refused when it is too large for a double.
    bool number(JsonNumber& out);
    // One whole value of any form, nested up to 128 deep.
    bool any_value();

private:
    enum class Escapes : std::uint8_t { plain, all };
    // What a number's characters held, once they were found well-formed.
    struct NumberText {
        std::string_view text;
        bool negative = false;
        bool integer = true;
    };

    bool open(char bracket) noexcept;
    // Past the separator before the next member or element of the innermost object or array;
    // false at its end (`close`, consumed) and on failure.
    bool next_in(char close) noexcept;
    bool fail() noexcept { return fail_at(JsonFault::not_plain, at_); }
    bool fail_at(JsonFault fault, std::size_t at) noexcept;
    void skip_blanks() noexcept;
    bool at_delimiter() noexcept;
    bool skip_value(int depth);
    bool lex_string(std::string& out, Escapes escapes);
    bool unicode_escape(std::string& out);
    bool hex4(unsigned& value) noexcept;
    bool number_text(NumberText& out) noexcept;
    bool any_value(int depth);

    static constexpr int kMaxDepth = 32;
    static constexpr int kMaxAnyDepth = 128;

    std::string_view text_;
    std::size_t at_ = 0;
    int depth_ = 0;
    // Per open object or array: whether a member or element was read in it yet.
    std::uint64_t started_ = 0;
    bool failed_ = false;
    JsonFault fault_ = JsonFault::none;
    std::size_t fault_at_ = 0;
    std::string scratch_;
};

}  // namespace kestrino::util
