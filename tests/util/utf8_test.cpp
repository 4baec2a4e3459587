#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrino::util {
namespace {

// The check passes runs of ASCII a word at a time: a sequence anywhere in a long text, on either
// side of a word's edge or split across it, must still be seen.
struct Placed {
    const char* name;
    std::string_view sequence;
    bool valid;
};
const Placed kSequences[] = {
    {"two_byte", "\xC3\xA9", true},
    {"three_byte", "\xE2\x82\xAC", true},
    {"four_byte", "\xF0\x9F\x98\x80", true},
    {"lone_trail_byte", "\x80", false},
    {"cut_three_byte", "\xE2\x82", false},
    {"overlong_slash", "\xC0\xAF", false},
    {"surrogate", "\xED\xA0\x80", false},
    {"above_the_last_code_point", "\xF4\x90\x80\x80", false},
};

class Utf8AtEveryPlace : public testing::TestWithParam<Placed> {};

TEST_P(Utf8AtEveryPlace, IsJudgedTheSameWhereverItStands) {
    for (std::size_t at = 0; at <= 24; ++at) {
        std::string text(at, 'a');
        text += GetParam().sequence;
        text += std::string(24, 'b');
        EXPECT_EQ(is_valid_utf8(text), GetParam().valid) << "at " << at;
        // At the very end too, where no whole word follows.
        EXPECT_EQ(is_valid_utf8(std::string(at, 'a') + std::string{GetParam().sequence}), GetParam().valid)
            << "at the end after " << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Utf8, Utf8AtEveryPlace, testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(Utf8, PlainAsciiOfAnyLengthIsValid) {
    for (std::size_t n = 0; n <= 33; ++n) EXPECT_TRUE(is_valid_utf8(std::string(n, 'x'))) << n;
}

}  // namespace
}  // namespace kestrino::util
