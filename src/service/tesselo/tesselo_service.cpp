/*
 * Runs the cloud connection as one long-lived coroutine beside operations that other code calls on
 * the same object. They meet in the connection state, kept under a mutex: run() reads it each
 * cycle to decide whether to fetch the devices, while switching on or off writes it. Work that
 * nobody awaits goes into one task group, which run() joins before it stops the upload and saves
 * the cookies. That order matters, since a background task may still restart the upload or mark
 * the cookies as changed.
 */
#include "service/tesselo/tesselo_service.hpp"

#include "service/config/config_service.hpp"
#include "service/device/device_registry.hpp"
#include "service/tesselo/api/endpoints.hpp"
#include "service/tesselo/api/tesselo_api_error.hpp"
#include "service/tesselo/tesselo_tasks.hpp"
#include "service/tesselo/upload/upload_service.hpp"
#include "util/blocking.hpp"
#include "util/race.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace kestrino::service::tesselo {

// background_ takes the member log_, since the parameter has been moved from by then; this relies
// on log_ being declared before background_.
TesseloService::TesseloService(std::unique_ptr<api::TesseloApi> api, std::shared_ptr<config::ConfigService> config,
                               std::shared_ptr<device::DeviceRegistry> registry,
                               std::shared_ptr<upload::UploadService> upload, asio::thread_pool& blocking,
                               std::shared_ptr<spdlog::logger> log, ConnectionState initial)
    : api_{std::move(api)},
      config_{std::move(config)},
      registry_{std::move(registry)},
      upload_{std::move(upload)},
      blocking_{blocking},
      log_{std::move(log)},
      background_{log_},
      state_{initial} {
    // Tests the members, not the parameters, which are null after the moves above.
    if (!api_ || !config_ || !registry_ || !upload_)
        throw std::invalid_argument{"the cloud service needs its client, the settings, the registry and the upload"};
}

asio::awaitable<void> TesseloService::run(util::CancellationToken stop) {
    log_->info("Tesselo service started");
    auto executor = co_await asio::this_coro::executor;
    // The task gets its own handle through shared_from_this, so the service must already be owned
    // by a shared_ptr, as tesselo_service_new arranges.
    if (config_->config_tesselo_enabled() && tesselo_api_has_session(*this))
        start_task(executor, tesselo_startup_task(shared_from_this()), "cloud start-up");
    // The wait comes first, so the first device fetch is 3 s after the start, and later ones are 3
    // s plus the request's own time apart.
    while (co_await util::sleep_for(kTesseloCycle, stop)) {
        // A save of changed cookies runs on its own; the loop does not wait for the file.
        if (api_->take_cookies_changed()) {
            auto save = [api = api_.get()] { api::tesselo_api_save_cookies(*api); };
            start_blocking(std::move(save), "cookie save");
        }
        // One copy serves both tests, so kind and error belong together. An Unreachable error does
        // not skip the cycle: the request is tried again.
        const auto current = state();
        if (current.kind == ConnectionState::Kind::Disabled ||
            (current.kind == ConnectionState::Kind::Error && current.error == TesseloApiError::Unauthorized))
            continue;
        // A cycle that has begun runs to its end; its request is bounded by the client's limit.
        auto devices = co_await api::tesselo_service_get_registered_devices(*this);
        // After a failed fetch the registry keeps the keys from the last good one.
        if (devices) registry_->set_registered(std::move(devices->items));
    }
    // The start-up task may still restart the upload: it ends first, then the upload is stopped.
    // Both waits together keep to the one grace.
    const auto give_up_at = std::chrono::steady_clock::now() + util::kShutdownGrace;
    co_await background_.join(util::kShutdownGrace);
    // With a grace of 5 s, for example, a join that took 4 s leaves 1 s for the upload; one that
    // overran gives a negative rest, which is raised to zero.
    const auto left = give_up_at - std::chrono::steady_clock::now();
    co_await upload_->stop(std::max(left, std::chrono::steady_clock::duration::zero()));
    // The last save is awaited: a save left queued when the runtime stops would never run.
    if (api_->take_cookies_changed()) {
        // Capturing this is enough here because run() awaits the job. The flag is tested after the
        // join, so a change marked by a logout task that ended in time is saved too.
        auto save = [this] { api::tesselo_api_save_cookies(*api_); };
        co_await util::spawn_blocking(blocking_, std::move(save), "cookie save");
    }
    log_->info("Tesselo service stopped");
}

void TesseloService::start_task(asio::any_io_executor executor, asio::awaitable<void> task, std::string_view name) {
    background_.spawn(std::move(executor), std::move(task), name);
}

asio::awaitable<void> TesseloService::background_ended() const { return background_.join(); }

// Returns a copy. A read followed by set_state is two separate lockings, so another thread may
// change the state in between.
ConnectionState TesseloService::state() const {
    std::lock_guard lock{state_mutex_};
    return state_;
}

void TesseloService::set_state(ConnectionState state) {
    std::lock_guard lock{state_mutex_};
    state_ = state;
}

util::Result<std::shared_ptr<TesseloService>> tesselo_service_new(std::shared_ptr<config::ConfigService> config,
                                                                  std::shared_ptr<db::Database> db,
                                                                  std::shared_ptr<device::DeviceRegistry> registry,
                                                                  asio::thread_pool& blocking,
                                                                  std::shared_ptr<spdlog::logger> log) {
    auto api = api::tesselo_api_new(config, log);
    if (!api) return api.error();
    // Read before config is moved into the service below.
    const bool enabled = config->config_tesselo_enabled();
    auto upload = upload::upload_service_new(config, std::move(db), registry, log);
    // An enabled service starts as not logged in, so run() fetches no devices until the state is
    // set to something else.
    const auto initial =
        enabled ? ConnectionState::failed(TesseloApiError::Unauthorized) : ConnectionState::disabled();
    return std::make_shared<TesseloService>(std::move(*api), std::move(config), std::move(registry), std::move(upload),
                                            blocking, std::move(log), initial);
}

bool tesselo_api_has_session(const TesseloService& service) { return api::tesselo_api_has_session(service.api()); }

// The handle is taken by value, which keeps the service alive while this coroutine is suspended.
asio::awaitable<void> tesselo_service_set_enabled(std::shared_ptr<TesseloService> service, bool enabled) {
    if (enabled) {
        service->set_state(ConnectionState::failed(TesseloApiError::Unauthorized));
        service->config().config_enable_tesselo();
        co_return;
    }
    service->config().config_disable_tesselo();
    // The empty string stops the publisher and starts none; it cannot fail.
    std::string no_connection;
    // A failure is only logged, and the rest of the switching off still takes place.
    if (auto stopped = co_await service->upload()->restart(std::move(no_connection)); !stopped)
        service->log().error("Failed to stop upload service: {}", stopped.error().chain());
    // Must be tested before the state becomes Disabled below, or the logout would never start.
    if (service->state().kind == ConnectionState::Kind::Connected) {
        // The request does not wait for the logout, which reports its own failure.
        service->start_task(co_await asio::this_coro::executor, tesselo_logout_task(service), "logout");
    }
    service->registry().clear_registrations();
    service->set_state(ConnectionState::disabled());
}

// Joins two sources read one after the other: the connection comes from the state, the other
// fields from the settings. Enabled without a login, for example, gives is_enabled true,
// Disconnected and the display text of Unauthorized.
TesseloServiceStatus tesselo_service_status(const TesseloService& service) {
    auto settings = service.config().config_tesselo_settings();
    const auto state = service.state();
    TesseloConnection connection;
    switch (state.kind) {
    case ConnectionState::Kind::Disabled:
        connection = {TesseloConnectionStatus::Disconnected, "Disabled"};
        break;
    case ConnectionState::Kind::Error:
        connection = {TesseloConnectionStatus::Disconnected, std::string{api::tesselo_api_error_display(state.error)}};
        break;
    case ConnectionState::Kind::Connected: connection = {TesseloConnectionStatus::Connected, ""}; break;
    }
    return TesseloServiceStatus{
        .is_enabled = settings.is_enabled,
        .connection = std::move(connection),
        .email = std::move(settings.email),
        .delete_data_after_upload = settings.delete_data_after_upload,
    };
}

// Not the opposite of tesselo_service_is_connected: in the Error state both return false.
bool tesselo_service_is_disabled(const TesseloService& service) {
    return service.state().kind == ConnectionState::Kind::Disabled;
}

bool tesselo_service_is_connected(const TesseloService& service) {
    return service.state().kind == ConnectionState::Kind::Connected;
}

}  // namespace kestrino::service::tesselo
