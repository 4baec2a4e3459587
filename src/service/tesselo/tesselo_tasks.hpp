#pragma once

#include "service/service_fwd.hpp"
#include "util/cancellation.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace kestrino::service::tesselo {

inline constexpr std::chrono::seconds kTesseloCycle{3};

// The cloud service's task: every 3 s it saves the cookies when they changed and, unless the
// service is disabled or not logged in, replaces the registry's registered keys with the
// account's devices. At the cancellation it stops the upload and saves the cookies a last time.
boost::asio::awaitable<void> tesselo_service_run(std::shared_ptr<TesseloService> service,
                                                 util::CancellationToken stop);

// After a start with a kept login: fetches the upload connection and restarts the upload with it.
boost::asio::awaitable<void> tesselo_startup_task(std::shared_ptr<TesseloService> service);

// After switching off while connected: ends the session at the cloud and empties the cookies.
boost::asio::awaitable<void> tesselo_logout_task(std::shared_ptr<TesseloService> service);

}  // namespace kestrino::service::tesselo
