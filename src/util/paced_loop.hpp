#pragma once

#include "util/cancellation.hpp"
#include "util/race.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

namespace kestrino::util {

// The shape of every service loop: wait for something while racing the token, then work on what
// came, outside the race, so that a cancellation during the work is seen at the next wait.
// `wait()` yields an awaitable of a value; `work(value)` an awaitable<void>. Ends when the token
// wins a wait; an exception of either ends the loop and reaches the caller.
template <class Wait, class Work>
asio::awaitable<void> wait_then_work(CancellationToken stop, Wait wait, Work work) {
    for (;;) {
        auto next = wait();
        auto got = co_await until_cancelled(stop, std::move(next));
        if (!got) co_return;
        auto step = work(std::move(*got));
        co_await std::move(step);
    }
}

// A periodic loop that pauses first and then works: each cycle races a fresh pause against the
// token, so the period counts from the end of the previous work and the first work comes one
// pause after the start. `work()` yields an awaitable<void>.
template <class Work>
asio::awaitable<void> pause_then_work(CancellationToken stop, std::chrono::steady_clock::duration pause, Work work) {
    auto wait = [pause]() -> asio::awaitable<bool> {
        asio::steady_timer timer{co_await asio::this_coro::executor, pause};
        co_await timer.async_wait(asio::use_awaitable);
        co_return true;
    };
    auto cycle = [work = std::move(work)](bool) mutable { return work(); };
    auto loop = wait_then_work(std::move(stop), std::move(wait), std::move(cycle));
    co_await std::move(loop);
}

}  // namespace kestrino::util
