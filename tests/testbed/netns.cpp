/*
 * Runs a helper script to set up and remove pairs of network namespaces, moves threads into them
 * and starts programs there. A bed's tag ties its two script calls together: up in the
 * constructor, down in the destructor. For a started program, a reader thread queues output lines
 * under a mutex and wait_for_line takes them off.
 */
#include "testbed/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace bp = boost::process;

namespace kestrino::testbed {
namespace {

struct CommandResult {
    int exit_code;
    std::string output;  // standard output and standard error together
};

// Reads the output to its end before waiting, since a child that fills the pipe would otherwise
// block while this side waits for its exit.
CommandResult run_command(const std::string& program, const std::vector<std::string>& args) {
    bp::ipstream out;
    bp::child child{program, bp::args(args), (bp::std_out & bp::std_err) > out, bp::std_in.close()};
    std::string output;
    for (std::string line; std::getline(out, line);) output += line + "\n";
    child.wait();
    return {child.exit_code(), output};
}

std::string script() { return KESTRINO_NETNS_SCRIPT; }

std::optional<std::string> probe() {
    if (::geteuid() != 0) return "needs root to create network namespaces";
    const auto ip = bp::search_path("ip");
    if (ip.empty()) return "iproute2's ip is not installed";
    if (!std::filesystem::exists(script())) return "script " + script() + " is missing";
    try {
        if (auto r = run_command(ip.string(), {"netns", "list"}); r.exit_code != 0)
            return "`ip netns` is not available: " + r.output;
    } catch (const std::exception& e) {
        return std::string{"cannot run ip: "} + e.what();
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> NetnsBed::unavailable() {
    // Probed once per process; later calls return the stored answer.
    static const std::optional<std::string> why = probe();
    return why;
}

NetnsBed::NetnsBed() {
    // The counter keeps several beds of one process apart: the second bed of process 1234 gets the
    // tag 1234-1 and the hub name kstb-1234-1-hub.
    static std::atomic<int> beds{0};
    tag_ = std::to_string(::getpid()) + "-" + std::to_string(beds++);
    hub_ = "kstb-" + tag_ + "-hub";
    device_ = "kstb-" + tag_ + "-dev";
    if (auto r = run_command(script(), {"up", tag_}); r.exit_code != 0)
        throw std::runtime_error{"cannot build the network namespace test bed: " + r.output};
}

NetnsBed::~NetnsBed() {
    try {
        run_command(script(), {"down", tag_});
    } catch (...) {  // a bed left behind is removed by the next run as stale
    }
}

const NetnsBed& program_bed() {
    // If the constructor throws, the static stays uninitialised and the next call tries to build
    // again.
    static const NetnsBed bed;
    return bed;
}

void detail::enter_netns(const std::string& ns) {
    const auto path = "/run/netns/" + ns;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error{errno, std::generic_category(), "open " + path};
    const int rc = ::setns(fd, CLONE_NEWNET);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw std::system_error{err, std::generic_category(), "setns " + ns};
}

NetnsProcess::NetnsProcess(const std::string& ns, const std::string& program,
                           const std::vector<std::string>& args) {
    std::vector<std::string> all{"netns", "exec", ns, program};
    all.insert(all.end(), args.begin(), args.end());
    // The hook runs in the child between fork and exec, and the death signal set there stays in
    // force across exec.
    child_ = bp::child{bp::search_path("ip"), bp::args(all), bp::std_out > out_, bp::std_in.close(),
                       bp::extend::on_exec_setup = [](auto&) { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }};
    reader_ = std::thread{[this] {
        for (std::string line; std::getline(out_, line);) {
            {
                const std::lock_guard lock{mutex_};
                lines_.push_back(std::move(line));
            }
            arrived_.notify_all();
        }
        {
            const std::lock_guard lock{mutex_};
            // Set under the lock, so a waiter cannot check the flag, miss the change and sleep
            // through the notify.
            ended_ = true;
        }
        arrived_.notify_all();
    }};
}

NetnsProcess::~NetnsProcess() {
    // Kill, reap, then join: the reader blocks in getline until the output closes, so joining
    // first could hang.
    std::error_code ec;
    if (child_.running(ec)) child_.terminate(ec);
    if (child_.valid()) child_.wait(ec);
    // The program is gone, so its output has ended and the reader stops.
    if (reader_.joinable()) reader_.join();
}

std::optional<std::string> NetnsProcess::wait_for_line(std::string_view prefix, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock{mutex_};
    while (arrived_.wait_until(lock, deadline, [this] { return !lines_.empty() || ended_; })) {
        // Lines that do not match are dropped for good. The end flag is checked only once the
        // queue is empty, so lines read before the end still count.
        while (!lines_.empty()) {
            auto line = std::move(lines_.front());
            lines_.pop_front();
            if (line.starts_with(prefix)) return line;
        }
        if (ended_) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace kestrino::testbed
