// Runs the real program as a child process (under `ip netns exec` for a run of the whole hub)
// with an environment of the test's own, its output read line by line and signals sent to it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace kestrino::test {

struct Finished {
    int status = -1;  // the exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// One run of a program with exactly the given environment. Standard output is read through a
// pipe, line by line; standard error goes to a file. A process still running when the object goes
// is killed.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 std::filesystem::path err_file);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads standard output until each of `texts` ends one of its lines, in any order; false when
    // the output ends first or not within `limit` (a guard against a hung program, not a timing
    // check).
    bool wait_for_lines_ending(const std::vector<std::string>& texts,
                               std::chrono::seconds limit = std::chrono::seconds{60});

    void send_signal(int signal);

    pid_t pid() const noexcept { return pid_; }

    // Closes the reading end of standard output, as a reader that has seen enough does
    // (`kestrino | head -1`); the program's further writes find no reader.
    void close_output();

    // Whether the program still runs; once it has ended, finish() gives its status.
    bool running();

    // Reads the rest of the output (if it is still read), waits for the end and returns the
    // outcome.
    Finished finish(std::chrono::seconds limit = std::chrono::seconds{60});

private:
    // Reads what is there within the deadline; false at the end of the output or at the deadline.
    bool read_some(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    std::optional<int> status_;  // once running() has seen the end
    int out_fd_ = -1;
    std::filesystem::path err_file_;
    bool eof_ = false;
    std::string out_;
};

// The messages of log lines ("|date time| LEVEL message"), without time and level.
std::vector<std::string> log_messages(std::string_view text);

}  // namespace kestrino::test
