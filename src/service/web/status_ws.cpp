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
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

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

// A status message written as it goes out goes in frames of about this size: held whole until the
// client had read it, a large fleet's message for each of a crowd of new clients added up to the
// fleet once per client.
constexpr std::size_t kPieceSize = 64 * 1024;

// The writer of a status message; the failure to write its text is logged as well as returned.
template <class Make>
util::Result<status::StatusTextWriter> status_writer(Make make, spdlog::logger& log) {
    try {
        return make();
    } catch (const std::exception& e) {
        log.error("Failed to serialize app status: {}", e.what());
        return util::Error{e.what()}.context("Failed to serialize app status");
    }
}

asio::awaitable<beast::error_code> write_message(WsStream& ws, const std::string& text) {
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::deferred));
    (void)n;
    co_return ec;
}

asio::awaitable<beast::error_code> write_message(WsStream& ws, status::StatusTextWriter& writer) {
    std::string piece;
    do {
        piece.clear();
        writer.next(piece, kPieceSize);
        auto [ec, n] = co_await ws.async_write_some(writer.done(), asio::buffer(piece), asio::as_tuple(asio::deferred));
        (void)n;
        if (ec) co_return ec;
    } while (!writer.done());
    co_return beast::error_code{};
}

// Sends one text message within the limit. False when the client did not take it in time: the
// write is then abandoned and the stream cannot be used any more.
template <class Message>
asio::awaitable<std::pair<bool, beast::error_code>> send_within(WsStream& ws, Message& message,
                                                                std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer{ex, limit};
    ws.text(true);
    auto [order, failure, write_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, write_message(ws, message), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    (void)timer_ec;
    if (order[0] == 1) co_return std::pair{false, beast::error_code{asio::error::timed_out}};
    if (failure) std::rethrow_exception(failure);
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
    // The limit passed and the connection was dropped.
    bool dropped() const { return state_->dropped; }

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
                self->dropped = true;
            });
        }
        asio::steady_timer timer;
        beast::tcp_stream* stream;
        bool dropped = false;
    };
    std::shared_ptr<State> state_;
    std::stop_callback<std::function<void()>> on_stop_;
};

// Touched only on the session's strand, by the session and its two loops.
struct SessionState {
    status::SharedSnapshot last;
    bool last_published = false;  // `last` came from the status broadcast, not from the session's start
    bool dropped = false;         // the client stopped taking messages: no close frame is sent
    bool closing = false;         // the session sent a close frame, or tried to
    bool closed = false;          // the closing handshake ended, whichever side began it
    beast::error_code close_error;  // what kept it from ending, when it did not
};

void record_close_error(SessionState& session, beast::error_code ec) {
    if (!session.close_error) session.close_error = ec;
}

// Sends the close frame. While the drain loop reads, the client's answer reaches that read (which
// then ends with `closed`), and this close itself ends cancelled: the handshake's outcome is what
// either of them saw.
asio::awaitable<void> close_session(WsStream& ws, websocket::close_code code, SessionState& session) {
    session.closing = true;
    auto [ec] = co_await ws.async_close(code, asio::as_tuple(asio::deferred));
    if (ec) {
        record_close_error(session, ec);
    } else {
        session.closed = true;
    }
}

asio::awaitable<void> forward_loop(WsStream& ws, util::BroadcastReceiver<status::SharedSnapshot>& receiver,
                                   SessionState& session, StatusSessions& sessions, util::CancellationToken stop,
                                   StatusWsTimings timings, spdlog::logger& log) {
    for (;;) {
        auto received = co_await util::until_cancelled(stop, receiver.recv());
        if (!received) {
            co_await close_session(ws, websocket::close_code::going_away, session);
            co_return;
        }
        if (std::holds_alternative<util::Closed>(*received)) {
            co_await close_session(ws, websocket::close_code::normal, session);
            co_return;
        }
        if (std::holds_alternative<util::Lagged>(*received)) continue;
        // The previous snapshot stays until the message is sent: a message of its own is written
        // from both as it goes out.
        const auto previous = std::exchange(session.last, std::get<status::SharedSnapshot>(std::move(*received)));
        const auto& next = session.last;
        std::pair<bool, beast::error_code> sent;
        if (std::exchange(session.last_published, true)) {
            const auto text = sessions.shared_change(previous, next, log);
            if (!text) continue;
            sent = co_await send_within(ws, *text, timings.send_limit);
        } else {
            // From the session's own first snapshot: nobody else needs this message.
            auto writer = status_writer([&] { return app_status_changes_writer(*previous, *next); }, log);
            if (!writer) continue;
            sent = co_await send_within(ws, *writer, timings.send_limit);
        }
        const auto [in_time, ec] = sent;
        if (!in_time) {
            log.warn("Dropped a WS client that stopped taking status messages");
            session.dropped = true;
            co_return;
        }
        if (ec) log.error("Failed to send app status change: {}", ec.message());
    }
}

asio::awaitable<void> drain_loop(WsStream& ws, SessionState& session) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::deferred));
        (void)n;
        buffer.clear();
        // The closing handshake ended, begun by the client (the WebSocket layer answered it) or by
        // the session.
        if (ec == websocket::error::closed) {
            session.closed = true;
            co_return;
        }
        if (ec) {  // the stream ended without a handshake, or reading failed: either way the session ends
            record_close_error(session, ec);
            co_return;
        }
    }
}

// One session from the upgrade to its end; its snapshots and messages are released when it returns.
asio::awaitable<void> serve_status(beast::tcp_stream stream, Request request, const StatusWsServices& services,
                                   util::CancellationToken stop) {
    auto& log = *services.log;
    auto& sessions = *services.sessions;
    const auto& timings = services.timings;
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
    session.last = std::make_shared<const status::StatusSnapshot>(co_await services.status->status_snapshot());
    // Written after the wait, as it goes out.
    if (co_await util::sleep_for(timings.initial_delay, stop)) {
        if (auto initial = status_writer([&] { return status::full_status_writer(*session.last); }, log)) {
            auto [in_time, ec] = co_await send_within(ws, *initial, timings.send_limit);
            if (!in_time) {
                session.dropped = true;
            } else if (ec) {
                log.error("Failed to send initial app status: {}", ec.message());
            } else {
                log.info("Sent initial app status");
            }
        }
    }

    if (!session.dropped && !stop.is_cancelled()) {
        auto receiver = services.status->subscribe();
        auto ex = co_await asio::this_coro::executor;
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, forward_loop(ws, receiver, session, sessions, stop, timings, log), asio::deferred),
            asio::co_spawn(ex, drain_loop(ws, session), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    }

    if (session.dropped) {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    } else if (!session.closing && !session.closed) {
        // The client went away without a close frame, or the stop came before the loops ran.
        const auto code = stop.is_cancelled() ? websocket::close_code::going_away : websocket::close_code::normal;
        co_await close_session(ws, code, session);
    }
    // A close that the client took part in is no failure; one it never answered is.
    if (session.closing && !session.closed) {
        if (drop_after_stop.dropped()) session.close_error = asio::error::timed_out;
        log.warn("WS failed to close gracefully {}", session.close_error.message());
    }
    log.info("WS closed");
}

}  // namespace

util::Result<void> check_status_ws_upgrade(const Request& request) {
    if (request.method() != http::verb::get)
        return refused(http::status::method_not_allowed, "Request method must be `GET`");
    if (!contains_token(request[http::field::connection], "upgrade"))
        return refused(http::status::bad_request, "Connection header did not include 'upgrade'");
    if (!beast::iequals(request[http::field::upgrade], "websocket"))
        return refused(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
    if (request.find(http::field::sec_websocket_key) == request.end())
        return refused(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
    if (request[http::field::sec_websocket_version] != "13")
        return refused(http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
    return {};
}

StatusSessions::StatusSessions(std::function<void()> release_memory) : release_memory_{std::move(release_memory)} {}

// A change message that sessions share. It names its snapshots without holding them: once either is
// gone, nobody can ask for it again.
struct StatusSessions::Shared {
    std::weak_ptr<const status::StatusSnapshot> previous;
    std::weak_ptr<const status::StatusSnapshot> next;
    std::once_flag written;
    std::shared_ptr<const std::string> text;

    bool is_for(const status::SharedSnapshot& from, const status::SharedSnapshot& to) const {
        return !previous.owner_before(from) && !from.owner_before(previous) && !next.owner_before(to) &&
               !to.owner_before(next);
    }
};

std::shared_ptr<const std::string> StatusSessions::shared_change(const status::SharedSnapshot& previous,
                                                                 const status::SharedSnapshot& next,
                                                                 spdlog::logger& log) {
    std::shared_ptr<Shared> shared;
    {
        std::lock_guard lock{mutex_};
        std::erase_if(shared_, [](const auto& s) { return s->previous.expired() || s->next.expired(); });
        for (const auto& s : shared_) {
            if (s->is_for(previous, next)) shared = s;
        }
        if (!shared) {
            shared = std::make_shared<Shared>();
            shared->previous = previous;
            shared->next = next;
            shared_.push_back(shared);
        }
    }
    // The sessions that ask meanwhile wait for this one message instead of writing it again.
    std::call_once(shared->written, [&] { shared->text = write(*previous, *next, log); });
    return shared->text;
}

std::shared_ptr<const std::string> StatusSessions::write(const status::StatusSnapshot& previous,
                                                         const status::StatusSnapshot& next, spdlog::logger& log) {
    {
        std::lock_guard lock{mutex_};
        ++encodings_;
    }
    auto writer = status_writer([&] { return app_status_changes_writer(previous, next); }, log);
    if (!writer) return nullptr;
    std::string text;
    writer->rest(text);
    return std::make_shared<const std::string>(std::move(text));
}

std::uint64_t StatusSessions::encodings() const {
    std::lock_guard lock{mutex_};
    return encodings_;
}

void StatusSessions::started() {
    std::lock_guard lock{mutex_};
    ++live_;
}

bool StatusSessions::ended() {
    std::lock_guard lock{mutex_};
    if (--live_ > 0) return false;
    shared_.clear();
    return true;
}

void StatusSessions::release_memory() const { release_memory_(); }

asio::awaitable<void> app_status_ws_session(beast::tcp_stream stream, Request request, StatusWsServices services,
                                            util::CancellationToken stop) {
    const auto sessions = services.sessions;
    sessions->started();
    std::exception_ptr failure;
    try {
        co_await serve_status(std::move(stream), std::move(request), services, stop);
    } catch (...) {
        failure = std::current_exception();
    }
    // A crowd of sessions leaves its snapshots' and messages' memory with the allocator: once the
    // last one has ended it goes back to the system, as after a burst of images.
    if (sessions->ended() && !stop.is_cancelled()) {
        // Named: GCC 12 destroys a capturing lambda temporary twice beside a co_await.
        auto release = [sessions] { sessions->release_memory(); };
        co_await util::spawn_blocking(*services.blocking, std::move(release), "memory release");
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kestrino::service::web
