#include "util/url_text.hpp"

#include <algorithm>

namespace kestrino::util {

bool has_only_url_characters(std::string_view text) noexcept {
    static constexpr std::string_view kUrlSymbols = "-._~:/?#[]@!$&'()*+,;=%";
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kUrlSymbols.find(c) != std::string_view::npos;
    });
}

std::vector<std::pair<std::string_view, std::optional<std::string_view>>> query_pieces(std::string_view query) {
    std::vector<std::pair<std::string_view, std::optional<std::string_view>>> pieces;
    for (;;) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (!piece.empty()) {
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
