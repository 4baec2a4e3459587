#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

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

}  // namespace kestrino::util::detail
