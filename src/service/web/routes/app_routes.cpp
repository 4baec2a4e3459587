#include "service/web/routes/app_routes.hpp"

#include "service/config/config_service.hpp"
#include "service/status/status_service.hpp"
#include "service/web/decode/request_types.hpp"
#include "service/web/extract.hpp"
#include "util/blocking.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace kestrino::service::web::routes {

namespace {

// The text of the last status a GET gathered, kept with that status: a request that comes while
// nothing has changed (a page polling, several tabs) gets the text without writing it anew, which
// was most of a request's work. The text is a function of the status alone, so an equal status has
// an equal text.
class StatusText {
public:
    std::string text_of(status::StatusSnapshot snapshot) {
        std::shared_ptr<const Entry> last;
        {
            std::lock_guard lock{mutex_};
            last = last_;
        }
        if (last && last->snapshot == snapshot) return last->text;
        auto entry = std::make_shared<Entry>();
        entry->text.reserve(1024);
        status::full_status_to_json(snapshot, entry->text);
        entry->snapshot = std::move(snapshot);
        std::string text = entry->text;
        std::lock_guard lock{mutex_};
        last_ = std::move(entry);
        return text;
    }

private:
    struct Entry {
        status::StatusSnapshot snapshot;
        std::string text;
    };
    std::mutex mutex_;
    std::shared_ptr<const Entry> last_;  // compared outside the lock: an entry never changes
};

asio::awaitable<Response> app_get_status(Call& call, StatusText& texts) {
    auto snapshot = co_await call.state.status->status_snapshot();
    co_return json_response(texts.text_of(std::move(snapshot)));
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
    auto texts = std::make_shared<StatusText>();
    router.group("/api/app")
        .get("/", [texts](Call& call) { return app_get_status(call, *texts); })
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
