/*
 * Checks the characters of a URL and splits its query by plain scanning, without a parser. The
 * pieces are views into the caller's text, which must outlive them.
 */
#include "util/url_text.hpp"

#include <algorithm>

namespace kestrino::util {

bool is_url_text(std::string_view text) noexcept {
    static constexpr std::string_view kUrlSymbols = "-._~:/?#[]@!$&'()*+,;=%";
    const bool allowed = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kUrlSymbols.find(c) != std::string_view::npos;
    });
    if (!allowed) return false;
    // In "http:?" the colon is at 4 and the size is 6, so one character follows it.
    const auto colon = text.find(':');
    // Nothing but "?" or "#" after the scheme.
    if (colon != std::string_view::npos && colon + 2 == text.size() && (text.back() == '?' || text.back() == '#'))
        return false;
    std::size_t authority = 0, authority_end = 0;  // none unless the scheme is followed by "//"
    if (colon != std::string_view::npos && text.substr(colon + 1).starts_with("//")) {
        authority = colon + 3;
        authority_end = std::min(text.find_first_of("/?#", authority), text.size());
    }
    for (auto at = text.find_first_of("[]"); at != std::string_view::npos; at = text.find_first_of("[]", at + 1))
        if (at < authority || at >= authority_end) return false;
    return true;
}

std::vector<std::pair<std::string_view, std::optional<std::string_view>>> query_pieces(std::string_view query) {
    std::vector<std::pair<std::string_view, std::optional<std::string_view>>> pieces;
    for (;;) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (!piece.empty()) {
            // Only the first '=' splits: "a=b=c" gives "a" and "b=c", while "a=" has an empty
            // value rather than none.
            const auto eq = piece.find('=');
            if (eq == std::string_view::npos)
                pieces.emplace_back(piece, std::nullopt);
            else
                pieces.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pieces;
}

}  // namespace kestrino::util
