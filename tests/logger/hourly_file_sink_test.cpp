/*
 * Drives the hourly file sink with record times the tests choose themselves, then reads the log
 * folder back to see which files exist and what they hold. The fixture's open() starts a sink on a
 * folder two levels below a fresh scratch directory, and write_at() hands it a record whose own
 * time decides the file. The two tests of a failed start call HourlyFileSink::open directly,
 * because the fixture's helper turns an error into an exception.
 */
#include "logger/hourly_file_sink.hpp"

#include "logger/line_formatter.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace kestrino::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::HasSubstr;

// Midnight UTC: kDay + 8h belongs to the file ending in -08, and kDay alone to the one ending in
// -00.
const sys_days kDay = sys_days{2025y / 3 / 4};

std::unique_ptr<spdlog::formatter> plain() { return std::make_unique<LineFormatter>(Colour::none, 0s); }

void write_at(HourlyFileSink& sink, system_clock::time_point t, std::string_view text) {
    sink.log(spdlog::details::log_msg{t, spdlog::source_loc{}, "kestrino::test", spdlog::level::info, text});
}

// Sorted, because a directory iterator promises no order and the tests compare whole lists.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator{dir}) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class HourlyFileSinkTest : public testing::Test {
protected:
    std::shared_ptr<HourlyFileSink> open(system_clock::time_point now) {
        auto sink = HourlyFileSink::open(logs_, now, plain());
        // Throwing ends the test with the full error chain instead of reading a value that is not
        // there.
        if (!sink) throw std::runtime_error{sink.error().chain()};
        return *sink;
    }

    test::TempDir root_;
    // Neither folder exists at the start, so open() has to create both. Must stay below root_,
    // which its initialiser reads.
    fs::path logs_ = root_ / "data" / "logs";
};

TEST(HourlyLogFileName, IsTheUtcDateAndHour) {
    EXPECT_EQ(hourly_log_file_name(kDay + 8h + 59min + 59s), "2025-03-04-08.log");
    // 23:30 is cut to hour 23, so the name stays in the old year.
    EXPECT_EQ(hourly_log_file_name(sys_days{1999y / 12 / 31} + 23h + 30min), "1999-12-31-23.log");
}

TEST_F(HourlyFileSinkTest, CreatesTheMissingFolderAndTheFileOfTheHour) {
    open(kDay + 8h + 10min);
    EXPECT_EQ(files_in(logs_), std::vector<std::string>{"2025-03-04-08.log"});
    // The log tells what the user's devices did: a folder only the user can enter.
    EXPECT_EQ(fs::status(logs_).permissions(), fs::perms::owner_all);
}

TEST_F(HourlyFileSinkTest, TwoStartsInOneHourAppendToOneFile) {
    // The test holds this sink only until the end of the statement, so the next line is a second
    // start on an existing file. Opening it with truncation would lose "first run".
    write_at(*open(kDay + 8h + 1min), kDay + 8h + 1min, "first run");
    write_at(*open(kDay + 8h + 50min), kDay + 8h + 50min, "second run");
    EXPECT_EQ(test::read_file(logs_ / "2025-03-04-08.log"),
              "|2025-03-04 08:01:00|  INFO first run\n|2025-03-04 08:50:00|  INFO second run\n");
}

TEST_F(HourlyFileSinkTest, EachLineGoesToTheFileOfItsOwnHour) {
    auto sink = open(kDay + 8h + 10min);
    write_at(*sink, kDay + 8h + 10min, "morning");
    write_at(*sink, kDay + 11h + 20min, "later");
    // No record falls in hours 09 and 10, so the list below goes from 08 straight to 11: a file
    // comes with a record, not with each passing hour.
    write_at(*sink, kDay + 11h + 21min, "still later");
    EXPECT_EQ(files_in(logs_), (std::vector<std::string>{"2025-03-04-08.log", "2025-03-04-11.log"}));
    EXPECT_THAT(test::read_file(logs_ / "2025-03-04-08.log"), testing::EndsWith("morning\n"));
    EXPECT_THAT(test::read_file(logs_ / "2025-03-04-11.log"), HasSubstr("later\n"));
    EXPECT_THAT(test::read_file(logs_ / "2025-03-04-11.log"), testing::EndsWith("still later\n"));
}

TEST_F(HourlyFileSinkTest, KeepsThePreviousFileWhenTheNextHoursCannotBeCreated) {
    auto sink = open(kDay + 8h);
    fs::create_directory(logs_ / "2025-03-04-09.log");  // a folder where the file belongs
    testing::internal::CaptureStderr();
    write_at(*sink, kDay + 9h, "at nine");
    write_at(*sink, kDay + 9h + 1min, "a minute later");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Couldn't create writer for logs: Is a directory\n");  // once, not per line
    EXPECT_THAT(test::read_file(logs_ / "2025-03-04-08.log"), HasSubstr("at nine\n"));
    EXPECT_THAT(test::read_file(logs_ / "2025-03-04-08.log"), HasSubstr("a minute later\n"));
}

TEST_F(HourlyFileSinkTest, ReportsAFolderThatCannotBeCreated) {
    // A regular file in the place of a parent folder makes creating the log folder fail.
    test::write_file(root_ / "data", "a file where the data folder belongs");
    const auto sink = HourlyFileSink::open(logs_, kDay, plain());
    ASSERT_FALSE(sink.has_value());
    EXPECT_EQ(sink.error().message(), "failed to create log directory");
    EXPECT_EQ(sink.error().causes().size(), 1U);
}

TEST_F(HourlyFileSinkTest, ReportsAFirstFileThatCannotBeCreated) {
    // The log folder itself exists here, so the start gets past that step and fails on the file
    // for hour 00, whose name a folder has taken.
    fs::create_directories(logs_ / "2025-03-04-00.log");
    const auto sink = HourlyFileSink::open(logs_, kDay, plain());
    ASSERT_FALSE(sink.has_value());
    EXPECT_EQ(sink.error().message(), "failed to create initial log file");
    EXPECT_EQ(sink.error().causes(), std::vector<std::string>{"Is a directory"});
}

}  // namespace
}  // namespace kestrino::logger
