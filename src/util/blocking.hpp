#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace kestrino::util {

namespace asio = boost::asio;

// Runs a blocking call (SQLite, files, archives, devscout) on the blocking pool and resumes the
// caller on its own executor with the result, so no io thread ever waits on it. An exception of
// `f` is rethrown in the caller. The call cannot be interrupted: a caller cancelled meanwhile still
// waits for it to return, so whatever `f` refers to stays alive while it runs. Split long jobs
// into steps that check the cancellation token.
namespace detail {
// The job on the pool never sees the caller's cancellation: it cannot be interrupted anyway, and a
// cancellation forwarded into the pool coroutine made it throw on the pool thread, which ended the
// process.
inline auto uncancellable() { return asio::bind_cancellation_slot(asio::cancellation_slot{}, asio::use_awaitable); }
}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<F>> spawn_blocking(asio::thread_pool& pool, F f) {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_reference_v<R>, "spawn_blocking returns values, not references");
    // The closures are named: GCC 12 destroys a capturing lambda temporary twice when it stands in
    // the same full-expression as a co_await. Each moves the job into a local of its body, so what
    // the job holds is released before the caller resumes, not later on the pool thread.
    if constexpr (std::is_void_v<R>) {
        auto call = [f = std::move(f)]() mutable -> asio::awaitable<void> {
            auto job = std::move(f);
            std::move(job)();
            co_return;
        };
        co_await asio::co_spawn(pool, std::move(call), detail::uncancellable());
    } else {
        // Carried in an optional because co_spawn needs a default-constructible result.
        auto call = [f = std::move(f)]() mutable -> asio::awaitable<std::optional<R>> {
            auto job = std::move(f);
            co_return std::move(job)();
        };
        auto out = co_await asio::co_spawn(pool, std::move(call), detail::uncancellable());
        co_return std::move(*out);
    }
}

}  // namespace kestrino::util
