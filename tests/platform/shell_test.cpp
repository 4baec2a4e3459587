#include "platform/shell.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrino::platform {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

// What the fake opener saw, one item a line: its process id, its argument count, where its
// standard output and error lead, then each argument.
struct OpenerRecord {
    std::vector<std::string> lines;
};

// A fake `xdg-open` first on PATH that writes what it was given into a FIFO that the test reads.
class OpenInShellTest : public testing::Test {
protected:
    void SetUp() override {
        const auto fake = bin_.path() / "xdg-open";
        // Where its output leads is read before the group below redirects the shell's own output.
        std::ofstream{fake} << "#!/bin/sh\n"
                            << "out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
                            << "{ printf '%s\\n' \"$$\" \"$#\" \"$out\" \"$err\" \"$@\"; } > '" << fifo_.string()
                            << "'\n";
        std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        // Opened before the opener starts, so that its open for writing finds a reader.
        fifo_fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifo_fd_, 0);
    }
    void TearDown() override { ::close(fifo_fd_); }

    // Everything the opener wrote, once it has closed the FIFO; empty if it never came.
    OpenerRecord read_record() const {
        std::string text;
        bool writer_seen = false;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{.fd = fifo_fd_, .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const auto n = ::read(fifo_fd_, buf, sizeof buf);
            if (n > 0) {
                writer_seen = true;
                text.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 && (writer_seen || (p.revents & POLLHUP))) {
                break;
            }
        }
        OpenerRecord record;
        std::string line;
        for (char c : text) {
            if (c == '\n') {
                record.lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return record;
    }

    test::TempDir dir_;
    test::TempDir bin_;
    std::filesystem::path fifo_ = dir_.path() / "record";
    int fifo_fd_ = -1;
    test::ScopedEnv path_{"PATH", (bin_.path().string() + ":" + std::getenv("PATH")).c_str()};
};

// Each `{0}` stands for a file that must not come to exist.
class OpenInShellTargets : public OpenInShellTest, public testing::WithParamInterface<const char*> {};

// The target reaches the opener as one argument, unchanged, with nothing run on its behalf.
TEST_P(OpenInShellTargets, PassesTheTargetAsOneUntouchedArgument) {
    const auto marker = dir_.path() / "pwned";
    const auto target = fmt::format(fmt::runtime(GetParam()), marker.string());

    ASSERT_TRUE(open_in_shell(target).has_value());
    const auto record = read_record();
    ASSERT_EQ(record.lines.size(), 5u);
    EXPECT_EQ(record.lines[1], "1");
    EXPECT_EQ(record.lines[4], target);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

INSTANTIATE_TEST_SUITE_P(
    OpenInShell, OpenInShellTargets,
    testing::Values("http://127.0.0.1:8080/", "/home/user/My Images",
                    "http://127.0.0.1:8080/?a=1&b=2; touch {0}",
                    "/tmp/$(touch {0}) `touch {0}` | tee {0} > {0}",
                    "'quoted' \"double\" *glob* ~ \\back\\slash -- --help"));

TEST_F(OpenInShellTest, OpenerOutputIsDiscardedAndItsExitCollected) {
    ASSERT_TRUE(open_in_shell("http://127.0.0.1:8080/").has_value());
    const auto record = read_record();
    ASSERT_EQ(record.lines.size(), 5u);
    EXPECT_EQ(record.lines[2], "/dev/null");
    EXPECT_EQ(record.lines[3], "/dev/null");

    // No notification exists for another thread's reaping of a child: watch for the process entry
    // to go (a zombie keeps it), within a deadline.
    const auto proc = std::filesystem::path{"/proc"} / record.lines[0];
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::filesystem::exists(proc) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(std::filesystem::exists(proc)) << "the opener was left as a zombie";
}

TEST_F(OpenInShellTest, MissingOpenerIsAnErrorWithTheSystemReason) {
    test::ScopedEnv empty_path{"PATH", dir_.path().c_str()};
    auto opened = open_in_shell("http://127.0.0.1:8080/");
    ASSERT_TRUE(opened.has_error());
    EXPECT_EQ(opened.error().message(), "Failed to start xdg-open");
    EXPECT_THAT(opened.error().causes(),
                ElementsAre("posix_spawnp failed with error code 2", "No such file or directory"));
}

// A fake `ping` first on PATH: appends its arguments and where its output leads to a log, and
// exits with the status written in a file beside it.
class PingTest : public testing::Test {
protected:
    void SetUp() override {
        // A descriptor without close-on-exec, which must stay with the hub.
        leaky_ = ::open("/dev/null", O_RDONLY);
        ASSERT_GE(leaky_, 0);
        const auto fake = bin_.path() / "ping";
        std::ofstream{fake} << "#!/bin/sh\n"
                            << "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | tr '\\n' '|')\n"
                            << "[ -e /proc/$$/fd/" << leaky_ << " ] && fds=\"${fds}leaked|\"\n"
                            << "{ printf '%s|' \"$@\"; echo \"$fds\"; } >> '" << log_.string() << "'\n"
                            << "exit $(cat '" << status_.string() << "')\n";
        std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
        answer(0);
    }
    void TearDown() override { ::close(leaky_); }
    void answer(int status) { std::ofstream{status_} << status << "\n"; }
    std::vector<std::string> runs() const {
        std::vector<std::string> lines;
        std::ifstream in{log_};
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    test::TempDir dir_;
    test::TempDir bin_;
    std::filesystem::path log_ = dir_.path() / "runs";
    std::filesystem::path status_ = dir_.path() / "status";
    test::ScopedEnv path_{"PATH", (bin_.path().string() + ":" + std::getenv("PATH")).c_str()};
    int leaky_ = -1;
};

TEST_F(PingTest, OneEchoRequestWithItsExitStatusAsTheAnswer) {
    EXPECT_TRUE(ping_ipv4("198.51.100.7"));
    answer(1);
    EXPECT_FALSE(ping_ipv4("198.51.100.7"));
    answer(2);
    EXPECT_FALSE(ping_ipv4("0.0.0.0"));
    EXPECT_THAT(runs(), ElementsAre("-c|1|-W|1|198.51.100.7|/dev/null|/dev/null|/dev/null|",
                                    "-c|1|-W|1|198.51.100.7|/dev/null|/dev/null|/dev/null|",
                                    "-c|1|-W|1|0.0.0.0|/dev/null|/dev/null|/dev/null|"));
}

TEST_F(PingTest, AnythingButADottedAddressNeverReachesTheCommandLine) {
    for (const char* bad : {"", "198.51.100.07", "198.51.100.256", "198.51.100", " 198.51.100.7", "198.51.100.7 ",
                            "198.51.100.7;reboot", "-f", "localhost", "::1"}) {
        EXPECT_FALSE(ping_ipv4(bad)) << bad;
    }
    EXPECT_THAT(runs(), testing::IsEmpty());
}

TEST_F(PingTest, MissingPingProgramMeansNoAnswer) {
    test::ScopedEnv empty_path{"PATH", dir_.path().c_str()};
    EXPECT_FALSE(ping_ipv4("198.51.100.7"));
    auto direct = run_quietly({"ping", "198.51.100.7"});
    ASSERT_FALSE(direct);
    EXPECT_THAT(direct.error().message(), HasSubstr("Failed to start ping"));
    EXPECT_FALSE(run_quietly({}));
}

TEST(PingTestSystem, LoopbackAnswersTheSystemPing) {
    if (::access("/usr/bin/ping", X_OK) != 0 && ::access("/bin/ping", X_OK) != 0) GTEST_SKIP() << "no ping installed";
    EXPECT_TRUE(ping_ipv4("127.0.0.1"));
}

}  // namespace
}  // namespace kestrino::platform
