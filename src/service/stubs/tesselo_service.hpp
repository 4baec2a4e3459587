#pragma once

#include "service/tesselo/tesselo_status.hpp"
#include "util/cancellation.hpp"
#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include <memory>
#include <mutex>

namespace kestrino::service::config {
class ConfigService;
}
namespace kestrino::service::db {
class Database;
}
namespace kestrino::service::device {
class DeviceRegistry;
}

namespace kestrino::service::tesselo {

// Placeholder of the cloud service: it never connects.
class TesseloService {
public:
    TesseloService(std::shared_ptr<config::ConfigService> config, std::shared_ptr<db::Database> db,
                   std::shared_ptr<device::DeviceRegistry> registry, std::shared_ptr<spdlog::logger> log);

    spdlog::logger& log() const noexcept { return *log_; }

private:
    friend TesseloServiceStatus tesselo_service_status(const TesseloService& service);

    std::shared_ptr<config::ConfigService> config_;
    std::shared_ptr<db::Database> db_;
    std::shared_ptr<device::DeviceRegistry> registry_;
    std::shared_ptr<spdlog::logger> log_;

    mutable std::mutex mutex_;
    TesseloConnection connection_;  // under mutex_
};

// Builds the service; fails only when its HTTP client cannot be built.
util::Result<std::shared_ptr<TesseloService>> tesselo_service_new(std::shared_ptr<config::ConfigService> config,
                                                                  std::shared_ptr<db::Database> db,
                                                                  std::shared_ptr<device::DeviceRegistry> registry,
                                                                  std::shared_ptr<spdlog::logger> log);

// Whether the client holds an unexpired login; never yet.
bool tesselo_api_has_session(const TesseloService& service);

// The work after start-up with a kept login; nothing yet.
boost::asio::awaitable<void> tesselo_startup_task(std::shared_ptr<TesseloService> service);

// The service's task: logs its start line, waits for the cancellation and logs its stop line.
boost::asio::awaitable<void> tesselo_service_run(std::shared_ptr<TesseloService> service,
                                                 util::CancellationToken stop);

// The cloud section of the settings with the connection state.
TesseloServiceStatus tesselo_service_status(const TesseloService& service);

}  // namespace kestrino::service::tesselo
