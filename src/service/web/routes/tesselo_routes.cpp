/*
 * Controls the Tesselo cloud service over HTTP: switching it on and off, reporting its status and
 * address, setting what happens to data after an upload, and logging in. The handlers keep no
 * state of their own; they act on the shared service and configuration. Login is the one with
 * several steps: it asks the cloud first, then either clears the stored account state or records
 * the login and refreshes the upload connection. `tesselo_routes` binds the handlers to their
 * paths and describes them.
 */
#include "service/web/routes/tesselo_routes.hpp"

#include "service/config/config_service.hpp"
#include "service/tesselo/api/endpoints.hpp"
#include "service/tesselo/api/tesselo_api.hpp"
#include "service/tesselo/dto/tesselo_dto.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "service/tesselo/upload/upload_service.hpp"
#include "service/web/decode/request_types.hpp"
#include "service/web/extract.hpp"
#include "service/web/openapi/record_schemas.hpp"
#include "service/web/openapi/small_schemas.hpp"

#include <string>

namespace kestrino::service::web::routes {

namespace {

namespace api = tesselo::api;
namespace records = openapi::records;
using openapi::NamedSchemas;
using openapi::Schema;

// Differs from `tesselo_stop` only in the flag. The call gets the `shared_ptr` itself, not a
// reference to the service, and the answer is sent once the switch has been awaited.
asio::awaitable<Response> tesselo_start(const TesseloServices& services, Call&) {
    co_await tesselo::tesselo_service_set_enabled(services.tesselo, true);
    co_return status_response(http::status::ok);
}

asio::awaitable<Response> tesselo_stop(const TesseloServices& services, Call&) {
    co_await tesselo::tesselo_service_set_enabled(services.tesselo, false);
    co_return status_response(http::status::ok);
}

asio::awaitable<Response> tesselo_get_status(const TesseloServices& services, Call&) {
    // Reads the status and writes it as JSON without awaiting anything in between, so the answer
    // shows the service as it was at this call.
    co_return json_response(
        tesselo::dto::tesselo_service_status_to_json(tesselo::tesselo_service_status(*services.tesselo)).dump());
}

asio::awaitable<Response> tesselo_get_details(const TesseloServices& services, Call&) {
    // The address comes from the command line arguments kept by the configuration, not from the
    // running service.
    const api::TesseloDetails details{.url = services.config->cli_args.tesselo_url};
    co_return json_response(tesselo::dto::tesselo_details_to_json(details).dump());
}

asio::awaitable<Response> tesselo_set_delete_data_after_upload(const TesseloServices& services, Call&,
                                                               SetDeleteDataAfterUpload body) {
    // Stores the flag as it came in the body: `true` deletes data after upload, `false` keeps it.
    services.config->config_set_delete_data_after_upload(body.value);
    co_return message_response_into_response(api_message_ok("Success"));
}

// The password lives only in this request: it is sent to the cloud and never logged or stored.
asio::awaitable<Response> tesselo_log_in(const TesseloServices& services, Call&, TesseloCredentials credentials) {
    auto& service = *services.tesselo;

    // The email is copied because it is stored after a successful login; the password is moved, so
    // `credentials.password` must not be read after this line.
    const api::TesseloCredentials login{.email = credentials.email, .password = std::move(credentials.password)};
    auto done = co_await api::tesselo_api_login(service, login);
    // A failed login also ends whatever login was there before: the upload is restarted with an
    // empty string, then the cookies and the stored email are cleared. The result of the restart
    // is dropped so that the clearing goes on regardless, and the client gets the error of the
    // login itself.
    if (!done) {
        (void)co_await service.upload()->restart(std::string{});
        api::tesselo_api_clear_cookies(service.api());
        services.config->config_clear_tesselo_email();
        co_return message_response_into_response(api_error_from(done.error()));
    }
    // Reached only after the cloud accepted the login. The cookies are marked and the email is
    // stored before the upload connection is refreshed.
    service.api().mark_cookies_changed();
    // Last use of `credentials`: the email is moved out here.
    services.config->config_set_tesselo_login(std::move(credentials.email));
    auto refreshed = co_await api::tesselo_service_refresh_upload_connection(service);
    // The login is already recorded at this point. A failed refresh is answered as an error, but
    // the email stored above stays.
    if (!refreshed) co_return message_response_into_response(api_error_from(refreshed.error()));
    co_return status_response(http::status::ok);
}

}  // namespace

ApiGroup<TesseloServices> tesselo_routes() {
    // Shared by the two routes that read a JSON body, the upload option and the login; the others
    // keep the default options.
    const RouteOptions json{.body = BodyKind::json};
    return {
        .prefix = "/tesselo",
        .tag = "tesselo",
        .tag_description = "Tesselo integration.",
        .routes = {
            {.method = http::verb::post,
             .path = "/start",
             .handler = tesselo_start,
             .operation = {.summary = "Starts the Tesselo service.", .operation_id = "tesselo_start",
                           .responses = {{"200", openapi::empty_response()}}}},
            {.method = http::verb::post,
             .path = "/stop",
             .handler = tesselo_stop,
             .operation = {.summary = "Stops the Tesselo service.", .operation_id = "tesselo_stop",
                           .responses = {{"200", openapi::empty_response()}}}},
            {.method = http::verb::get,
             .path = "/status",
             .handler = tesselo_get_status,
             .operation = {.summary = "Returns the current Tesselo service status.",
                           .operation_id = "tesselo_get_status",
                           .responses = {{"200", openapi::json_response(records::tesselo_service_status_schema())}}},
             .components = records::tesselo_connection_schema},
            {.method = http::verb::get,
             .path = "/details",
             .handler = tesselo_get_details,
             .operation = {.summary = "Returns Tesselo service details.",
                           .operation_id = "tesselo_get_details",
                           .responses = {{"200", openapi::json_response(records::tesselo_details_schema())}}}},
            {.method = http::verb::put,
             .path = "/delete-data-after-upload",
             .handler = with_json_body(parse_set_delete_data_after_upload, tesselo_set_delete_data_after_upload),
             .options = json,
             .operation = {.summary = "Sets the option to keep or delete data after images are uploaded.",
                           .operation_id = "tesselo_set_delete_data_after_upload",
                           .request_body = openapi::json_body(Schema::ref("SetDeleteDataAfterUpload")),
                           .responses = {{"200", openapi::message_response()}}},
             .components =
                 [](NamedSchemas& schemas) {
                     // The name must equal the one given to `Schema::ref` in this route's request
                     // body, or the reference points at nothing.
                     schemas.push_back({"SetDeleteDataAfterUpload", openapi::set_delete_data_after_upload_schema()});
                     // Needed besides the body's schema because this route answers with a message,
                     // where the login's answer is described as empty.
                     openapi::message_response_component(schemas);
                 }},
            {.method = http::verb::post,
             .path = "/auth/login",
             .handler = with_json_body(parse_tesselo_credentials, tesselo_log_in),
             .options = json,
             .operation = {.summary = "Log in to Tesselo.",
                           .operation_id = "tesselo_log_in",
                           .request_body = openapi::json_body(Schema::ref("TesseloCredentials")),
                           .responses = {{"200", openapi::empty_response()}}},
             .components =
                 [](NamedSchemas& schemas) {
                     // Registered under the name that the login's request body refers to.
                     schemas.push_back({"TesseloCredentials", records::tesselo_credentials_schema()});
                 }},
        },
    };
}

}  // namespace kestrino::service::web::routes
