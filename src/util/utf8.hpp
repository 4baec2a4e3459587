#pragma once

#include <string>
#include <string_view>

namespace kestrino::util {

// Returns `bytes` as valid UTF-8: each maximal ill-formed subsequence becomes one U+FFFD, the
// substitution that browsers and most text readers use, so a bad byte never swallows the valid
// character after it.
std::string to_valid_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace kestrino::util
