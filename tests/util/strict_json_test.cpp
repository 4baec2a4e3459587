// The strict tree parse: a key given twice anywhere is marked so that a record refuses it, the
// library's own error texts come through without their tag, and a large or deep text parses.
#include "util/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrino::util::strict_json {
namespace {

TEST(StrictJson, MarksRepeatedKeysAtEveryDepthAndKeepsTheRest) {
    const auto tree = parse_tree(R"({"a":1,"list":[{"k":1,"k":2,"other":"x"},{"k":3}],"a":{"b":[]},"c":null})");
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_TRUE(detail::is_duplicate_marker((*tree)["a"]));
    EXPECT_TRUE(detail::is_duplicate_marker((*tree)["list"][0]["k"]));
    EXPECT_EQ((*tree)["list"][0]["other"], "x");
    EXPECT_EQ((*tree)["list"][1]["k"], 3);
    EXPECT_TRUE((*tree)["c"].is_null());
    static constexpr std::array<std::string_view, 2> kKeys{"a", "c"};
    const auto fields = record_fields(*tree, kKeys, Absent::Error, "top");
    ASSERT_FALSE(fields);
    EXPECT_EQ(fields.error().message(), "top: duplicate field `a`");
}

TEST(StrictJson, RefusesWhatTheLibraryRefusesWithItsMessage) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"a":1} x)", "syntax error while parsing value - invalid literal; last read: '} x'; expected end of input"},
        {R"({"a":})", "syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal"},
        {"[1,2", "syntax error while parsing array - unexpected end of input; expected ']'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto tree = parse_tree(c.text);
        ASSERT_FALSE(tree);
        EXPECT_NE(tree.error().message().find(c.message), std::string::npos) << tree.error().message();
        EXPECT_FALSE(tree.error().message().starts_with("[json.exception"));
    }
}

TEST(StrictJson, ParsesManyMembersAndDeepNesting) {
    std::string wide = "{";
    for (int i = 0; i < 20000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":{\"v\":[" + std::to_string(i) + "]}";
    wide += "}";
    const auto tree = parse_tree(wide);
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(tree->size(), 20000u);
    EXPECT_EQ((*tree)["k19999"]["v"][0], 19999);

    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    ASSERT_TRUE(parse_tree(deep));
}

}  // namespace
}  // namespace kestrino::util::strict_json
