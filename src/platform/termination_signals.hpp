#pragma once

#include "util/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

namespace kestrino::platform {

namespace asio = boost::asio;

// The console's request to stop: SIGINT (Ctrl+C) or SIGTERM. From construction on, these signals
// no longer end the process; one that arrives before `wait()` is kept for it.
class TerminationSignals {
public:
    explicit TerminationSignals(asio::any_io_executor ex);

    // The number of the signal received, or why the wait failed (the signals could not be
    // registered, or `cancel()` ended the wait). Cancelling the awaiting coroutine (for example the
    // losing side of `||`) also ends the wait.
    asio::awaitable<util::Result<int>> wait();

    // Ends a pending wait with an error; from the executor's thread.
    void cancel();

private:
    asio::signal_set signals_;
    boost::system::error_code add_error_;  // why registering the signals failed, if it did
};

}  // namespace kestrino::platform
