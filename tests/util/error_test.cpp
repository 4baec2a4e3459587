#include "util/error.hpp"

#include <gtest/gtest.h>

namespace kestrino::util {
namespace {

struct ReportCase {
    const char* name;
    Error error;
    const char* report;
};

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
        EXPECT_STREQ(ex.what(), "Failed to read: inner");
        EXPECT_EQ(ex.error().causes().size(), 1U);
    }
    Result<void> ok;
    EXPECT_TRUE(ok.has_value());
}

TEST(Error, FromErrnoUsesTheSystemText) {
    EXPECT_EQ(Error::from_errno(ENOENT).message(), std::generic_category().message(ENOENT));
}

}  // namespace
}  // namespace kestrino::util
