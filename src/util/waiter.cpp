#include "util/waiter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kestrino::util::detail {

asio::awaitable<void> Waiter::wait() {
    // The channel reports its own "cancelled" code; callers see the usual asio one.
    const bool woken = co_await wait_quietly();
    if (!woken) throw boost::system::system_error{asio::error::operation_aborted};
}

asio::awaitable<bool> Waiter::wait_quietly() {
    auto [ec] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

}  // namespace kestrino::util::detail
