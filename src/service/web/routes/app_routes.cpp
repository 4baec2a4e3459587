/*
 * Answers reads of the app status, changes of theme and language, and the upgrade to the status
 * WebSocket. The handlers get the group's AppServices from mount, call the status or config
 * service and turn the outcome into a response; for the two PUT routes the JSON body arrives
 * already parsed. The declaration at the end joins each handler to its path, its options and its
 * entry in the document. A schema that an operation refers to by name is defined by the components
 * function of the same route.
 */
#include "service/web/routes/app_routes.hpp"

#include "service/config/config_service.hpp"
#include "service/status/status_service.hpp"
#include "service/web/decode/request_types.hpp"
#include "service/web/extract.hpp"
#include "service/web/openapi/app_status_schema.hpp"
#include "service/web/openapi/small_schemas.hpp"

#include <utility>

namespace kestrino::service::web::routes {

namespace {

using openapi::NamedSchemas;
using openapi::Schema;

asio::awaitable<Response> app_get_status(const AppServices& services, Call&) {
    auto snapshot = co_await services.status->status_snapshot();
    // The snapshot is this coroutine's own, so it can be moved into the StatusText, which all GET
    // requests of the mounted group share.
    co_return json_response(services.status_text->text_of(std::move(snapshot)));
}

asio::awaitable<Response> app_set_theme(const AppServices& services, Call&, SetTheme body) {
    services.config->config_set_theme(body.value);
    co_return message_response_into_response(api_message_ok("Success"));
}

asio::awaitable<Response> app_set_language(const AppServices& services, Call&, SetLanguage body) {
    // `set` lives for the whole if statement, so its error can still be read when the answer is
    // built; a language that was accepted falls through to the success message.
    if (auto set = services.config->config_set_language(body.value); !set)
        co_return message_response_into_response(api_error_from(set.error()));
    co_return message_response_into_response(api_message_ok("Success"));
}

asio::awaitable<void> app_status_ws(const AppServices& services, boost::beast::tcp_stream stream, Request request,
                                    util::CancellationToken stop) {
    // Returns the session's awaitable directly, with no coroutine frame of its own in between; the
    // stream, request and token are moved on, since the session takes over the connection.
    return app_status_ws_session(std::move(stream), std::move(request), services.status_ws, std::move(stop));
}

}  // namespace

ApiGroup<AppServices> app_routes() {
    // Used by both PUT routes; it sets only the body kind, so the limit stays at the default of
    // 2'097'152 bytes, which is 2 MiB.
    const RouteOptions json{.body = BodyKind::json};
    return {
        .prefix = "/app",
        .tag = "app",
        .tag_description = "App state.",
        .routes = {
            {.method = http::verb::get,
             .path = "/",
             .handler = app_get_status,
             .operation = {.summary = "Returns the current app status.",
                           .operation_id = "app_get_status",
                           .responses = {{"200", openapi::json_response(openapi::app_status_schema())}}},
             .components = openapi::app_status_schemas},
            {.method = http::verb::put,
             .path = "/theme",
             .handler = with_json_body(parse_set_theme, app_set_theme),
             .options = json,
             .operation = {.summary = "Set app theme.",
                           .operation_id = "app_set_theme",
                           .request_body = openapi::json_body(Schema::ref("SetTheme")),
                           .responses = {{"200", openapi::message_response()}}},
             .components =
                 [](NamedSchemas& schemas) {
                     // The request body above only refers to "SetTheme"; this entry defines it, so
                     // the two strings have to change together.
                     schemas.push_back({"SetTheme", openapi::set_theme_schema()});
                     openapi::set_theme_schemas(schemas);
                     openapi::message_response_component(schemas);
                 }},
            {.method = http::verb::put,
             .path = "/language",
             .handler = with_json_body(parse_set_language, app_set_language),
             .options = json,
             .operation = {.summary = "Set app language.",
                           .operation_id = "app_set_language",
                           .request_body = openapi::json_body(Schema::ref("SetLanguage")),
                           .responses = {{"200", openapi::message_response()}}},
             .components =
                 [](NamedSchemas& schemas) {
                     // The same pairing as for the theme: the name here has to equal the one in
                     // Schema::ref.
                     schemas.push_back({"SetLanguage", openapi::set_language_schema()});
                     openapi::message_response_component(schemas);
                 }},
        },
        .upgrades = {{.path = "/ws", .check = check_status_ws_upgrade, .session = app_status_ws}},
    };
}

}  // namespace kestrino::service::web::routes
