#pragma once

#include "util/blocking.hpp"
#include "util/task_strand.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrino::util {

namespace asio = boost::asio;

// The hub's asynchronous runtime: one io_context run by a few worker threads (named
// "kestrino-worker") for every service task and connection, and a pool for blocking calls (see
// spawn_blocking). main() makes one, runs the application with block_on() and lets it go; the
// services get its executor and its pool, never the Runtime itself.
//
// Shutting down stops the io_context, joins the workers and waits for the jobs on the blocking pool,
// then destroys the io_context (suspended coroutines are destroyed with it, so they end at their
// suspension point). Jobs started with spawn_blocking are waited for up to a grace period; when
// some still run after it, the shut-down reports their names and gives up on them: the pool and
// the io_context are then left alive (never freed) for the stragglers, which end with the process.
// Jobs posted to the pool by other means are waited for without a limit. A thread count of 0
// counts as 1. Threads that cannot be started make the constructor throw std::system_error.
class Runtime {
public:
    // Told the names of the blocking jobs a shut-down gave up on.
    using StragglerReport = std::function<void(const std::vector<std::string>& still_running)>;

    static constexpr std::chrono::seconds kDefaultShutdownGrace = kShutdownGrace;

    explicit Runtime(std::size_t worker_threads = std::thread::hardware_concurrency(),
                     std::size_t blocking_threads = 32);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() noexcept { return *io_; }
    asio::any_io_executor executor() { return io_->get_executor(); }
    asio::thread_pool& blocking() noexcept { return *blocking_; }

    // How long a shut-down waits for blocking jobs, and whom it tells about those it gave up on.
    // Call before shutdown().
    void set_shutdown_grace(std::chrono::steady_clock::duration grace, StragglerReport report);

    // Runs `task` on the worker threads and blocks the calling thread until it completes, returning
    // its value or rethrowing its exception. Call it from outside the runtime (main): from a worker
    // thread it throws std::logic_error instead of deadlocking.
    template <class T>
    T block_on(asio::awaitable<T> task);

    // Stops and joins everything as described above; the destructor calls it. Idempotent; call it
    // from outside the runtime.
    void shutdown();

private:
    void run_worker();

    // Leaves the pool and the io_context to the jobs that still run.
    void abandon();

    // The pool outlives the io_context: handlers destroyed with the io_context may still hold work
    // on the pool. Held by pointer so that a shut-down can give them up.
    std::unique_ptr<asio::thread_pool> blocking_;
    std::unique_ptr<asio::io_context> io_;
    asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
    std::chrono::steady_clock::duration grace_ = kDefaultShutdownGrace;
    StragglerReport report_;
    std::vector<std::thread> workers_;
    bool shut_down_ = false;
};

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
    if (io_->get_executor().running_in_this_thread())
        throw std::logic_error{"block_on called from a worker thread of the same runtime"};
    auto done = asio::co_spawn(task_strand(io_->get_executor()), std::move(task), asio::use_future);
    return done.get();
}

}  // namespace kestrino::util
