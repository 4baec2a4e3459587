#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <stop_token>
#include <utility>

namespace kestrino::util {

namespace asio = boost::asio;

// The one shut-down signal of the hub. A token is a cheap handle to shared state: copy it into
// every task and thread; any copy can cancel, and every copy sees the cancellation at once and for
// good. Service loops race their waits against wait() (see until_cancelled in race.hpp); plain
// threads poll with wait_for() or hang a std::stop_callback on stop_token().
class CancellationToken {
public:
    // A fresh token that is not cancelled.
    CancellationToken() = default;

    // From any thread; a second call changes nothing.
    void cancel() const noexcept { source_.request_stop(); }
    bool is_cancelled() const noexcept { return source_.stop_requested(); }

    // Completes once the token is cancelled (at once if it already is), resuming on the awaiting
    // coroutine's executor. Any number of coroutines on any executors may wait at the same time.
    // Cancelled through asio's cancellation, it throws operation_aborted.
    asio::awaitable<void> wait() const { return wait_on(source_); }

    // Blocks the calling thread until the token is cancelled or the time is up; true when cancelled.
    // For threads outside the runtime, never for coroutines.
    bool wait_for(std::chrono::milliseconds timeout) const;

    // For a thread outside the runtime that wants a callback: std::stop_callback on this token runs
    // on the cancelling thread (or at once when already cancelled).
    std::stop_token stop_token() const noexcept { return source_.get_token(); }

private:
    // Takes the state by value so that the coroutine does not depend on the token it was called on.
    static asio::awaitable<void> wait_on(std::stop_source source);

    mutable std::stop_source source_;
};

// Cancels its token when it goes out of scope, also through an exception or the destruction of the
// coroutine frame that holds it: ties the token's end to the scope that owns the run.
class CancelOnExit {
public:
    explicit CancelOnExit(CancellationToken token) : token_{std::move(token)} {}
    CancelOnExit(const CancelOnExit&) = delete;
    CancelOnExit& operator=(const CancelOnExit&) = delete;
    ~CancelOnExit() { token_.cancel(); }

private:
    CancellationToken token_;
};

namespace detail {

// As CancellationToken::wait(), but a wait ended by asio's cancellation completes quietly instead
// of throwing: the losing side of a race, which should cost nothing.
asio::awaitable<void> wait_quietly(std::stop_token token);

}  // namespace detail

}  // namespace kestrino::util
