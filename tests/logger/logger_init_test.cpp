/*
 * Installs the process-wide logging once and follows records from named loggers to the channel and
 * the log file. One logger is fetched before the install to show that it moves to the new sink,
 * and a second install at the end has to be refused.
 */
#include "logger/logger.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace kestrino::logger {
namespace {

namespace fs = std::filesystem;
using testing::EndsWith;

// Logging is installed once per process, so this program holds a single test.
TEST(LoggerInit, InstallsOneFilteredSinkForEveryTargetOnce) {
    // Unset, so that a filter in the environment of the test run cannot change which records pass.
    test::ScopedEnv env;
    env.unset(kFilterEnvVar);
    test::TempDir root;

    const auto early = get("kestrino::early");  // usable before the install
    // Does not reach the channel: the first line received below is the one sent after the install.
    early->info("before the install");

    auto [lines, viewer] = make_log_channel();
    logger_init(core::CliArgs{}, root / "logs", lines);

    early->debug("moved over");
    get("kestrino::service::config")->debug("Config service started");
    get("kestrino::service::config")->trace("too fine");
    get("hyper")->info("library chatter");
    get("hyper")->error("library failure");
    // Compares pointers: one name gives one shared logger.
    EXPECT_EQ(get("kestrino::service::config"), get("kestrino::service::config"));

    const auto received = viewer.take(10);
    // Of the five records sent since the install, the trace record and the library's info record
    // are held back.
    ASSERT_EQ(received.size(), 3U);
    EXPECT_THAT(received[0], EndsWith(" DEBUG moved over\n"));
    EXPECT_THAT(received[1], EndsWith(" DEBUG Config service started\n"));
    EXPECT_THAT(received[2], EndsWith(" ERROR library failure\n"));

    std::string file;
    for (const auto& e : fs::directory_iterator{root / "logs"}) file += test::read_file(e.path());
    // The file and the channel get the same lines in the same order, byte for byte.
    EXPECT_EQ(file, received[0] + received[1] + received[2]);

    EXPECT_THROW(logger_init(core::CliArgs{}, root / "logs", lines), std::logic_error);
}

}  // namespace
}  // namespace kestrino::logger
