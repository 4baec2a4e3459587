/*
 * Extracts entry names from a long-format listing. The text is cut into lines, each line's white
 * space is collapsed, and only then is the line cut at blanks, so that column padding cannot shift
 * the field positions. No state is kept between calls.
 */
#include "ftp_listing.hpp"

#include <cstddef>

namespace sockweave::detail {

namespace {

constexpr std::size_t kNameField = 8;  // permissions, links, owner, group, size, 3 of date

bool is_space(char c) { return listing_whitespace.find(c) != std::string_view::npos; }

}  // namespace

std::vector<std::string> split_by(std::string_view text, char delimiter) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // For "a\n" the first pass leaves start at 2, the text's size, so no empty piece follows.
    while (start < text.size()) {
        const std::size_t end = text.find(delimiter, start);
        if (end == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            break;
        }
        pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string_view trim_left(std::string_view text) {
    const std::size_t first = text.find_first_not_of(listing_whitespace);
    // The npos case needs its own branch, since substr would throw for it.
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::string_view trim_right(std::string_view text) {
    const std::size_t last = text.find_last_not_of(listing_whitespace);
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

std::string normalize_listing_line(std::string_view line) {
    std::string collapsed;
    collapsed.reserve(line.size());
    for (std::size_t i = 0; i < line.size();) {
        if (!is_space(line[i])) {
            collapsed.push_back(line[i++]);
            continue;
        }
        collapsed.push_back(' ');
        while (i < line.size() && is_space(line[i])) ++i;
    }
    // The trimmed view points into the local buffer, so it is copied before returning.
    return std::string{trim_right(trim_left(collapsed))};
}

void parse_listing(std::string_view listing, std::vector<std::string>& names) {
    for (const std::string& line : split_by(listing, '\n')) {
        const std::string normal = normalize_listing_line(line);
        if (normal.empty()) continue;
        const std::vector<std::string> fields = split_by(normal, ' ');
        // Exactly eight fields means the line has no name.
        if (fields.size() <= kNameField) continue;

        std::string name = fields[kNameField];
        // A name such as "my file.txt" spans fields 8 and 9 and is rejoined with one blank.
        for (std::size_t i = kNameField + 1; i < fields.size(); ++i) name.append(" ").append(fields[i]);
        if (name == "." || name == "..") continue;
        names.push_back(std::move(name));
    }
}

}  // namespace sockweave::detail
