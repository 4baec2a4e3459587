#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstddef>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestrino::util {

namespace asio = boost::asio;

// The hub's asynchronous runtime: one io_context run by a few worker threads (named
// "kestrino-worker") for every service task and connection, and a pool for blocking calls (see
// spawn_blocking). main() makes one, runs the application with block_on() and lets it go; the
// services get its executor and its pool, never the Runtime itself.
//
// Shutting down stops the io_context (suspended coroutines are destroyed with it, so they end at
// their suspension point), joins the workers and waits, without a time limit, for every job on the
// blocking pool. A thread count of 0 counts as 1. Threads that cannot be started make the
// constructor throw std::system_error.
class Runtime {
public:
    explicit Runtime(std::size_t worker_threads = std::thread::hardware_concurrency(),
                     std::size_t blocking_threads = 32);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() noexcept { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::thread_pool& blocking() noexcept { return blocking_; }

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

    // The pool outlives the io_context: handlers destroyed with the io_context may still hold work
    // on the pool.
    asio::thread_pool blocking_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
    std::vector<std::thread> workers_;
    bool shut_down_ = false;
};

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
    if (io_.get_executor().running_in_this_thread())
        throw std::logic_error{"block_on called from a worker thread of the same runtime"};
    auto done = asio::co_spawn(io_, std::move(task), asio::use_future);
    return done.get();
}

}  // namespace kestrino::util
