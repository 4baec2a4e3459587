/*
 * Routes the device library's own log messages into a spdlog logger and checks what arrives there.
 * Each test installs the route with route_library_log, sends messages through p7::deliver and
 * reads the captured lines from a string stream. The tests cover the mapping of severities, the
 * level filter and the escaping of outside text.
 */
#include "service/discovery/library_log.hpp"

#include "logger/log_filter.hpp"
#include "support/capturing_logger.hpp"

#include <devscout/p7.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace kestrino::service::discovery {
namespace {

// The library's sink is process-wide: each test puts back the one it found.
class LibraryLogTest : public testing::Test {
protected:
    // Setting an empty sink is how the current one is obtained: set_sink hands back the sink it
    // replaces.
    void SetUp() override { previous_ = p7::set_sink({}); }
    void TearDown() override { p7::set_sink(std::move(previous_)); }

    std::ostringstream lines_;
    std::shared_ptr<spdlog::logger> log_ = test::capturing_logger(lines_, std::string{kLibraryLogTarget});

private:
    p7::sink previous_;
};

TEST_F(LibraryLogTest, EachSeverityBecomesItsLogLevel) {
    route_library_log(log_);
    const std::pair<p7::log_level, const char*> kLevels[] = {
        {p7::log_level::trace, "trace"}, {p7::log_level::debug, "debug"},   {p7::log_level::info, "info"},
        {p7::log_level::warning, "warning"}, {p7::log_level::error, "error"}, {p7::log_level::critical, "critical"},
    };
    std::string expected;
    for (const auto& [severity, level] : kLevels) {
        // The arguments are printf-style, so the expected line also shows that they were formatted
        // before logging.
        EXPECT_TRUE(p7::deliver(severity, 1, "device_protocol", "f", "Sent %d bytes to: %s:%d", 96, "10.0.0.255", 4000));
        expected += std::string{level} + " Sent 96 bytes to: 10.0.0.255:4000\n";
    }
    EXPECT_EQ(lines_.str(), expected);
}

TEST_F(LibraryLogTest, TheFilterDecidesAndOutsideTextIsEscaped) {
    // Without a filter variable a library logs errors only.
    log_->set_level(logger::LogFilter::parse("").filter.level_for(kLibraryLogTarget));
    route_library_log(log_);
    p7::deliver(p7::log_level::trace, 1, "device_protocol", "f", "Sent %d bytes", 96);
    // The argument holds a newline that would start a second, forged log line. It must come out as
    // a backslash and an n, on one line.
    p7::deliver(p7::log_level::error, 2, "device_protocol", "f", "bad %s", "name\n|2025-01-01 00:00:00|  INFO forged");
    EXPECT_EQ(lines_.str(), "error bad name\\n|2025-01-01 00:00:00|  INFO forged\n");
}

}  // namespace
}  // namespace kestrino::service::discovery
