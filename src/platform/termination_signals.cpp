#include "platform/termination_signals.hpp"

#include <csignal>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrino::platform {

TerminationSignals::TerminationSignals(asio::any_io_executor ex) : signals_{std::move(ex)} {
    // Registered one by one so that a failure is kept as a value for `wait()` to report.
    if (signals_.add(SIGINT, add_error_); !add_error_) signals_.add(SIGTERM, add_error_);
}

asio::awaitable<util::Result<int>> TerminationSignals::wait() {
    if (add_error_) co_return util::Error::from_system(add_error_);
    auto [ec, signal] = co_await signals_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return util::Error::from_system(ec);
    co_return signal;
}

void TerminationSignals::cancel() { signals_.cancel(); }

}  // namespace kestrino::platform
