/*
 * Checks how an instant paired with an offset from UTC is written as text and compared. A table of
 * values and expected strings drives one parameterised test, and single tests cover the ISO 8601
 * form, comparison and the system's zone. Instants are given in UTC, and the offset is added only
 * when the text is made. The zone test changes TZ for the whole process, so it puts the variable
 * back before it ends.
 */
#include "util/local_datetime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kestrino::util {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2022-01-20 12:44:12 UTC
const LocalDateTime::TimePoint kBase = sys_days{2022y / 1 / 20} + 12h + 44min + 12s;

struct Rfc3339Case {
    const char* name;
    LocalDateTime value;
    const char* text;
};

const Rfc3339Case kCases[] = {
    {"whole_seconds_at_zero_offset", {kBase, 0s}, "2022-01-20T12:44:12Z"},
    {"milliseconds_show_three_digits", {kBase + 500ms, 1h}, "2022-01-20T13:44:12.500+01:00"},
    {"microseconds_show_six_digits", {kBase + 120us, 0s}, "2022-01-20T12:44:12.000120Z"},
    {"nanoseconds_show_nine_digits", {kBase + 7ns, 0s}, "2022-01-20T12:44:12.000000007Z"},
    {"negative_offset_with_minutes", {kBase, -(3h + 30min)}, "2022-01-20T09:14:12-03:30"},
    {"offset_crosses_midnight", {sys_days{2021y / 12 / 31} + 23h, 2h}, "2022-01-01T01:00:00+02:00"},
    {"before_the_epoch", {sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 250ms, 0s}, "1969-12-31T23:59:59.250Z"},
};

class Rfc3339 : public testing::TestWithParam<Rfc3339Case> {};

TEST_P(Rfc3339, WritesLocalTimeAndOffset) {
    EXPECT_EQ(GetParam().value.to_rfc3339(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(LocalDateTime, Rfc3339, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(LocalDateTime, Iso8601FormWritesZeroOffsetAsDigits) {
    EXPECT_EQ(LocalDateTime(kBase, 0s).to_iso8601(), "2022-01-20T12:44:12+00:00");
    EXPECT_EQ(LocalDateTime(kBase + 500ms, 1h).to_iso8601(), "2022-01-20T13:44:12.500+01:00");
}

TEST(LocalDateTime, ComparesInstantsNotOffsets) {
    EXPECT_EQ(LocalDateTime(kBase, 0s), LocalDateTime(kBase, 5h));
    EXPECT_NE(LocalDateTime(kBase, 0s), LocalDateTime(kBase + 1ns, 0s));
    // The left side reads 17:44:12 on its local clock and the right side 07:44:13, yet as an
    // instant the left is one second earlier.
    EXPECT_LT(LocalDateTime(kBase, 5h), LocalDateTime(kBase + 1s, -5h));
}

TEST(LocalDateTime, TakesTheOffsetOfTheLocalZone) {
    // POSIX zone text: "two and a half hours east of UTC, no daylight saving".
    const char* old = std::getenv("TZ");
    // The copy is needed because setenv may invalidate the text that getenv returned; from here
    // on, old is only tested for null.
    const std::string saved = old ? old : "";
    ::setenv("TZ", "KST-2:30", 1);
    ::tzset();
    const auto t = LocalDateTime::local(kBase);
    EXPECT_EQ(t.utc_offset(), 2h + 30min);
    EXPECT_EQ(t.to_rfc3339(), "2022-01-20T15:14:12+02:30");
    EXPECT_EQ(LocalDateTime::now().utc_offset(), 2h + 30min);
    // An unset TZ is not the same as an empty one, so it is removed again instead of being set to
    // the empty copy.
    if (old) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

}  // namespace
}  // namespace kestrino::util
