#include "util/cancellation.hpp"

#include "util/waiter.hpp"

#include <boost/asio/this_coro.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace kestrino::util {

asio::awaitable<void> CancellationToken::wait_on(std::stop_source source) {
    if (source.stop_requested()) co_return;
    auto waiter = std::make_shared<detail::Waiter>(co_await asio::this_coro::executor);
    // Runs at once when the cancellation came in between; unregisters when the frame ends, also
    // when the frame is destroyed with its io_context.
    std::stop_callback wake{source.get_token(), [waiter] { waiter->wake(); }};
    co_await waiter->wait();
}

namespace detail {

asio::awaitable<void> wait_quietly(std::stop_token token) {
    // Asio would throw at the next suspension once this coroutine is cancelled; here cancellation
    // is an ordinary outcome.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (token.stop_requested()) co_return;
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    std::stop_callback wake{token, [waiter] { waiter->wake(); }};
    (void)co_await waiter->wait_quietly();
}

}  // namespace detail

bool CancellationToken::wait_for(std::chrono::milliseconds timeout) const {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
    // Declared after what it touches and before the lock is taken: it may run right here.
    std::stop_callback wake{source_.get_token(), [&] {
        {
            std::lock_guard lock{mutex};
            cancelled = true;
        }
        changed.notify_all();
    }};
    std::unique_lock lock{mutex};
    return changed.wait_for(lock, timeout, [&] { return cancelled; });
}

}  // namespace kestrino::util
