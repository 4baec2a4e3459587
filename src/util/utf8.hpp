#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrino::util {

// Returns `bytes` as valid UTF-8: each maximal ill-formed subsequence becomes one U+FFFD, the
// substitution that browsers and most text readers use, so a bad byte never swallows the valid
// character after it.
std::string to_valid_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes) noexcept;

// One character of a UTF-8 text: its code point and the number of bytes it takes.
struct Utf8Char {
    char32_t code_point;
    std::size_t length;
};

// The character whose well-formed sequence starts at byte `at` of `bytes`, or nothing when the
// bytes there are ill-formed (or `at` is past the end).
std::optional<Utf8Char> utf8_char_at(std::string_view bytes, std::size_t at) noexcept;

}  // namespace kestrino::util
