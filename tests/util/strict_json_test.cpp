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
    // The parse itself succeeds on repeated keys: a marker takes the place of the value, here for
    // a, whose second use comes after list.
    EXPECT_TRUE(detail::is_duplicate_marker((*tree)["a"]));
    EXPECT_TRUE(detail::is_duplicate_marker((*tree)["list"][0]["k"]));
    EXPECT_EQ((*tree)["list"][0]["other"], "x");
    EXPECT_EQ((*tree)["list"][1]["k"], 3);
    EXPECT_TRUE((*tree)["c"].is_null());
    static constexpr std::array<std::string_view, 2> kKeys{"a", "c"};
    // The refusal comes only here, when a record asks for its fields; the message joins the name
    // passed in, top, with the repeated key.
    const auto fields = record_fields(*tree, kKeys, Absent::Error, "top");
    ASSERT_FALSE(fields);
    EXPECT_EQ(fields.error().message(), "top: duplicate field `a`");
}

TEST(StrictJson, RefusesWhatTheLibraryRefusesWithItsMessage) {
    // In the raw string \x01 stays four characters, so that text holds an escape JSON does not
    // know, not a control byte.
    for (const std::string text : {R"({"a":1} x)", R"({"a":})", "[1,2", R"({"a":"\x01"})", ""}) {
        SCOPED_TRACE(text);
        std::string expected;
        try {
            const auto accepted = Json::parse(text);
            ADD_FAILURE() << "the library took it: " << accepted.dump();
        } catch (const Json::parse_error& e) {
            expected = without_tag(e.what());
        }
        // ADD_FAILURE does not end the test, so this check stops a text the library accepted from
        // being compared with an empty message.
        ASSERT_FALSE(expected.empty());
        const auto tree = parse_tree(text);
        ASSERT_FALSE(tree);
        EXPECT_EQ(tree.error().message(), expected);
    }
}

TEST(StrictJson, ParsesManyMembersAndDeepNesting) {
    std::string wide = "{";
    // Member 7, for example, adds ,"k7":{"v":[7]} to the text; only member 0 has no comma before
    // it, and no key repeats.
    for (int i = 0; i < 5000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":{\"v\":[" + std::to_string(i) + "]}";
    wide += "}";
    const auto tree = parse_tree(wide);
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(tree->size(), 5000u);
    EXPECT_EQ((*tree)["k4999"]["v"][0], 4999);

    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    ASSERT_TRUE(parse_tree(deep));
}

}  // namespace
}  // namespace kestrino::util::strict_json
