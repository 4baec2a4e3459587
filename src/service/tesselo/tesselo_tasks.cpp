#include "service/tesselo/tesselo_tasks.hpp"

#include "service/tesselo/api/endpoints.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "service/tesselo/upload/upload_service.hpp"

namespace kestrino::service::tesselo {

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
