#include "service/web/routes/app_routes.hpp"

#include "service/config/config_service.hpp"
#include "service/status/status_service.hpp"
#include "service/web/decode/request_types.hpp"
#include "service/web/extract.hpp"
#include "util/blocking.hpp"

namespace kestrino::service::web::routes {

namespace {

asio::awaitable<Response> app_get_status(Call& call) {
    const auto snapshot = co_await call.state.status->status_snapshot();
    std::string body;
    body.reserve(128);
    status::full_status_to_json(snapshot, body);
    co_return json_response(std::move(body));
}

asio::awaitable<Response> app_set_theme(Call& call, SetTheme body) {
    call.state.config->config_set_theme(body.value);
    co_return message_response_into_response(api_message_ok("Success"));
}

asio::awaitable<Response> app_set_language(Call& call, SetLanguage body) {
    if (auto set = call.state.config->config_set_language(body.value); !set)
        co_return message_response_into_response(api_error_from(set.error()));
    co_return message_response_into_response(api_message_ok("Success"));
}

}  // namespace

void app_routes(Router& router, StatusWsTimings ws_timings, std::shared_ptr<StatusSessions> ws_sessions) {
    const RouteOptions json{.body = BodyKind::json};
    router.group("/api/app")
        .get("/", app_get_status)
        .upgrade("/ws", status_ws_refusal,
                 [ws_timings, ws_sessions](boost::beast::tcp_stream stream, Request request, const ApiState& state,
                                           util::CancellationToken stop) {
                     return app_status_ws_session(std::move(stream), std::move(request), state, std::move(stop),
                                                  ws_timings, ws_sessions);
                 })
        .put("/theme", with_json_body(parse_set_theme, app_set_theme), json)
        .put("/language", with_json_body(parse_set_language, app_set_language), json);
}

}  // namespace kestrino::service::web::routes
