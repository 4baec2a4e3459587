/*
 * Races an operation without a result against the shut-down token, and builds the cancellable
 * sleep by running a timer wait as that operation.
 */
#include "util/race.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrino::util {

asio::awaitable<bool> until_cancelled(CancellationToken stop, asio::awaitable<void> op) {
    if (stop.is_cancelled()) co_return false;
    auto ex = co_await asio::this_coro::executor;
    auto [order, op_error, stop_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         asio::co_spawn(ex, detail::wait_quietly(stop.stop_token()), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    (void)stop_error;
    // Tested before the order, so an `op` that still completes after the token fired yields true.
    if (!op_error) co_return true;
    // Index 0 is `op`: it failed first, so the error is its own. With order[0] == 1 the failure
    // followed the token.
    if (order[0] == 0) std::rethrow_exception(op_error);
    co_return false;
}

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration, CancellationToken stop) {
    // The duration is a parameter, not a capture, so the coroutine frame holds its own copy.
    auto sleep = [](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
        asio::steady_timer timer{co_await asio::this_coro::executor, d};
        co_await timer.async_wait(asio::use_awaitable);
    };
    co_return co_await until_cancelled(std::move(stop), sleep(duration));
}

}  // namespace kestrino::util
