/*
 * Checks how the text of an FTP directory listing becomes a list of names, without a server.
 * split_by cuts the text into pieces, normalize_listing_line tidies the white space of one line,
 * and parse_listing adds the names of a whole listing to a vector the caller passes in. One shared
 * listing runs with both line endings and must give the same names each time.
 */
#include "ftp_listing.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using sockweave::detail::normalize_listing_line;
using sockweave::detail::parse_listing;
using sockweave::detail::split_by;
using Names = std::vector<std::string>;

// The first five lines must give no name: the total, the two dot entries, an empty line and a
// blank one. In the others the name is what follows the eighth field, so it may hold spaces, and a
// link keeps its arrow.
const std::vector<std::string> kListingLines = {
    "total 12",
    "drwxr-xr-x 2 user group 4096 Dec 17 02:44 .",
    "drwxr-xr-x 9 user group 4096 Dec 17 02:44 ..",
    "",
    " \t ",
    "-rw-r--r-- 1 user group 11 Dec 17 02:44 a.txt",
    "drwxr-xr-x   3 user  group    4096 Jan  1  2024 two   words",
    "-rw-r--r-- 1 user group 0 Dec 17  2023 trailing\t ",
    "lrwxrwxrwx 1 user group 7 Dec 17 02:44 link -> target",
};
const Names kListedNames = {"a.txt", "two words", "trailing", "link -> target"};

struct LineEnd {
    const char* name;
    const char* text;
    friend void PrintTo(const LineEnd& c, std::ostream* os) { *os << c.name; }
};

class ListingLineEnds : public testing::TestWithParam<LineEnd> {};

TEST_P(ListingLineEnds, GiveTheSameNamesAfterThoseAlreadyThere) {
    std::string listing;
    for (const auto& line : kListingLines) listing += line + GetParam().text;
    // A name already present shows that parse_listing appends and does not clear the vector.
    Names names{"kept"};

    parse_listing(listing, names);

    Names expected{"kept"};
    expected.insert(expected.end(), kListedNames.begin(), kListedNames.end());
    EXPECT_EQ(names, expected);
}

INSTANTIATE_TEST_SUITE_P(Ftp, ListingLineEnds,
                         testing::Values(LineEnd{"lf", "\n"}, LineEnd{"crlf", "\r\n"}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(FtpListing, AnEmptyListingAddsNothing) {
    Names names;
    parse_listing("", names);
    EXPECT_TRUE(names.empty());
}

struct SplitCase {
    const char* name;
    const char* text;
    Names pieces;
    friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }
};

class SplitBy : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitBy, CutsAtEveryDelimiterButTheLast) {
    EXPECT_EQ(split_by(GetParam().text, '\n'), GetParam().pieces);
}

// A delimiter closes a piece and opens none: "a\nb\n" gives two pieces, not three, and "\n" alone
// gives one empty piece.
INSTANTIATE_TEST_SUITE_P(
    Ftp, SplitBy,
    testing::Values(SplitCase{"empty", "", {}}, SplitCase{"no_delimiter", "a", {"a"}},
                    SplitCase{"delimiter_at_the_end", "a\nb\n", {"a", "b"}},
                    SplitCase{"two_in_a_row", "a\n\nb", {"a", "", "b"}},
                    SplitCase{"only_a_delimiter", "\n", {""}},
                    SplitCase{"delimiter_at_the_start", "\na", {"", "a"}}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(FtpListing, NormalizingCollapsesWhiteSpaceAndTrimsTheEnds) {
    EXPECT_EQ(normalize_listing_line("\v\t a  \f b\r"), "a b");
    EXPECT_EQ(normalize_listing_line(" \r\n\t"), "");
}

}  // namespace
