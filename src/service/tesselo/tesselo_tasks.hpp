#pragma once

#include "service/service_fwd.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace kestrino::service::tesselo {

// After a start with a kept login: fetches the upload connection and restarts the upload with it.
boost::asio::awaitable<void> tesselo_startup_task(std::shared_ptr<TesseloService> service);

// After switching off while connected: ends the session at the cloud and empties the cookies.
boost::asio::awaitable<void> tesselo_logout_task(std::shared_ptr<TesseloService> service);

}  // namespace kestrino::service::tesselo
