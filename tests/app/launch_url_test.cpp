#include "app/launch_url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrino::app {
namespace {

using Args = std::vector<std::string>;

struct Conversion {
    const char* name;
    const char* url;
    Args args;  // after the program name
};

const Conversion kConversions[] = {
    {"pairs_in_order", "kestrino://open?--port=8081&--color", {"--port", "8081", "--color"}},
    {"empty_value_gives_key_alone", "kestrino://x?--color=&--port=1", {"--color", "--port", "1"}},
    {"plus_is_space_and_escapes_decode", "kestrino://x?a=b+c%2Fd%2B", {"a", "b c/d+"}},
    {"keys_taken_as_they_stand", "kestrino://x?port=1&-p=2", {"port", "1", "-p", "2"}},
    {"empty_pairs_skipped", "kestrino://x?&&a&", {"a"}},
    {"empty_query", "kestrino://x?", {}},
    {"no_query", "kestrino://x/y/z", {}},
    {"fragment_not_part_of_query", "kestrino://x?a=1#b=2", {"a", "1"}},
    {"unencoded_space_and_utf8", "kestrino://x?a=b c&\xC3\xA9=1", {"a", "b c", "\xC3\xA9", "1"}},
    {"invalid_utf8_replaced", "kestrino://x?a=%FF%C3", {"a", "\xEF\xBF\xBD\xEF\xBF\xBD"}},
    {"lone_percent_kept", "kestrino://x?a=100%", {"a", "100%"}},
    {"trailing_space_and_tab_dropped", "kestrino://x?a=\t1 ", {"a", "1"}},
    {"non_ascii_host", "kestrino://\xC3\xB6" "ffnen?a=1", {"a", "1"}},
    {"port_in_range", "kestrino://x:065535?a=1", {"a", "1"}},
    // Odd forms that once read past the end of the query.
    {"empty_query_before_fragment", "kestrino://open?#x", {}},
    {"empty_query_and_fragment", "kestrino://?#", {}},
    {"fragment_only", "kestrino://open#--port=1", {}},
    {"question_mark_inside_fragment", "kestrino://x#?--port=1&--color", {}},
    {"repeated_question_marks", "kestrino://x??a=1?b", {"?a", "1?b"}},
    {"empty_names_and_values", "kestrino://x?=&a=&=1&b", {"", "a", "", "1", "b"}},
    {"escaped_separators_stay_inside", "kestrino://x?a%3Db=c%26d%23", {"a=b", "c&d#"}},
    {"escaped_percent_not_decoded_twice", "kestrino://x?a=%2541", {"a", "%41"}},
    {"value_holding_equals", "kestrino://x?a==b=", {"a", "=b="}},
    {"ampersands_only", "kestrino://x?&&&#&", {}},
    {"raw_byte_without_authority", "eaKlm:\xAA?a=%AA", {"a", "\xEF\xBF\xBD"}},
};

class LaunchUrlConversion : public testing::TestWithParam<Conversion> {};

TEST_P(LaunchUrlConversion, QueryPairsBecomeArguments) {
    Args expected{"prog"};
    expected.insert(expected.end(), GetParam().args.begin(), GetParam().args.end());
    EXPECT_EQ(launch_url_arguments("prog", GetParam().url), expected);
}

INSTANTIATE_TEST_SUITE_P(LaunchUrl, LaunchUrlConversion, testing::ValuesIn(kConversions),
                         [](const auto& i) { return std::string{i.param.name}; });

TEST(LaunchUrl, UnreadableUrlIsNotConverted) {
    EXPECT_EQ(launch_url_arguments("prog", "kestrino://bad host/?a=1"), std::nullopt);
    EXPECT_EQ(launch_url_arguments("prog", "kestrino://[::1/?a=1"), std::nullopt);
    EXPECT_EQ(launch_url_arguments("prog", "kestrino://x:65536?a=1"), std::nullopt);
    EXPECT_EQ(launch_url_arguments("prog", "kestrino://:80?a=1"), std::nullopt);
    EXPECT_EQ(launch_url_arguments("prog", "kestrino://user@?a=1"), std::nullopt);
    EXPECT_EQ(launch_url_arguments("prog", "o:?"), std::nullopt);  // made the URL parser assert
}

struct Unchanged {
    const char* name;
    Args args;
};

const Unchanged kUnchanged[] = {
    {"no_argument", {"prog"}},
    {"after_an_option", {"prog", "--color", "kestrino://x?--port=1"}},
    {"two_urls", {"prog", "kestrino://x?--port=1", "kestrino://y"}},
    {"capital_scheme", {"prog", "Kestrino://x?--port=1"}},
    {"other_scheme", {"prog", "https://x?--port=1"}},
    {"unreadable", {"prog", "kestrino://a b?--port=1"}},
};

class LaunchUrlRule : public testing::TestWithParam<Unchanged> {};

TEST_P(LaunchUrlRule, LeavesOtherArgumentListsAlone) {
    const auto expanded = apply_launch_url_rule(GetParam().args);
    EXPECT_EQ(expanded.args, GetParam().args);
    EXPECT_EQ(expanded.origin, ArgsOrigin::command_line);
}

INSTANTIATE_TEST_SUITE_P(LaunchUrl, LaunchUrlRule, testing::ValuesIn(kUnchanged),
                         [](const auto& i) { return std::string{i.param.name}; });

TEST(LaunchUrl, SingleUrlArgumentIsMarkedAsComingFromAUrl) {
    const auto expanded = apply_launch_url_rule(Args{"/usr/bin/kestrino", "kestrino://open?--port=9000"});
    EXPECT_EQ(expanded.args, (Args{"/usr/bin/kestrino", "--port", "9000"}));
    EXPECT_EQ(expanded.origin, ArgsOrigin::launch_url);
}

}  // namespace
}  // namespace kestrino::app
