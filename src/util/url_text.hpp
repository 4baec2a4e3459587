#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrino::util {

// Whether every character of `text` is one that URL syntax (RFC 3986) allows anywhere: letters,
// digits and "-._~:/?#[]@!$&'()*+,;=%". Boost.URL asserts on some others (a space, a control
// character or "`" in the path of a URL without "//") instead of refusing them, so a URL from
// outside passes this before it reaches the parser.
bool has_only_url_characters(std::string_view text) noexcept;

// The name=value pieces of a URL's query, still encoded, in order; empty pieces ("a&&b") are
// skipped, and a piece without '=' has no value. Split here rather than through Boost.URL's
// parameter view, which miscounts an empty query before a fragment ("?#") and then reads past the
// end of the text.
std::vector<std::pair<std::string_view, std::optional<std::string_view>>> query_pieces(std::string_view query);

}  // namespace kestrino::util
