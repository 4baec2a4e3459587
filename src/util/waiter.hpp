#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace kestrino::util::detail {

namespace asio = boost::asio;

// One coroutine parked until some thread wakes it: the building block of the waiting primitives.
// The primitive keeps a shared handle in its own list (under its own mutex) and calls wake() from
// any thread; the coroutine resumes on its own executor. A wake that comes before the wait is kept,
// so the primitive may release its lock before the coroutine suspends. wake() never runs the
// coroutine inline, so it may be called with the primitive's lock held.
class Waiter {
public:
    explicit Waiter(const asio::any_io_executor& ex) : channel_{ex, 1} {}

    // Any thread; only the first call counts.
    void wake() { channel_.try_send(boost::system::error_code{}); }

    // Completes once woken. A wait cancelled through asio's cancellation before its wake-up
    // throws boost::system::system_error with asio::error::operation_aborted.
    asio::awaitable<void> wait();

    // As wait(), without throwing: true when woken, false when cancelled first.
    asio::awaitable<bool> wait_quietly();

    // Set by a primitive that hands its one signal to this very waiter (Notify), under the
    // primitive's lock, so that a wait cancelled after the hand-over can pass the signal on.
    bool chosen = false;

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// Runs a function when the scope ends, also when a coroutine frame holding it is destroyed
// without resuming (its io_context went away), so a parked waiter always leaves its list.
template <class F>
class OnExit {
public:
    explicit OnExit(F f) : f_{std::move(f)} {}
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;
    ~OnExit() { f_(); }

private:
    F f_;
};

// The one "park until ready" loop of the waiting primitives. Under `mutex`, `ready(woken)` is asked
// for a result (std::optional of it; nullptr the first time, then the waiter that was woken); while
// it has none, a fresh waiter is handed to `park` and the coroutine sleeps until a waker, which
// takes the waiter out of its list, wakes it. When the wait ends without a result (asio's
// cancellation, or its frame destroyed with its io_context), `leave(waiter)` runs under `mutex`.
// The callables are held by the coroutine frame and share the state `mutex` belongs to, so the
// wait never depends on the object it was started from.
template <class Ready, class Park, class Leave>
auto park_until(std::mutex& mutex, Ready ready, Park park, Leave leave)
    -> asio::awaitable<typename std::invoke_result_t<Ready&, Waiter*>::value_type> {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    bool parked = false;
    OnExit left{[&] {
        if (!parked) return;
        std::lock_guard lock{mutex};
        leave(waiter);
    }};
    for (;;) {
        {
            std::lock_guard lock{mutex};
            if (auto result = ready(waiter.get())) co_return std::move(*result);
            waiter = std::make_shared<Waiter>(ex);
            park(waiter);
            parked = true;
        }
        co_await waiter->wait();
        parked = false;  // the waker took it out of its list
    }
}

}  // namespace kestrino::util::detail
