#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace kestrino::util {

// Whether two texts are equal ignoring ASCII case. Boost 1.81's beast::iequals reads one byte past
// the end of texts of equal length that differ only in case near their end.
inline bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace kestrino::util
