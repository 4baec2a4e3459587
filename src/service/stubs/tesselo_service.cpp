/*
 * Builds the cloud service from its shared parts and reports its state, which joins the current
 * settings with the connection kept under the mutex. The session query and the start-up task have
 * fixed, empty outcomes, and the service's task logs around a wait for cancellation.
 */
#include "service/stubs/tesselo_service.hpp"

#include "service/config/config_service.hpp"

#include <utility>

namespace kestrino::service::tesselo {

TesseloService::TesseloService(std::shared_ptr<config::ConfigService> config, std::shared_ptr<db::Database> db,
                               std::shared_ptr<device::DeviceRegistry> registry, std::shared_ptr<spdlog::logger> log)
    : config_{std::move(config)}, db_{std::move(db)}, registry_{std::move(registry)}, log_{std::move(log)} {}

util::Result<std::shared_ptr<TesseloService>> tesselo_service_new(std::shared_ptr<config::ConfigService> config,
                                                                  std::shared_ptr<db::Database> db,
                                                                  std::shared_ptr<device::DeviceRegistry> registry,
                                                                  std::shared_ptr<spdlog::logger> log) {
    return std::make_shared<TesseloService>(std::move(config), std::move(db), std::move(registry), std::move(log));
}

bool tesselo_api_has_session(const TesseloService& /*service*/) { return false; }

// The co_return makes this a coroutine; without it the body would have to return an awaitable
// itself.
boost::asio::awaitable<void> tesselo_startup_task(std::shared_ptr<TesseloService> /*service*/) { co_return; }

boost::asio::awaitable<void> tesselo_service_run(std::shared_ptr<TesseloService> service,
                                                 util::CancellationToken stop) {
    service->log().info("Tesselo service started");
    co_await stop.wait();
    service->log().info("Tesselo service stopped");
}

TesseloServiceStatus tesselo_service_status(const TesseloService& service) {
    // The settings are read before the lock is taken, so the call into the configuration is not
    // made while holding `mutex_`. They are a local object, which is why the email can be moved
    // out below.
    auto settings = service.config_->config_tesselo_settings();
    std::lock_guard lock{service.mutex_};
    return TesseloServiceStatus{
        .is_enabled = settings.is_enabled,
        .connection = service.connection_,
        .email = std::move(settings.email),
        .delete_data_after_upload = settings.delete_data_after_upload,
    };
}

}  // namespace kestrino::service::tesselo
