/*
 * Logs through real spdlog loggers into the combined sink and compares what arrives at its three
 * ends: the console stream, the channel and the hourly file. Each test builds the sink with
 * outputs(), logs a few records and reads the results back with the *_text() helpers. One filter
 * stands before all three outputs, while colour is a matter for the console alone.
 */
#include "logger/logger.hpp"

#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace kestrino::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::HasSubstr;
using testing::Not;

// The three outputs as logger_init builds them, with a scratch file standing in for stdout.
class LogOutputsTest : public testing::Test {
protected:
    // Closing a tmpfile() stream also deletes its file. The sinks and loggers are locals of the
    // test bodies, so they are gone before the stream they write to.
    ~LogOutputsTest() override { std::fclose(console_); }

    std::shared_ptr<FilterSink> outputs(Colour console_colour) {
        // The loggers stamp records with the current time, so the file starts at the current hour
        // as well.
        auto file = HourlyFileSink::open(root_ / "logs", system_clock::now(),
                                         std::make_unique<LineFormatter>(Colour::none, 0s));
        if (!file) throw std::runtime_error{file.error().chain()};
        return make_log_sink(LogFilter::parse("").filter, LogOutputs{
                                                              .console = console_,
                                                              .console_colour = console_colour,
                                                              .channel = channel_.first,
                                                              .file = *file,
                                                              .utc_offset = 0s,
                                                          });
    }

    // The flush and the rewind are needed between writing and reading one stream. Each call reads
    // from the beginning, so a test may ask for the text twice.
    std::string console_text() {
        std::fflush(console_);
        std::rewind(console_);
        std::string text;
        // An int, so that EOF stays distinct from a byte of value 0xFF.
        for (int c = std::fgetc(console_); c != EOF; c = std::fgetc(console_)) text += static_cast<char>(c);
        return text;
    }
    // Taking lines removes them from the queue: a second call returns only what was sent since the
    // first.
    std::string channel_text() {
        std::string text;
        for (const auto& line : channel_.second.take(100)) text += line;
        return text;
    }
    // Goes through the folder because the file's name depends on the hour in which the test runs.
    std::string file_text() {
        std::string text;
        for (const auto& e : fs::directory_iterator{root_ / "logs"}) text += test::read_file(e.path());
        return text;
    }

    test::TempDir root_;
    std::FILE* console_ = std::tmpfile();
    std::pair<LogLineSender, LogLineReceiver> channel_ = make_log_channel();
};

TEST_F(LogOutputsTest, OwnDebugReachesAllThreeAndLibraryInfoNone) {
    const auto sink = outputs(Colour::none);
    spdlog::logger own{"kestrino::service::status", sink};
    spdlog::logger library{"hyper::client", sink};
    // An spdlog logger starts at info and would drop debug records before the sink sees them.
    // Opened to trace, it leaves the decision to the sink's filter.
    own.set_level(spdlog::level::trace);
    library.set_level(spdlog::level::trace);

    own.debug("Status service started");
    own.trace("snapshot details");
    library.info("connection opened");

    // MatchesRegex has to match the whole text, so one DEBUG line also proves that the trace
    // record and the library's info record are absent from that output.
    for (const auto& text : {console_text(), channel_text(), file_text()}) {
        EXPECT_THAT(text, testing::MatchesRegex(R"(\|[-0-9]{10} [:0-9]{8}\| DEBUG Status service started
)"));
    }
}

TEST_F(LogOutputsTest, OnlyStandardOutputIsColoured) {
    const auto sink = outputs(Colour::ansi);
    spdlog::logger own{"kestrino::main", sink};
    own.info("Kestrino started");

    EXPECT_THAT(console_text(), HasSubstr("\x1b[32m INFO\x1b[0m Kestrino started\n"));
    // The bar stands directly before the padding here; in coloured output the reset code would
    // come between them.
    EXPECT_THAT(channel_text(), testing::EndsWith("|  INFO Kestrino started\n"));
    EXPECT_THAT(file_text(), testing::EndsWith("|  INFO Kestrino started\n"));
    EXPECT_THAT(channel_text() + file_text(), Not(HasSubstr("\x1b")));
}

TEST_F(LogOutputsTest, StandardOutputIsPlainWithoutColour) {
    const auto sink = outputs(Colour::none);
    spdlog::logger own{"kestrino::main", sink};
    own.warn("Disk almost full");
    EXPECT_THAT(console_text(), testing::EndsWith("|  WARN Disk almost full\n"));
    EXPECT_THAT(console_text(), Not(HasSubstr("\x1b")));
}

TEST_F(LogOutputsTest, ALoggersOwnPatternDoesNotChangeTheLines) {
    const auto sink = outputs(Colour::none);
    spdlog::logger own{"kestrino::main", sink};
    // spdlog passes a logger's new pattern on to its sinks. If the sink took up "%v", the lines
    // would be the bare message without time and level.
    own.set_pattern("%v");
    own.info("Kestrino started");
    EXPECT_THAT(channel_text(), testing::EndsWith("|  INFO Kestrino started\n"));
}

}  // namespace
}  // namespace kestrino::logger
