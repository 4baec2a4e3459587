#pragma once

#include "util/cancellation.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestrino::util {

namespace asio = boost::asio;

// Racing work against the shut-down token.
//
// until_cancelled(stop, op) runs `op` beside stop.wait(). When the token fires first, `op` gets
// asio's terminal cancellation, and the race ends once `op` has ended. The result is nullopt when
// `op` did not complete; a value that `op` produced anyway is returned, never dropped (a message
// taken from a channel or a permit taken from a Notify stays taken). An exception that ends `op`
// before the token fires is rethrown at once; after the token fired, a failing `op` counts as
// cancelled. Prefer this to `op || stop.wait()` from asio's awaitable operators: those wait for the
// first *success*, so a failing `op` would hold the caller until the shut-down, and a value that
// completes second is thrown away.
//
// `op` is started on the caller's executor. With several io threads that must be a strand (every
// task runs on one: util/task_strand.hpp), else the race's cancellation of `op` may run on one
// thread while `op` ends on another.
template <class T>
    requires(!std::is_void_v<T>)
asio::awaitable<std::optional<T>> until_cancelled(CancellationToken stop, asio::awaitable<T> op) {
    if (stop.is_cancelled()) co_return std::nullopt;
    // co_spawn needs a default-constructible result, hence the optional.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(inner);
    };
    auto ex = co_await asio::this_coro::executor;
    auto [order, op_error, value, stop_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, wrapped(std::move(op)), asio::deferred),
            asio::co_spawn(ex, detail::wait_quietly(stop.stop_token()), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    (void)stop_error;
    if (!op_error) co_return std::move(value);
    if (order[0] == 0) std::rethrow_exception(op_error);
    co_return std::nullopt;
}

// The same for work without a result: true when `op` completed, false when the token ended it.
asio::awaitable<bool> until_cancelled(CancellationToken stop, asio::awaitable<void> op);

// Sleeps on a steady timer of the caller's executor: true when the time passed, false when the
// token was cancelled first (at once when it already is).
asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration, CancellationToken stop);

}  // namespace kestrino::util
