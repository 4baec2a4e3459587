#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrino::util {

// Whether every character of `text` is one that URL syntax (RFC 3986) allows: letters, digits and
// "-._~:/?#[]@!$&'()*+,;=%", with "[" and "]" only in the authority (an IP literal's brackets),
// and more after the scheme than a lone "?" or "#". Boost.URL 1.81 asserts on a scheme followed by
// one character that cannot begin a path (a space, a control character, "`", a bracket, a lone
// "?" or "#") instead of refusing it, so a URL from outside passes this before it reaches the
// parser.
bool is_url_text(std::string_view text) noexcept;

// The name=value pieces of a URL's query, still encoded, in order; empty pieces ("a&&b") are
// skipped, and a piece without '=' has no value. Split here rather than through Boost.URL's
// parameter view, which miscounts an empty query before a fragment ("?#") and then reads past the
// end of the text.
std::vector<std::pair<std::string_view, std::optional<std::string_view>>> query_pieces(std::string_view query);

}  // namespace kestrino::util
