#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

namespace kestrino {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

// The real program, started with a home, XDG folders and a temporary folder of the test's own.
class KestrinoProcess : public testing::Test {
protected:
    Finished run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
        std::vector<std::string> env{
            "HOME=" + (root_ / "home").string(),
            "XDG_DATA_HOME=" + (root_ / "data").string(),
            "XDG_CACHE_HOME=" + (root_ / "cache").string(),
            "TMPDIR=" + (root_ / "tmp").string(),
        };
        for (const char* passed : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(passed)) env.push_back(std::string{passed} + "=" + v);
        env.insert(env.end(), extra_env.begin(), extra_env.end());

        std::vector<std::string> argv_text{KESTRINO_EXE};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        const fs::path out = root_ / "stdout.txt", err = root_ / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        const int spawned = ::posix_spawn(&pid, KESTRINO_EXE, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error{"posix_spawn failed"};

        int wstatus = 0;
        ::waitpid(pid, &wstatus, 0);
        return Finished{.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1,
                   .out = test::read_file(out),
                   .err = test::read_file(err)};
    }

    void SetUp() override {
        for (const char* d : {"home", "data", "cache", "tmp"}) fs::create_directory(root_ / d);
    }

    bool nothing_created() const {
        for (const char* d : {"home", "data", "cache", "tmp"})
            if (!fs::is_empty(root_ / d)) return false;
        return true;
    }

    std::string log_files_text() const {
        std::string text;
        for (const auto& e : fs::directory_iterator{logs_}) text += test::read_file(e.path());
        return text;
    }

    test::TempDir root_;
    const fs::path data_ = root_ / "data/kestrino/data";
    const fs::path logs_ = data_ / "logs";
};

TEST_F(KestrinoProcess, HelpEndsWithStatusZeroBeforeAnyFolderExists) {
    const auto r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("Web service port"));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(nothing_created());
}

TEST_F(KestrinoProcess, UsageErrorEndsWithStatusTwoBeforeAnyFolderExists) {
    const auto r = run({"--port", "65536"});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("65536"));
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(nothing_created());
}

TEST_F(KestrinoProcess, LaunchUrlCannotRedirectTheCloudAddress) {
    const auto r = run({"kestrino://open?--tesselo-url=https://cloud.example.net"});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("--tesselo-url is refused in a kestrino:// launch URL"));
    EXPECT_TRUE(nothing_created());
}

TEST_F(KestrinoProcess, RunsLogsToStandardOutputAndTheHourlyFileAndCleansUp) {
    const auto r = run({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, testing::MatchesRegex(R"(\|[-0-9]{10} [:0-9]{8}\|  INFO Kestrino started
\|[-0-9]{10} [:0-9]{8}\|  INFO Kestrino stopped
)"));
    EXPECT_EQ(log_files_text(), r.out);
    for (const char* dir : {"images", "backups"}) EXPECT_TRUE(fs::is_directory(data_ / dir)) << dir;
    EXPECT_TRUE(fs::is_directory(root_ / "cache/kestrino/cache/models"));
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));  // the temporary folder is gone

    ASSERT_EQ(run({}).status, 0);  // a second start appends within the hour (or starts the next file)
    const auto both = log_files_text();
    EXPECT_THAT(both, HasSubstr(r.out));
    EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 4);
}

TEST_F(KestrinoProcess, ColoursStandardOutputButNotTheLogFile) {
    const auto r = run({}, {"COLOR=true"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\x1b[32m INFO\x1b[0m Kestrino started"));
    EXPECT_THAT(log_files_text(), Not(HasSubstr("\x1b")));
}

TEST_F(KestrinoProcess, DataFolderThatCannotBeCreatedEndsStartUpWithTheReport) {
    fs::create_directories(data_.parent_path());
    test::write_file(data_, "in the way");
    const auto r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, testing::StartsWith("Error: Failed to create data directory '" + data_.string() +
                                           "'\n\nCaused by:\n    "));
    EXPECT_EQ(r.out, "");  // nothing is logged before the folders exist
}

TEST_F(KestrinoProcess, RunsWithoutALogFileWhenTheLogFolderIsUnusable) {
    fs::create_directories(data_);
    test::write_file(logs_, "in the way");
    const auto r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, testing::StartsWith("failed to initialize rolling file appender path Some(\"" +
                                           logs_.string() + "\") Some(\"failed to create log directory: "));
    EXPECT_THAT(r.out, HasSubstr("INFO Kestrino stopped\n"));
}

}  // namespace
}  // namespace kestrino
