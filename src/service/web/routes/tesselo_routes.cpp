#include "service/web/routes/tesselo_routes.hpp"

#include "service/config/config_service.hpp"
#include "service/tesselo/api/endpoints.hpp"
#include "service/tesselo/api/tesselo_api.hpp"
#include "service/tesselo/dto/tesselo_dto.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "service/tesselo/upload/upload_service.hpp"
#include "service/web/decode/request_types.hpp"
#include "service/web/extract.hpp"

#include <string>

namespace kestrino::service::web::routes {

namespace {

namespace api = tesselo::api;

asio::awaitable<Response> tesselo_start(Call& call) {
    co_await tesselo::tesselo_service_set_enabled(call.state.tesselo, true);
    co_return status_response(http::status::ok);
}

asio::awaitable<Response> tesselo_stop(Call& call) {
    co_await tesselo::tesselo_service_set_enabled(call.state.tesselo, false);
    co_return status_response(http::status::ok);
}

asio::awaitable<Response> tesselo_get_status(Call& call) {
    co_return json_response(
        tesselo::dto::tesselo_service_status_to_json(tesselo::tesselo_service_status(*call.state.tesselo)).dump());
}

asio::awaitable<Response> tesselo_get_details(Call& call) {
    const api::TesseloDetails details{.url = call.state.config->cli_args.tesselo_url};
    co_return json_response(tesselo::dto::tesselo_details_to_json(details).dump());
}

asio::awaitable<Response> tesselo_set_delete_data_after_upload(Call& call, SetDeleteDataAfterUpload body) {
    call.state.config->config_set_delete_data_after_upload(body.value);
    co_return message_response_into_response(api_message_ok("Success"));
}

// The password lives only in this request: it is sent to the cloud and never logged or stored.
asio::awaitable<Response> tesselo_log_in(Call& call, TesseloCredentials credentials) {
    auto& service = *call.state.tesselo;

    const api::TesseloCredentials login{.email = credentials.email, .password = std::move(credentials.password)};
    auto done = co_await api::tesselo_api_login(service, login);
    if (!done) {
        (void)co_await service.upload()->restart(std::string{});
        api::tesselo_api_clear_cookies(service.api());
        call.state.config->config_clear_tesselo_email();
        co_return message_response_into_response(api_error_from(done.error()));
    }
    service.api().mark_cookies_changed();
    call.state.config->config_set_tesselo_login(std::move(credentials.email));
    auto refreshed = co_await api::tesselo_service_refresh_upload_connection(service);
    if (!refreshed) co_return message_response_into_response(api_error_from(refreshed.error()));
    co_return status_response(http::status::ok);
}

}  // namespace

void tesselo_routes(Router& router) {
    const RouteOptions json{.body = BodyKind::json};
    router.group("/api/tesselo")
        .post("/start", tesselo_start)
        .post("/stop", tesselo_stop)
        .get("/status", tesselo_get_status)
        .get("/details", tesselo_get_details)
        .put("/delete-data-after-upload",
             with_json_body(parse_set_delete_data_after_upload, tesselo_set_delete_data_after_upload), json)
        .post("/auth/login", with_json_body(parse_tesselo_credentials, tesselo_log_in), json);
}

}  // namespace kestrino::service::web::routes
