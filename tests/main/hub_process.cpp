/*
 * Spawns a program, gathers its standard output from a pipe into out_ and reduces its end to one
 * number. read_some() does the reading, and wait_for_lines_ending() and finish() call it in a loop
 * against a deadline. status_ is filled when running() has collected the child; from then on the
 * pid is neither signalled nor waited for. finish() belongs last, since it gives up the pid.
 */
#include "main/hub_process.hpp"

#include "support/child_environment.hpp"
#include "support/temp_dir.hpp"

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrino::test {

namespace {

// A process ended by a signal has no exit status and gives -1.
int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Waits without a time limit, so the callers send SIGKILL first. A wait interrupted by a signal is
// started again.
int wait_status(pid_t pid) {
    int status = 0;
    pid_t r = 0;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r <= 0) return -1;
    return exit_status(status);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           std::filesystem::path err_file)
    : err_file_{std::move(err_file)} {
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the spawned program; the copy that dup2 puts on
    // descriptor 1 does not carry the flag and stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::system_error{errno, std::generic_category(), "pipe2"};
    auto arg_texts = argv;
    auto env_texts = env;
    auto args = c_strings(arg_texts);
    auto envp = c_strings(env_texts);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    // The parent's writing end is closed next, in success and failure alike: while it stayed open,
    // reading would never come to an end of output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // posix_spawnp returns its error number. As the constructor throws, no destructor will run, so
    // the reading end has to be closed here.
    if (rc != 0) {
        ::close(pipe_fds[0]);
        throw std::system_error{rc, std::generic_category(), "posix_spawnp"};
    }
    out_fd_ = pipe_fds[0];
}

ChildProcess::~ChildProcess() {
    // Not yet collected: kill it, then wait so that no zombie stays behind. After finish() the pid
    // is -1 and nothing is left to do.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        wait_status(pid_);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
}

// True means "call again", also when a signal interrupted the call and nothing was read.
bool ChildProcess::read_some(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{.fd = out_fd_, .events = POLLIN, .revents = 0};
    // poll() also wakes when the writer has closed its end, and the read below then returns 0.
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    char buffer[4096];
    const auto n = ::read(out_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    out_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// Searches all output gathered so far on each round, so lines read by an earlier call count too.
bool ChildProcess::wait_for_lines_ending(const std::vector<std::string>& texts, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::size_t found = 0;
        for (const auto& text : texts) {
            std::size_t at = 0;
            bool seen = false;
            // Only lines with their newline are compared. With "one\ntw" the search tests "one",
            // goes on at 4, finds no newline and leaves "tw" for the next round.
            for (std::size_t end; !seen && (end = out_.find('\n', at)) != std::string::npos; at = end + 1)
                seen = std::string_view{out_.data() + at, end - at}.ends_with(text);
            found += seen ? 1 : 0;
        }
        if (found == texts.size()) return true;
        if (!read_some(deadline)) return false;
    }
}

void ChildProcess::send_signal(int signal) {
    // Once the child is collected, the system may give its pid to another process.
    if (!status_) ::kill(pid_, signal);
}

void ChildProcess::close_output() {
    ::close(out_fd_);
    // Keeps finish() and the destructor from using the closed descriptor.
    out_fd_ = -1;
    eof_ = true;
}

bool ChildProcess::running() {
    if (status_) return false;
    int status = 0;
    // WNOHANG gives 0 while the child runs. An exit can be collected only once, so its status is
    // stored.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = exit_status(status);
    return false;
}

Finished ChildProcess::finish(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (out_fd_ >= 0) {
        // The output is drained before the wait, because a child blocked on a full pipe would not
        // exit.
        while (read_some(deadline)) {
        }
    }
    // Both loops share one deadline: if reading takes 58 of 60 seconds, 2 remain for the exit.
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    int status = -1;
    if (status_) {
        status = *status_;
    } else {
        ::kill(pid_, SIGKILL);  // hung: its output never ended, or it never exited
        wait_status(pid_);
    }
    pid_ = -1;
    return Finished{.status = status, .out = out_, .err = read_file(err_file_)};
}

std::vector<std::string> log_messages(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // "|YYYY-MM-DD hh:mm:ss| LEVEL message": the message starts after the level's five columns.
        const auto stamp_end = line.find('|', 1);
        // In "|2025-03-04 09:15:02|  INFO x" the second bar is at 20, the level fills 22 to 26 and
        // the message starts at 28, which is 20 + 8. Lines of another shape are left out.
        if (!line.starts_with('|') || stamp_end == std::string_view::npos || line.size() < stamp_end + 8) continue;
        out.emplace_back(line.substr(stamp_end + 8));
    }
    return out;
}

}  // namespace kestrino::test
