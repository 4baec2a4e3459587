/*
 * Formats hand-built records and compares the resulting text: the time between bars, the level
 * right-aligned in five columns, the message and a newline. message_at() builds the record and
 * format() collects the formatter's output as a string. A table runs the first test once per
 * level, and the later tests vary the UTC offset and the colour.
 */
#include "logger/line_formatter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrino::logger {
namespace {

using namespace std::chrono;

// The record keeps a view of the text, so the text must outlive it; the literals passed here do.
spdlog::details::log_msg message_at(system_clock::time_point t, spdlog::level::level_enum level,
                                    std::string_view text) {
    return {t, spdlog::source_loc{}, "kestrino::test", level, text};
}

// Takes the formatter by value because spdlog's format() is not const, which lets a test pass a
// temporary.
std::string format(LineFormatter formatter, const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t out;
    formatter.format(msg, out);
    return {out.data(), out.size()};
}

// The 987 ms are there to show that the fraction is cut: the lines say 09:15:02, not 09:15:03.
const system_clock::time_point kMorning = sys_days{2025y / 3 / 4} + 9h + 15min + 2s + 987ms;

struct LevelLine {
    spdlog::level::level_enum level;
    const char* line;
};

// Critical has no word of its own and prints as ERROR. The four-letter names get one space of
// padding, so the messages start in the same column.
const LevelLine kLevels[] = {
    {spdlog::level::trace, "|2025-03-04 09:15:02| TRACE Status service started\n"},
    {spdlog::level::debug, "|2025-03-04 09:15:02| DEBUG Status service started\n"},
    {spdlog::level::info, "|2025-03-04 09:15:02|  INFO Status service started\n"},
    {spdlog::level::warn, "|2025-03-04 09:15:02|  WARN Status service started\n"},
    {spdlog::level::err, "|2025-03-04 09:15:02| ERROR Status service started\n"},
    {spdlog::level::critical, "|2025-03-04 09:15:02| ERROR Status service started\n"},
};

class LineFormat : public testing::TestWithParam<LevelLine> {};

TEST_P(LineFormat, FramesTheTimeAndRightAlignsTheLevel) {
    const auto msg = message_at(kMorning, GetParam().level, "Status service started");
    EXPECT_EQ(format(LineFormatter{Colour::none, 0s}, msg), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Logger, LineFormat, testing::ValuesIn(kLevels));

TEST(LineFormatter, ShowsTheTimeAtTheOffsetFixedAtSetUp) {
    const auto msg = message_at(kMorning, spdlog::level::info, "x");
    EXPECT_EQ(format(LineFormatter{Colour::none, 1h}, msg), "|2025-03-04 10:15:02|  INFO x\n");
    // 09:15:02 less ten hours is 23:15:02 of the day before, so the date has to move with the
    // offset.
    EXPECT_EQ(format(LineFormatter{Colour::none, -10h}, msg), "|2025-03-03 23:15:02|  INFO x\n");
}

// The time comes from the real clock, so only the shape can be checked. The line break inside the
// raw string is the newline that the line must end with.
TEST(LineFormatter, CurrentLineMatchesTheLineShape) {
    const auto msg = message_at(system_clock::now(), spdlog::level::warn, "Disk almost full");
    EXPECT_THAT(format(LineFormatter{Colour::none, 0s}, msg),
                testing::MatchesRegex(R"(\|[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\|  WARN Disk almost full
)"));
}

TEST(LineFormatter, ColoursTimeAndLevelOnlyWhenAsked) {
    const auto msg = message_at(kMorning, spdlog::level::info, "Status service started");
    EXPECT_EQ(format(LineFormatter{Colour::ansi, 0s}, msg),
              "\x1b[2m|2025-03-04 09:15:02|\x1b[0m \x1b[32m INFO\x1b[0m Status service started\n");
    // The colour codes enclose the padded level: for info the leading space lies inside them,
    // while ERROR fills all five columns.
    EXPECT_THAT(format(LineFormatter{Colour::ansi, 0s}, message_at(kMorning, spdlog::level::err, "x")),
                testing::HasSubstr("\x1b[31mERROR\x1b[0m"));
}

}  // namespace
}  // namespace kestrino::logger
