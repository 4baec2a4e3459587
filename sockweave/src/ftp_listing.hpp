#pragma once

#include <string>
#include <string_view>
#include <vector>

// The parser of directory listings in the long format of `ls -l`, as FTP servers send them.
namespace sockweave::detail {

// The characters trimmed off listing lines.
inline constexpr std::string_view listing_whitespace = " \n\r\t\f\v";

// The pieces of text between delimiters; a delimiter at the very end gives no extra empty piece,
// two in a row give an empty one.
std::vector<std::string> split_by(std::string_view text, char delimiter);

std::string_view trim_left(std::string_view text);
std::string_view trim_right(std::string_view text);

// Every run of white space becomes one blank; the ends are trimmed.
std::string normalize_listing_line(std::string_view line);

// Appends the names of the listing's entries to names. A name is everything from the ninth field
// on; lines with fewer fields (such as "total 12"), blank lines and "." and ".." are skipped.
void parse_listing(std::string_view listing, std::vector<std::string>& names);

}  // namespace sockweave::detail
