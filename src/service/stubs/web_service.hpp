#pragma once

#include "util/cancellation.hpp"
#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include <memory>

namespace kestrino::app {
struct App;
}

namespace kestrino::service::web {

// Placeholder of the local web server: it binds nothing. Waits for the cancellation and logs its
// stop line.
boost::asio::awaitable<util::Result<void>> web_service_run(std::shared_ptr<app::App> app, util::CancellationToken stop,
                                                           std::shared_ptr<spdlog::logger> log);

}  // namespace kestrino::service::web
