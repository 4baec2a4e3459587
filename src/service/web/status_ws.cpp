#include "service/web/status_ws.hpp"

#include "service/status/app_status.hpp"
#include "service/status/status_service.hpp"
#include "service/web/status_changes.hpp"
#include "util/blocking.hpp"
#include "util/race.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <cctype>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace kestrino::service::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

using WsStream = websocket::stream<beast::tcp_stream>;

bool contains_token(std::string_view header, std::string_view token) {
    std::size_t start = 0;
    while (start <= header.size()) {
        auto end = header.find(',', start);
        if (end == std::string_view::npos) end = header.size();
        auto part = header.substr(start, end - start);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        if (beast::iequals(part, token)) return true;
        start = end + 1;
    }
    return false;
}

Response refuse(http::status status, std::string text) { return text_response(status, std::move(text)); }

// Serialises a status into `out` (its old content replaced), or logs why it could not.
bool write_status_json(const status::AppStatus& status, spdlog::logger& log, std::string& out) {
    try {
        out.clear();
        status::app_status_to_json(status, out);
        return true;
    } catch (const std::exception& e) {
        log.error("Failed to serialize app status: {}", e.what());
        return false;
    }
}

std::optional<std::string> status_json(const status::AppStatus& status, spdlog::logger& log) {
    std::string out;
    out.reserve(128);
    if (!write_status_json(status, log, out)) return std::nullopt;
    return out;
}

// Sends one text message within the limit. False when the client did not take it in time: the
// write is then abandoned and the stream cannot be used any more.
asio::awaitable<std::pair<bool, beast::error_code>> send_within(WsStream& ws, const std::string& text,
                                                                std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer{ex, limit};
    ws.text(true);
    auto [order, write_ec, written, timer_ec] =
        co_await asio::experimental::make_parallel_group(ws.async_write(asio::buffer(text), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    (void)written;
    (void)timer_ec;
    if (order[0] == 1) co_return std::pair{false, beast::error_code{asio::error::timed_out}};
    co_return std::pair{true, write_ec};
}

// At shut-down a session has a limit to say goodbye; then its connection is dropped, whatever the
// client does: one that never answers the close frame, or stops reading, holds nothing up.
class DropAfterStop {
public:
    DropAfterStop(asio::any_io_executor ex, beast::tcp_stream& stream, const util::CancellationToken& stop,
                  std::chrono::milliseconds limit)
        : state_{std::make_shared<State>(std::move(ex), stream)},
          on_stop_{stop.stop_token(), [state = state_, limit] {
                       asio::post(state->timer.get_executor(), [state, limit] { state->arm(state, limit); });
                   }} {}
    DropAfterStop(const DropAfterStop&) = delete;
    DropAfterStop& operator=(const DropAfterStop&) = delete;
    ~DropAfterStop() {
        state_->stream = nullptr;
        state_->timer.cancel();
    }

private:
    // Touched only on the session's strand.
    struct State {
        State(asio::any_io_executor ex, beast::tcp_stream& s) : timer{std::move(ex)}, stream{&s} {}
        void arm(const std::shared_ptr<State>& self, std::chrono::milliseconds limit) {
            if (stream == nullptr) return;
            timer.expires_after(limit);
            timer.async_wait([self](boost::system::error_code ec) {
                if (ec || self->stream == nullptr) return;
                beast::error_code ignored;
                self->stream->socket().close(ignored);
            });
        }
        asio::steady_timer timer;
        beast::tcp_stream* stream;
    };
    std::shared_ptr<State> state_;
    std::stop_callback<std::function<void()>> on_stop_;
};

struct SessionState {
    status::StatusSnapshot last;
    bool closed = false;   // a close frame went out and the closing handshake ended
    bool dropped = false;  // the client stopped taking messages
};

asio::awaitable<void> forward_loop(WsStream& ws, util::BroadcastReceiver<status::StatusSnapshot>& receiver,
                                   SessionState& session, util::CancellationToken stop, StatusWsTimings timings,
                                   spdlog::logger& log) {
    // One text for every message of the session: a large fleet's change message is most of a
    // megabyte each second, which a fresh string grew to and gave back to the system each time.
    std::string text;
    for (;;) {
        auto received = co_await util::until_cancelled(stop, receiver.recv());
        if (!received) {
            auto [ec] = co_await ws.async_close(websocket::close_code::going_away, asio::as_tuple(asio::deferred));
            if (ec) log.warn("WS failed to close gracefully {}", ec.message());
            session.closed = true;
            co_return;
        }
        if (std::holds_alternative<util::Closed>(*received)) co_return;
        if (std::holds_alternative<util::Lagged>(*received)) continue;
        auto next = std::get<status::StatusSnapshot>(std::move(*received));
        auto changes = app_status_changes(session.last, next);
        session.last = std::move(next);
        if (!write_status_json(changes, log, text)) continue;
        auto [in_time, ec] = co_await send_within(ws, text, timings.send_limit);
        if (!in_time) {
            log.warn("Dropped a WS client that stopped taking status messages");
            session.dropped = true;
            co_return;
        }
        if (ec) log.error("Failed to send app status change: {}", ec.message());
    }
}

asio::awaitable<void> drain_loop(WsStream& ws) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::deferred));
        (void)n;
        buffer.clear();
        if (ec) co_return;  // the stream ended, or reading failed: either way the session ends
    }
}

}  // namespace

std::optional<Response> status_ws_refusal(const Request& request) {
    if (request.method() != http::verb::get) return refuse(http::status::method_not_allowed, "Request method must be `GET`");
    if (!contains_token(request[http::field::connection], "upgrade"))
        return refuse(http::status::bad_request, "Connection header did not include 'upgrade'");
    if (!beast::iequals(request[http::field::upgrade], "websocket"))
        return refuse(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
    if (request.find(http::field::sec_websocket_key) == request.end())
        return refuse(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
    if (request[http::field::sec_websocket_version] != "13")
        return refuse(http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
    return std::nullopt;
}

asio::awaitable<void> app_status_ws_session(beast::tcp_stream stream, Request request, ApiState state,
                                            util::CancellationToken stop, StatusWsTimings timings) {
    auto& log = *state.log;
    WsStream ws{std::move(stream)};
    beast::get_lowest_layer(ws).expires_never();  // the WebSocket layer keeps its own timeouts
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = std::chrono::seconds{5};
    timeouts.idle_timeout = std::chrono::seconds{30};
    timeouts.keep_alive_pings = true;  // a client that answers no ping within the idle time is dropped
    ws.set_option(timeouts);
    // A frame over the limit is refused at its header (close code 1009), before its payload is read.
    ws.read_message_max(kStatusWsFrameLimit);
    // A status message goes out as one frame: cut into frames of 4 KiB (the default), the list of a
    // large fleet took hundreds of writes a second.
    ws.auto_fragment(false);
    DropAfterStop drop_after_stop{co_await asio::this_coro::executor, beast::get_lowest_layer(ws), stop,
                                  timings.close_limit};

    if (auto [ec] = co_await ws.async_accept(request, asio::as_tuple(asio::deferred)); ec) {
        log.error("Failed to establish WS connection: {}", ec.message());
        co_return;
    }
    log.info("Started WS handler");

    SessionState session;
    session.last = co_await state.status->status_snapshot();
    const auto initial = status_json(status::app_status_from_snapshot(session.last), log);
    if (initial && co_await util::sleep_for(timings.initial_delay, stop)) {
        auto [in_time, ec] = co_await send_within(ws, *initial, timings.send_limit);
        if (!in_time) {
            session.dropped = true;
        } else if (ec) {
            log.error("Failed to send initial app status: {}", ec.message());
        } else {
            log.info("Sent initial app status");
        }
    }

    if (!session.dropped && !stop.is_cancelled()) {
        auto receiver = state.status->subscribe();
        auto ex = co_await asio::this_coro::executor;
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, forward_loop(ws, receiver, session, stop, timings, log), asio::deferred),
            asio::co_spawn(ex, drain_loop(ws), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    }

    if (session.dropped) {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    } else if (!session.closed) {
        auto [ec] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::deferred));
        if (ec) log.warn("WS failed to close gracefully {}", ec.message());
    }
    log.info("WS closed");
}

}  // namespace kestrino::service::web
