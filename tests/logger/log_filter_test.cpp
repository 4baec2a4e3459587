/*
 * Checks which records a filter lets through, given the directive text, the record's target and
 * its level. Each table row parses its text afresh and asks enabled() one question; a separate
 * test looks at the warnings that parse() returns beside the filter. The rows treat targets under
 * kestrino, which start at debug, apart from library targets, which start at error.
 */
#include "logger/log_filter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrino::logger {
namespace {

using spdlog::level::level_enum;
namespace lv = spdlog::level;

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct FilterCase {
    const char* name;
    const char* variable;  // the directives as the environment holds them
    const char* target;
    level_enum level;
    bool passes;
};

// A directive matches by whole path parts: "kestrino::service" covers kestrino::service::status,
// but "kestrino::serv" does not cover kestrino::service. One valid directive is enough to end the
// error default for libraries: with "rustls=info" even an error from hyper is held back. In
// "tokio=loud,=info" both items are skipped, so the default holds again and hyper's error passes.
// Directives for plain "kestrino" and bare levels leave the program's own debug level as it is.
const FilterCase kCases[] = {
    {"unset_own_debug_passes", "", "kestrino::service::config", lv::debug, true},
    {"unset_own_trace_held_back", "", "kestrino::service::config", lv::trace, false},
    {"unset_library_info_held_back", "", "hyper::client", lv::info, false},
    {"unset_library_error_passes", "", "hyper::client", lv::err, true},
    {"unset_library_critical_passes", "", "hyper::client", lv::critical, true},
    {"own_trace_replaced_by_debug", "kestrino=trace", "kestrino::service", lv::trace, false},
    {"own_trace_replaced_keeps_debug", "kestrino=trace", "kestrino::service", lv::debug, true},
    {"own_off_replaced_by_debug", "kestrino=off", "kestrino::main", lv::debug, true},
    {"specific_trace_passes", "kestrino::service=trace", "kestrino::service::status", lv::trace, true},
    {"specific_trace_not_for_siblings", "kestrino::service=trace", "kestrino::app", lv::trace, false},
    {"specific_is_by_path_not_text", "kestrino::serv=trace", "kestrino::service", lv::trace, false},
    {"more_specific_may_be_quieter", "kestrino::service=warn", "kestrino::service::config", lv::info, false},
    {"named_library_at_its_level", "rustls=info", "rustls::client", lv::info, true},
    {"other_library_not_at_all", "rustls=info", "hyper", lv::err, false},
    {"bare_level_for_libraries", "warn", "hyper", lv::warn, true},
    {"bare_level_not_for_own_code", "error", "kestrino::main", lv::debug, true},
    {"bare_target_every_level", "tokio", "tokio::runtime", lv::trace, true},
    {"level_names_any_case", "tokio=WARN", "tokio", lv::warn, true},
    {"invalid_directives_skipped", "tokio=loud,=info", "hyper", lv::err, true},
    {"invalid_directives_skipped_default", "tokio=loud,=info", "tokio", lv::warn, false},
    {"later_directive_wins", "tokio=error,tokio=debug", "tokio", lv::debug, true},
    {"off_silences_libraries", "off", "hyper", lv::critical, false},
    {"spaces_and_empty_items", " tokio = info , ,", "tokio", lv::info, true},
};

class LogFilterCases : public testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterCases, DecidesByTheMostSpecificDirective) {
    // Skipped directives do not make parse() fail, so the rows with invalid text still get a
    // filter to ask.
    const auto filter = LogFilter::parse(GetParam().variable).filter;
    EXPECT_EQ(filter.enabled(GetParam().target, GetParam().level), GetParam().passes);
}

INSTANTIATE_TEST_SUITE_P(Logger, LogFilterCases, testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string{i.param.name}; });

TEST(LogFilter, WarnsOncePerSkippedDirective) {
    // The valid third directive adds no warning. The warnings follow the order of the text, and
    // each quotes the directive it is about.
    const auto parsed = LogFilter::parse("tokio=loud,=info,hyper=warn");
    ASSERT_EQ(parsed.warnings.size(), 2U);
    EXPECT_THAT(parsed.warnings[0], testing::HasSubstr("'tokio=loud'"));
    EXPECT_THAT(parsed.warnings[1], testing::HasSubstr("'=info'"));
}

}  // namespace
}  // namespace kestrino::logger
