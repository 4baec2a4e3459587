#include "platform/shell.hpp"

#include <arpa/inet.h>
#include "platform/system_error.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace kestrino::platform {

namespace {

constexpr const char* kOpener = "xdg-open";

// The spawn settings with their destroy calls tied to scope.
class SpawnSetup {
public:
    SpawnSetup() {
        actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    }
    ~SpawnSetup() {
        if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
        if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // 0, or the error number of the first step that failed.
    int prepare() {
        if (!actions_ok_ || !attr_ok_) return ENOMEM;
        // The opener's chatter has no reader: the hub may have no console at all.
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            const int flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
            if (int rc = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0); rc != 0)
                return rc;
        }
        // The opener starts with no signal blocked and SIGPIPE at its default, whatever the
        // calling thread has set up for itself.
        sigset_t none;
        sigset_t defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none); rc != 0) return rc;
        if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults); rc != 0) return rc;
        return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }

    // The child gets no descriptor of ours beyond the three standard ones, whatever their flags.
    int close_inherited() { return ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1); }

    const posix_spawn_file_actions_t* actions() const noexcept { return &actions_; }
    const posix_spawnattr_t* attr() const noexcept { return &attr_; }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
    bool actions_ok_ = false;
    bool attr_ok_ = false;
};

// Starts the opener and then waits for its exit, so that no zombie remains. Reports the start's
// result through `started` (0 or an error number).
void spawn_and_reap(std::string target, std::promise<int> started) {
    SpawnSetup setup;
    if (int rc = setup.prepare(); rc != 0) {
        started.set_value(rc);
        return;
    }
    // posix_spawnp takes non-const strings but does not change them.
    std::string program = kOpener;
    char* argv[] = {program.data(), target.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, kOpener, setup.actions(), setup.attr(), argv, environ);
    started.set_value(rc);
    if (rc != 0) return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

util::Result<int> run_quietly(const std::vector<std::string>& argv) {
    if (argv.empty()) return util::Error{"No program to run", util::ErrorKind::invalid_input};
    SpawnSetup setup;
    if (int rc = setup.prepare(); rc != 0) return system_call_error("posix_spawn setup", rc);
    if (int rc = setup.close_inherited(); rc != 0) return system_call_error("posix_spawn setup", rc);
    // posix_spawnp takes non-const strings but does not change them.
    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    raw.reserve(args.size() + 1);
    for (auto& arg : args) raw.push_back(arg.data());
    raw.push_back(nullptr);
    pid_t pid = 0;
    if (int rc = ::posix_spawnp(&pid, raw[0], setup.actions(), setup.attr(), raw.data(), environ); rc != 0)
        return system_call_error("posix_spawnp", rc).context(fmt::format("Failed to start {}", argv[0]));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return util::Error::from_errno().context(fmt::format("Failed to wait for {}", argv[0]));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ping_ipv4(std::string_view dotted) {
    // Only the canonical dotted form reaches the command line: parsed, written back, compared.
    const std::string text{dotted};
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    char canonical[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, canonical, sizeof canonical) == nullptr || text != canonical) return false;
    auto status = run_quietly({"ping", "-c", "1", "-W", "1", text});
    return status && *status == 0;
}

util::Result<void> open_in_shell(const std::string& target) {
    // The opener may run as long as the program it starts, so the caller does not wait for its
    // exit: a small detached thread starts it and collects its exit. The thread owns everything it
    // touches. Starting the child on that thread means that a thread that cannot be created leaves
    // no child behind.
    std::promise<int> started;
    auto start_result = started.get_future();
    try {
        std::thread{spawn_and_reap, target, std::move(started)}.detach();
    } catch (const std::system_error& e) {
        return util::Error{e.what()}.context(fmt::format("Failed to start {}", kOpener));
    }
    if (const int rc = start_result.get(); rc != 0)
        return system_call_error("posix_spawnp", rc).context(fmt::format("Failed to start {}", kOpener));
    return {};
}

}  // namespace kestrino::platform
