#include "util/runtime.hpp"

#include "platform/base/thread_name.hpp"
#include "util/blocking.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace kestrino::util {

namespace {

// Thread names are limited to 15 characters on Linux.
constexpr const char* kWorkerThreadName = "kestrino-worker";

// What shut-downs gave up on, kept reachable until the process ends: the stragglers still use it.
struct Abandoned {
    std::unique_ptr<asio::thread_pool> blocking;
    std::unique_ptr<asio::io_context> io;
};

void keep_until_exit(Abandoned abandoned) {
    static std::mutex mutex;
    static auto* kept = new std::vector<Abandoned>;  // never freed on purpose
    std::lock_guard lock{mutex};
    kept->push_back(std::move(abandoned));
}

}  // namespace

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : blocking_{std::make_unique<asio::thread_pool>(std::max<std::size_t>(blocking_threads, 1))},
      io_{std::make_unique<asio::io_context>(static_cast<int>(std::max<std::size_t>(worker_threads, 1)))},
      keep_running_{io_->get_executor()} {
    try {
        for (std::size_t i = 0; i < std::max<std::size_t>(worker_threads, 1); ++i)
            workers_.emplace_back([this] { run_worker(); });
    } catch (...) {
        shutdown();
        throw;
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::set_shutdown_grace(std::chrono::steady_clock::duration grace, StragglerReport report) {
    grace_ = grace;
    report_ = std::move(report);
}

void Runtime::run_worker() {
    platform::set_thread_name(kWorkerThreadName);
    // Every task runs inside co_spawn, which hands its exception to its completion handler; an
    // exception reaching this point is a fault in a plain handler and ends the process.
    io_->run();
}

void Runtime::shutdown() {
    if (std::exchange(shut_down_, true)) return;
    keep_running_.reset();
    io_->stop();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    auto still_running = asio::use_service<detail::BlockingJobs>(*blocking_).wait_until_idle(grace_);
    if (!still_running.empty()) {
        if (report_) report_(still_running);
        abandon();
        return;
    }
    // Completions of finished jobs are posted into the stopped io_context and destroyed with it.
    blocking_->join();
}

void Runtime::abandon() {
    // The stragglers' completions are posted into the stopped io_context later: both stay alive.
    blocking_->stop();
    keep_until_exit(Abandoned{std::move(blocking_), std::move(io_)});
}

}  // namespace kestrino::util
