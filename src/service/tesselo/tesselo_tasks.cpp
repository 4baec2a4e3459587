#include "service/tesselo/tesselo_tasks.hpp"

#include "service/device/device_registry.hpp"
#include "service/tesselo/api/endpoints.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "service/tesselo/upload/upload_service.hpp"
#include "util/blocking.hpp"
#include "util/race.hpp"
#include "util/task.hpp"

#include <boost/asio/this_coro.hpp>

namespace kestrino::service::tesselo {

namespace {

// Starts a save on the blocking pool without waiting for it, when the cookies changed.
void save_cookies_if_changed(const std::shared_ptr<TesseloService>& service, asio::any_io_executor executor) {
    if (!service->api().take_cookies_changed()) return;
    util::spawn(executor, util::spawn_blocking(service->blocking(),
                                               [service] { api::tesselo_api_save_cookies(service->api()); }));
}

}  // namespace

asio::awaitable<void> tesselo_service_run(std::shared_ptr<TesseloService> service, util::CancellationToken stop) {
    service->log().info("Tesselo service started");
    auto executor = co_await asio::this_coro::executor;
    while (co_await util::sleep_for(kTesseloCycle, stop)) {
        save_cookies_if_changed(service, executor);
        const auto state = service->state();
        if (state.kind == ConnectionState::Kind::Disabled ||
            (state.kind == ConnectionState::Kind::Error && state.error == TesseloApiError::Unauthorized))
            continue;
        // A cycle that has begun runs to its end; its request is bounded by the client's limit.
        auto devices = co_await api::tesselo_service_get_registered_devices(*service);
        if (devices) service->registry().set_registered(std::move(devices->items));
    }
    co_await service->upload()->stop();
    // The last save is awaited: a save left queued when the runtime stops would never run.
    if (service->api().take_cookies_changed()) {
        auto save = [service] { api::tesselo_api_save_cookies(service->api()); };
        co_await util::spawn_blocking(service->blocking(), std::move(save));
    }
    service->log().info("Tesselo service stopped");
}

asio::awaitable<void> tesselo_startup_task(std::shared_ptr<TesseloService> service) {
    auto details = co_await api::tesselo_api_get_upload_details(*service);
    if (!details) co_return;
    // A connection string the upload cannot use leaves it as it was; the string is never logged.
    (void)co_await service->upload()->restart(std::move(details->kestrino_connection_string));
}

asio::awaitable<void> tesselo_logout_task(std::shared_ptr<TesseloService> service) {
    auto done = co_await api::tesselo_api_logout(*service);
    if (done)
        service->api().mark_cookies_changed();
    else
        service->log().error("Failed to log out: {}", done.error().message());
    api::tesselo_api_clear_cookies(service->api());
}

}  // namespace kestrino::service::tesselo
