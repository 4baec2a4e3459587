/*
 * Checks how an Error is built up, printed, thrown and compared. Errors grow from the inside out:
 * context() puts a new message in front and turns the former one into the first cause, while kind
 * and detail stay attached. The report, the chain and the exception text are all read from that
 * one structure.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace kestrino::util {
namespace {

struct ReportCase {
    const char* name;
    Error error;
    const char* report;
};

// The last case shows the numbering: "inner" wrapped by "middle" and then "outer" lists middle as
// 0 and inner as 1. A single cause gets no number, and further lines of a cause are indented to
// line up under its text.
const ReportCase kReports[] = {
    {"no_cause", Error{"Failed to install crypto provider"}, "Error: Failed to install crypto provider\n"},
    {"one_cause", Error{"No such file or directory"}.context("Failed to create data directory '/x'"),
     "Error: Failed to create data directory '/x'\n\nCaused by:\n    No such file or directory\n"},
    {"numbered_causes", Error{"inner\nsecond line"}.context("middle").context("outer"),
     "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n       second line\n"},
};

class ErrorReport : public testing::TestWithParam<ReportCase> {};

TEST_P(ErrorReport, MatchesTheFatalReportLayout) { EXPECT_EQ(GetParam().error.report(), GetParam().report); }

INSTANTIATE_TEST_SUITE_P(Error, ErrorReport, testing::ValuesIn(kReports),
                         [](const auto& i) { return std::string{i.param.name}; });

TEST(Error, ContextKeepsTheOriginalAsFirstCause) {
    auto e = Error{"Mount not found"}.context("Failed to find mount point for the image filesystem");
    EXPECT_EQ(e.message(), "Failed to find mount point for the image filesystem");
    ASSERT_EQ(e.causes().size(), 1U);
    EXPECT_EQ(e.causes()[0], "Mount not found");
    EXPECT_EQ(e.chain(), "Failed to find mount point for the image filesystem: Mount not found");
}

TEST(Error, ResultValueThrowsTheWholeChain) {
    Result<int> r = Error{"inner"}.context("Failed to read");
    EXPECT_FALSE(r.has_value());
    try {
        (void)r.value();
        FAIL() << "value() of an error must throw";
    } catch (const ErrorException& ex) {
        // what() is the flattened chain, while error() still gives the causes one by one.
        EXPECT_STREQ(ex.what(), "Failed to read: inner");
        EXPECT_EQ(ex.error().causes().size(), 1U);
    }
    Result<void> ok;
    EXPECT_TRUE(ok.has_value());
}

// Needs operator== because comparing two errors also compares their details.
struct Where {
    int line;
    friend bool operator==(Where, Where) = default;
};

TEST(Error, DetailIsFoundByItsTypeKeptByContextAndCompared) {
    const auto plain = Error{"Bad input", ErrorKind::invalid_input};
    EXPECT_EQ(plain.detail<Where>(), nullptr);

    const auto located = Error{"Bad input", ErrorKind::invalid_input}.with_detail(Where{3}).context("Failed to read");
    ASSERT_NE(located.detail<Where>(), nullptr);
    EXPECT_EQ(located.detail<Where>()->line, 3);
    EXPECT_EQ(located.detail<int>(), nullptr);  // another type is not found
    EXPECT_EQ(located.kind(), ErrorKind::invalid_input);

    const auto copy = located;
    EXPECT_EQ(copy, located);
    EXPECT_EQ(copy.detail<Where>(), located.detail<Where>());  // shared, not copied
    const auto located_at = [](int line) {
        return Error{"Bad input", ErrorKind::invalid_input}.with_detail(Where{line}).context("Failed to read");
    };
    EXPECT_EQ(located, located_at(3));
    EXPECT_NE(located, located_at(4));
    const auto without_detail = Error{"Bad input", ErrorKind::invalid_input}.context("Failed to read");
    EXPECT_NE(located, without_detail);
}

TEST(Error, FromErrnoUsesTheSystemText) {
    // Compared with the library's own text, because the wording differs between platforms.
    EXPECT_EQ(Error::from_errno(ENOENT).message(), std::generic_category().message(ENOENT));
}

}  // namespace
}  // namespace kestrino::util
