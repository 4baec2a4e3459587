#include "util/debug_form.hpp"

#include "util/gcc12_bogus_warning.hpp"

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

struct HiddenText {
    const char* name;
    std::string_view text;
    std::string_view escaped;  // by debug_escaped
};

void PrintTo(const HiddenText& c, std::ostream* os) { *os << c.name; }

// Texts that a terminal, an editor or the log viewer would act on instead of showing: each comes
// out as visible, plain ASCII escapes, and the text around it stays as it was.
const HiddenText kHidden[] = {
    {"right_to_left_override", "cam\u202Egnp.exe", R"(cam\u{202e}gnp.exe)"},
    {"embeddings_and_pop", "\u202A\u202B\u202C\u202D", R"(\u{202a}\u{202b}\u{202c}\u{202d})"},
    {"isolates", "a\u2066b\u2067c\u2068d\u2069", R"(a\u{2066}b\u{2067}c\u{2068}d\u{2069})"},
    {"direction_marks", "\u200E\u200F\u061C", R"(\u{200e}\u{200f}\u{61c})"},
    {"line_and_paragraph_separators", "a\u2028b\u2029c", R"(a\u{2028}b\u{2029}c)"},
    {"c1_controls", "\u0085|\u009B2J|\u0080|\u009F", R"(\u{85}|\u{9b}2J|\u{80}|\u{9f})"},
    {"invalid_utf8", "a\xff\xc3(\xe2\x82\xed\xa0\x80z", R"(a\xff\xc3(\xe2\x82\xed\xa0\x80z)"},
    {"truncated_at_the_end", "ok\xe2\x80", R"(ok\xe2\x80)"},
    {"kept_unicode", "caf\u00E9 \u00A0\u2027\u202F \u05D0\u05D1 \U0001F600 \u200D",
     "caf\u00E9 \u00A0\u2027\u202F \u05D0\u05D1 \U0001F600 \u200D"},
};

class DebugFormHidden : public testing::TestWithParam<HiddenText> {};

TEST_P(DebugFormHidden, IsEscapedInBothForms) {
    const auto& c = GetParam();
    EXPECT_EQ(debug_escaped(c.text), c.escaped);
    KESTRINO_GCC12_BOGUS_WARNING_BEGIN("-Wrestrict")
    EXPECT_EQ(debug_quoted(c.text), "\"" + std::string{c.escaped} + "\"");
    KESTRINO_GCC12_BOGUS_WARNING_END
}

INSTANTIATE_TEST_SUITE_P(DebugForm, DebugFormHidden, testing::ValuesIn(kHidden),
                         [](const auto& info) { return std::string{info.param.name}; });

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
