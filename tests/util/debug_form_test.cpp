#include "util/debug_form.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrino::util {
namespace {

using namespace std::string_view_literals;

TEST(DebugForm, QuotesAndEscapesTexts) {
    EXPECT_EQ(debug_quoted(""), R"("")");
    EXPECT_EQ(debug_quoted("a \"b\" \\ c"), R"("a \"b\" \\ c")");
    // A line break from a device must not start a new log line.
    EXPECT_EQ(debug_quoted("x\ny\r\t\x01\x7f"), R"("x\ny\r\t\u{1}\u{7f}")");
    EXPECT_EQ(debug_quoted("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

TEST(DebugForm, EscapesWithoutQuotesForTerminalText) {
    // An escape sequence or line break cannot fake output, a NUL cannot cut the text short.
    EXPECT_EQ(debug_escaped("\x1b[2KError: x\nok\0end"sv), R"(\u{1b}[2KError: x\nok\0end)");
    EXPECT_EQ(debug_escaped("say \"hi\" \\ caf\xC3\xA9"), "say \"hi\" \\\\ caf\xC3\xA9");
}

TEST(DebugForm, WritesRecordsListsAndOptionals) {
    const std::vector<std::string> texts{"a", "b\""};
    const std::optional<int> none;
    const std::optional<int> some = 4;
    const auto show = [](int v) { return std::to_string(v); };
    EXPECT_EQ(DebugStruct{"R"}
                  .field("list", debug_list(texts))
                  .field("none", debug_optional(none, show))
                  .field("some", debug_optional(some, show))
                  .field("flag", debug_bool(true))
                  .finish(),
              R"(R { list: ["a", "b\""], none: None, some: Some(4), flag: true })");
    EXPECT_EQ(debug_list({}), "[]");
}

}  // namespace
}  // namespace kestrino::util
