#pragma once

// Small helpers for the runtime tests: drive coroutines to completion with a failure guard.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

namespace kestrino::util::test {

namespace asio = boost::asio;

// Generous: only a hang should ever reach it.
inline constexpr std::chrono::seconds kGuard{30};

// Waits for a future with the guard; a hang fails the test instead of blocking the run.
template <class T>
T get_or_fail(std::future<T>& f) {
    if (f.wait_for(kGuard) != std::future_status::ready) throw std::runtime_error{"timed out waiting"};
    return f.get();
}

// Runs a coroutine on `ex` and waits for it with the guard (Runtime::block_on would wait forever).
template <class T>
T run_guarded(const asio::any_io_executor& ex, asio::awaitable<T> task) {
    auto done = asio::co_spawn(ex, std::move(task), asio::use_future);
    return get_or_fail(done);
}

// Runs every handler that is ready on a single-threaded io_context, until it is idle.
inline void run_until_idle(asio::io_context& io) {
    io.restart();
    while (io.poll() > 0) {
    }
}

}  // namespace kestrino::util::test
