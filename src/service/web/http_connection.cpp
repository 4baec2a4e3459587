#include "service/web/http_connection.hpp"

#include "platform/fs.hpp"
#include "platform/socket.hpp"
#include "service/web/deadline.hpp"
#include "service/web/extract.hpp"
#include "service/web/openapi/docs_page.hpp"
#include "service/web/request_policy.hpp"
#include "service/web/static_files.hpp"
#include "util/blocking.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrino::service::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

using StreamParser = http::request_parser<http::buffer_body>;

// What the stop request and a newer connection's claim on the slot need to reach one connection:
// flags, the socket and a timer, all touched only on the connection's thread.
struct ConnectionControl {
    explicit ConnectionControl(asio::any_io_executor ex) : grace{std::move(ex)} {}
    tcp::socket* socket = nullptr;  // cleared before the connection's frame ends
    bool idle = true;                     // waiting for the first bytes of the next request
    bool in_head = false;                 // from then until its head has been read
    bool in_body = false;                 // from the end of a head until its body has been read
    bool stopping = false;
    bool given_up = false;                // end without serving: the slot was taken, or the grace ran out
    asio::steady_timer grace;             // at shut-down: the end of the time for a head or body that has begun
};

// The limit of one read of a body: the whole body's `end`, or sooner when the client sends
// nothing for `idle`, so that a client that stalls does not hold its request's resources.
Deadline::clock::time_point body_read_limit(Deadline::clock::time_point end, std::chrono::seconds idle) {
    return std::min(end, Deadline::clock::now() + idle);
}

// The body of a streamed route, read into the caller's buffer as it arrives: never more of it is
// held than the caller has room for, whatever length the request announces. The whole body must
// arrive by `end`, and each read within `idle` of asking for it; the time the handler spends
// between reads counts toward `end`, but it is never cut short for it. Each read counts as the
// client's progress for the connection's slot. Until the body is in, the connection is receiving
// it (`in_body`).
//
// A body of announced length goes from the socket straight into the caller's buffer. While much of
// it is still to come, the socket reports itself readable only once a batch has arrived (its
// low-water mark, never above what is still to come), so that a large upload is taken in few large
// reads rather than one wake-up for every few segments; what a slower client has sent is read after
// `batch_wait` all the same. A chunked body passes the parser.
class ParserBodyStream final : public BodyStream {
public:
    // As much as one read of a chunked body takes.
    static constexpr std::size_t kPiece = 64 * 1024;
    static constexpr std::size_t kBatch = 256 * 1024;

    ParserBodyStream(tcp::socket& socket, beast::flat_buffer& buffer, StreamParser& parser, Deadline& deadline,
                     Deadline::clock::time_point end, std::chrono::seconds idle, ConnectionSlots::Slot& slot,
                     ConnectionControl& control, std::chrono::milliseconds batch_wait)
        : socket_{socket},
          buffer_{buffer},
          parser_{parser},
          deadline_{deadline},
          end_{end},
          idle_{idle},
          slot_{slot},
          control_{control},
          batch_wait_{batch_wait},
          batch_deadline_{socket.get_executor(), [this] { set_low_water(1); }} {
        if (direct_) {
            remaining_ = parser_.content_length().value_or(0);
        } else {
            // A read takes no more than the buffer has room for, which after a request head is a few
            // hundred bytes: room for one whole piece.
            buffer_.reserve(kPiece);
        }
    }
    ParserBodyStream(const ParserBodyStream&) = delete;
    ParserBodyStream& operator=(const ParserBodyStream&) = delete;
    // The connection's next request is read with the usual mark.
    ~ParserBodyStream() { set_low_water(1); }

    // Whether the whole body has been read.
    bool done() const { return direct_ ? remaining_ == 0 : parser_.is_done(); }

    asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<char> into) override {
        if (!direct_) co_return co_await read_parsed(into);
        if (remaining_ == 0) co_return std::pair{boost::system::error_code{}, std::size_t{0}};
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), remaining_));
        std::size_t got = 0;
        if (buffer_.size() > 0) {
            // What came with the head.
            got = asio::buffer_copy(asio::buffer(into.data(), want), buffer_.data());
            buffer_.consume(got);
        } else {
            set_low_water(static_cast<int>(std::min<std::uint64_t>(remaining_, kBatch)));
            if (low_water_ > 1) batch_deadline_.expires_after(batch_wait_);
            deadline_.expires_at(body_read_limit(end_, idle_));
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), want),
                                                            asio::as_tuple(asio::use_awaitable));
            deadline_.expires_never();
            batch_deadline_.expires_never();
            if (ec == asio::error::eof) ec = http::error::partial_message;
            if (ec) co_return std::pair{ec, std::size_t{0}};
            got = n;
        }
        remaining_ -= got;
        control_.in_body = remaining_ > 0;
        slot_.progressed();
        co_return std::pair{boost::system::error_code{}, got};
    }

private:
    // A chunked body (or none), through the parser.
    asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_parsed(std::span<char> into) {
        auto& body = parser_.get().body();
        while (!parser_.is_done()) {
            body.data = into.data();
            body.size = into.size();
            deadline_.expires_at(body_read_limit(end_, idle_));
            auto [ec, n] = co_await http::async_read_some(socket_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
            deadline_.expires_never();
            (void)n;
            control_.in_body = !parser_.is_done();
            const auto got = into.size() - body.size;
            if (ec && ec != http::error::need_buffer) co_return std::pair{ec, std::size_t{0}};
            slot_.progressed();
            if (got > 0) co_return std::pair{boost::system::error_code{}, got};
        }
        co_return std::pair{boost::system::error_code{}, std::size_t{0}};
    }

    void set_low_water(int bytes) {
        if (bytes == low_water_) return;
        low_water_ = bytes;
        platform::set_receive_low_water(socket_.native_handle(), bytes);
    }

    tcp::socket& socket_;
    beast::flat_buffer& buffer_;
    StreamParser& parser_;
    Deadline& deadline_;
    Deadline::clock::time_point end_;
    std::chrono::seconds idle_;
    ConnectionSlots::Slot& slot_;
    ConnectionControl& control_;
    const bool direct_ = !parser_.is_done() && !parser_.chunked();  // a body of announced length
    std::uint64_t remaining_ = 0;  // of it
    int low_water_ = 1;
    std::chrono::milliseconds batch_wait_;
    Deadline batch_deadline_;  // lowers the mark when a batch is long in coming
};

// Ends a connection that waits on its client without serving anything: a newer connection has
// taken its slot, or the time the stop left its head has run out. Whatever waits on the socket
// ends, and anything started on it later fails at once. On the connection's strand.
void give_up(ConnectionControl& control) {
    control.given_up = true;
    if (control.socket == nullptr) return;
    boost::system::error_code ignored;
    control.socket->shutdown(tcp::socket::shutdown_both, ignored);
    control.socket->cancel(ignored);
}

// The stop request, on the connection's thread: an idle connection ends at once; a request already
// being served finishes; a head that has begun to arrive (also one that arrives while the last
// reply goes out) gets `grace` to complete with its body, and its request is then served. A
// request still arriving when the grace ends is dropped unanswered.
void stop_connection(const std::shared_ptr<ConnectionControl>& control, std::chrono::milliseconds grace) {
    control->stopping = true;
    if (control->socket == nullptr) return;
    boost::system::error_code ec;
    if (control->in_head && control->idle && (control->socket->available(ec) == 0 || ec)) {
        control->socket->cancel(ec);
    }
    // The idle wait reads, so nothing above tells whether it has just taken the first bytes of a
    // head (still on their way to the buffer) and cancelling came too late: the grace bounds that
    // head too. A connection that ends first cancels it.
    control->grace.expires_after(grace);
    control->grace.async_wait([control](boost::system::error_code wait_ec) {
        if (!wait_ec && (control->in_head || control->in_body)) give_up(*control);
    });
}

void add_cors_headers(http::fields& headers, std::string_view origin, std::uint16_t port) {
    // On every reply: our own origin is written into a small buffer, not formatted into a string.
    constexpr std::string_view own = "http://localhost:";
    std::array<char, own.size() + 8> own_origin{};
    if (origin.empty()) {
        std::ranges::copy(own, own_origin.begin());
        const auto end = std::to_chars(own_origin.data() + own.size(), own_origin.data() + own_origin.size(), port).ptr;
        origin = std::string_view{own_origin.data(), static_cast<std::size_t>(end - own_origin.data())};
    }
    headers.set(http::field::access_control_allow_origin, origin);
    headers.set(http::field::access_control_expose_headers, "*");
    headers.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
}

// After a reply sent before the request's body was read: ends our side and reads what the
// client still sends for a while, so that closing does not reset the connection (which could
// destroy the reply before the client has read it).
asio::awaitable<void> linger(tcp::socket& socket, Deadline& deadline) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> scratch(64 * 1024);
    std::size_t discarded = 0;
    deadline.expires_after(std::chrono::seconds{2});
    while (discarded < 16 * 1024 * 1024) {
        auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
        if (read_ec) break;
        discarded += n;
    }
    deadline.expires_never();
}

// A head that could not be read: answered where it deserves an answer, after which the
// connection ends.
asio::awaitable<void> answer_head_error(tcp::socket& socket, Deadline& deadline, const boost::system::error_code& ec,
                                        const http::request_header<>& partial, std::string_view received,
                                        std::chrono::seconds write_timeout) {
    const auto error = head_error(ec, partial, received);
    const auto* refusal = error.detail<Refusal>();
    if (refusal == nullptr) co_return;
    auto reply = refusal->response;
    reply.version(partial.version());
    reply.keep_alive(false);
    reply.prepare_payload();
    deadline.expires_after(write_timeout);
    auto [write_ec, n] = co_await http::async_write(socket, reply, asio::as_tuple(asio::use_awaitable));
    deadline.expires_never();
    (void)n;
    if (!write_ec) co_await linger(socket, deadline);
}

// One request as the connection has read it so far, and what its reply must carry.
struct Exchange {
    explicit Exchange(std::uint32_t header_limit) {
        parser.header_limit(header_limit);
        // The route decides the body limit, and it is known only once the head is read.
        parser.body_limit(boost::none);
    }

    // Takes what the reply needs from the head: the head may move to a streamed body's parser. A
    // target in absolute form is served as its origin form; its authority is kept for the checks.
    void take_head() {
        auto& head = parser.get();
        if (auto absolute = split_absolute_target(head.target())) {
            target_authority = std::string{absolute->authority};
            head.target(absolute->origin_form);
        }
        const auto origin_field = head.find(http::field::origin);
        origin = origin_field == head.end() ? std::string{} : std::string{origin_field->value()};
        keep_alive = head.keep_alive();
        body_unread = !parser.is_done();
        version = head.version();
        method = head.method();
        const std::string_view target = head.target();
        const auto question = target.find('?');
        path = std::string{target.substr(0, question)};
        query = std::string{question == std::string_view::npos ? std::string_view{} : target.substr(question + 1)};
    }

    bool is_head() const { return method == http::verb::head; }
    bool streamed() const { return match.route != nullptr && match.route->options.body == BodyKind::stream; }

    http::request_parser<http::string_body> parser;
    std::string origin;
    std::string path;
    std::string query;
    unsigned version = 11;
    http::verb method = http::verb::unknown;
    bool keep_alive = false;
    bool body_unread = false;
    bool refused = false;  // a foreign page or host: the reply carries no CORS headers
    std::optional<std::string> target_authority;  // of a target in absolute form
    RouteMatch match;
};

// What becomes of the connection once a request is handled.
enum class Outcome {
    reply,        // the reply goes out
    drop,         // the peer is gone or too slow: nobody to answer
    handed_over,  // a WebSocket session owns the connection now
};

// What becomes of a request refused with `error`: the refusal's reply goes out, and the connection
// ends after it where the refusal says so; without a refusal, nobody is left to answer.
Outcome refuse(Exchange& ex, const util::Error& error, StaticReply& reply) {
    const auto* refusal = error.detail<Refusal>();
    if (refusal == nullptr) return Outcome::drop;
    reply = refusal->response;
    if (refusal->close) ex.keep_alive = false;
    return Outcome::reply;
}

// The answer to a CORS preflight, which no route sees.
Response preflight_response() {
    Response res = status_response(http::status::ok);
    res.set(http::field::access_control_allow_methods, "*");
    res.set(http::field::access_control_allow_headers, "*");
    return res;
}

// The API documentation, for a GET or HEAD of its paths; nothing for any other request. The
// document and the page's files outlive every connection: they are sent from where they lie.
std::optional<StaticReply> docs_reply(const Exchange& ex, const std::string& api_document) {
    if (ex.method != http::verb::get && !ex.is_head()) return std::nullopt;
    if (ex.path == "/docs/openapi.json") {
        BorrowedResponse res{http::status::ok, 11};
        res.set(http::field::content_type, kJsonType);
        res.body() = BorrowedResponse::body_type::value_type{api_document.data(), api_document.size()};
        return res;
    }
    if (ex.path == "/docs") {
        Response res = status_response(http::status::see_other);
        res.set(http::field::location, "/docs/");
        return res;
    }
    if (!ex.path.starts_with("/docs/")) return std::nullopt;
    const auto asset = openapi::docs_asset(ex.path.substr(6));
    if (!asset) return std::nullopt;
    BorrowedResponse res{http::status::ok, 11};
    res.set(http::field::content_type, asset->content_type);
    res.body() = BorrowedResponse::body_type::value_type{asset->body.data(), asset->body.size()};
    return res;
}

// A body over its route's limit: refused unread, and the connection ends after the reply.
util::Error body_over_limit() {
    return util::Error::from_system(boost::system::error_code{http::error::body_limit})
        .context("Failed to read request body")
        .with_detail(Refusal{.response = body_refusal("length limit exceeded", true)});
}

// The time a whole body may take to arrive: a route that takes more than the default gets longer.
std::chrono::seconds body_timeout(std::uint64_t limit, const WebServiceOptions& options) {
    return limit > kDefaultBodyLimit ? options.large_body_timeout : options.body_timeout;
}

class HttpConnection {
public:
    HttpConnection(asio::any_io_executor ex, tcp::socket socket, ConnectionSlots::Slot slot,
                   util::CancellationToken stop, ServerView server)
        : ex_{ex},
          socket_{std::move(socket)},
          control_{std::make_shared<ConnectionControl>(ex)},
          slot_{std::move(slot)},
          stop_{std::move(stop)},
          server_{server},
          options_{server.options},
          // Out of time: the socket closes, so that whatever waits on it ends, and anything started
          // on it later fails at once.
          deadline_{ex, [this] {
                        boost::system::error_code ignored;
                        socket_.close(ignored);
                    }},
          on_stop_{stop_.stop_token(), [ex, control = control_, grace = options_.stop_grace] {
                       asio::post(ex, [control, grace] { stop_connection(control, grace); });
                   }} {
        control_->socket = &socket_;
    }
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;
    ~HttpConnection() {
        control_->socket = nullptr;
        control_->grace.cancel();
    }

    // The session: one request after another, each read, handled and answered in turn.
    asio::awaitable<void> run() {
        for (;;) {
            Exchange ex{options_.header_limit};
            if (!co_await wait_for_head()) break;
            if (!co_await read_head(ex)) break;
            StaticReply reply;
            const auto outcome = co_await handle(ex, reply);
            if (outcome == Outcome::handed_over) co_return;
            // Given up while the request arrived (its slot is another connection's now, or the stop's
            // grace ran out): nobody waits for the reply.
            if (outcome == Outcome::drop || control_->given_up || !slot_.end_wait()) break;
            // A body left unread cannot be skipped safely: the connection ends after this reply.
            if (ex.body_unread || control_->stopping) ex.keep_alive = false;
            if (co_await write_reply(ex, reply)) break;
            if (!ex.keep_alive) {
                if (ex.body_unread) {
                    // What the client still sends of its body is read, not waited for at any cost.
                    slot_.begin_wait(evict_handler());
                    co_await linger(socket_, deadline_);
                }
                break;
            }
        }
        control_->socket = nullptr;
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
    }

private:
    // What a newer connection calls to take this one's slot while it waits on its client.
    std::function<void()> evict_handler() {
        return [ex = ex_, control = control_] { asio::post(ex, [control] { give_up(*control); }); };
    }

    // Waits for the first bytes of the next request and reads them. False when the connection ends
    // instead: on the stop while nothing has arrived, after the idle time, or when a newer
    // connection takes the slot. From here until its request is in, the connection waits on its
    // client: a newer connection may take its slot.
    asio::awaitable<bool> wait_for_head() {
        control_->idle = true;
        control_->in_head = true;
        if (control_->stopping) {
            // Stopping: a request that has begun to arrive is still served, nothing after it.
            boost::system::error_code ec;
            if (buffer_.size() == 0 && (socket_.available(ec) == 0 || ec)) co_return false;
        }
        slot_.begin_wait(evict_handler());
        if (buffer_.size() == 0) {
            // Idle until the next request's first bytes arrive: only this wait gives way to the
            // stop request, so that a request that has begun to arrive is always served. It reads
            // rather than waits for readiness: a read is tried at once, where a wait would first
            // re-register the socket with the system.
            deadline_.expires_after(options_.header_timeout);
            auto [read_ec, n] = co_await socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 64 * 1024)),
                                                                 asio::as_tuple(asio::use_awaitable));
            deadline_.expires_never();
            buffer_.commit(n);
            if (read_ec) co_return false;
        }
        if (control_->given_up) co_return false;
        control_->idle = false;
        co_return true;
    }

    // Reads the head within its size and time limits. False when the connection ends: the head
    // is broken (answered where it deserves an answer) or a newer connection took the slot.
    asio::awaitable<bool> read_head(Exchange& ex) {
        deadline_.expires_after(options_.header_timeout);
        auto [read_ec, read_n] = co_await http::async_read_header(socket_, buffer_, ex.parser, asio::as_tuple(asio::use_awaitable));
        deadline_.expires_never();
        (void)read_n;
        control_->in_head = false;
        if (control_->given_up) co_return false;
        if (read_ec) {
            const std::string_view received{static_cast<const char*>(buffer_.data().data()), buffer_.size()};
            co_await answer_head_error(socket_, deadline_, read_ec, ex.parser.get(), received, options_.write_timeout);
            co_return false;
        }
        ex.take_head();
        // A whole head is progress; it counts only when a body is still to come, as the
        // connection waits on its client no more otherwise.
        if (ex.body_unread) slot_.progressed();
        co_return true;
    }

    // Decides the reply to a request whose head is in.
    asio::awaitable<Outcome> handle(Exchange& ex, StaticReply& reply) {
        // Before any route looks at it: a foreign page or host, or a body of unknown length, is
        // refused, and the CORS preflight answered.
        auto checked = check_request(ex.parser.get(), ex.parser.chunked(), ex.path, server_.port, ex.target_authority);
        if (!checked) {
            ex.refused = true;
            co_return refuse(ex, checked.error(), reply);
        }
        if (ex.method == http::verb::options) {
            reply = preflight_response();
            co_return Outcome::reply;
        }
        ex.match = server_.router.match(ex.method, ex.path);
        if (ex.match.upgrade != nullptr) co_return upgrade(ex, reply);
        if (ex.match.route != nullptr && ex.match.route->options.body == BodyKind::json &&
            !is_json_content_type(ex.parser.get()[http::field::content_type])) {
            reply = unsupported_media_type();
            co_return Outcome::reply;
        }
        if (ex.body_unread && !ex.streamed()) {
            if (auto read = co_await read_body(ex); !read) co_return refuse(ex, read.error(), reply);
        }
        if (ex.body_unread && ex.streamed()) {
            // A streamed body is read by its route, within the limit; one announced over it is refused unread.
            const auto declared = ex.parser.content_length();
            if (declared && *declared > ex.match.route->options.body_limit)
                co_return refuse(ex, body_over_limit(), reply);
        }
        // The request is in: serving it, the connection waits on its client no more, unless the
        // route reads the body as it comes.
        if (!ex.streamed() && !slot_.end_wait()) co_return Outcome::drop;
        reply = co_await dispatch(ex);
        co_return Outcome::reply;
    }

    // A WebSocket upgrade: refused, or the connection and its slot go to the session, which ends
    // with it or with the stop.
    Outcome upgrade(Exchange& ex, StaticReply& reply) {
        const auto& route = *ex.match.upgrade;
        if (!slot_.end_wait()) return Outcome::drop;
        if (auto checked = route.check(ex.parser.get()); !checked) return refuse(ex, checked.error(), reply);
        if (!slot_.become_session()) {
            // The last slots stay with plain requests, so that the user's browser is answered.
            reply = text_response(http::status::service_unavailable, "Too many WebSocket sessions");
            return Outcome::reply;
        }
        control_->socket = nullptr;
        asio::co_spawn(ex_, route.handler(beast::tcp_stream{std::move(socket_)}, ex.parser.release(), stop_),
                       [slot = std::move(slot_), log = server_.log](std::exception_ptr error) {
                           if (!error) return;
                           try {
                               std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                               log->error("WS session failed: {}", e.what());
                           }
                       });
        return Outcome::handed_over;
    }

    // Reads a whole body within the route's limit and time. A body over the limit stays unread and
    // is refused; a broken one is refused and ends the connection; when the peer is gone or too
    // slow, or the connection was given up, the error carries no refusal: nobody is left to answer.
    asio::awaitable<util::Result<void>> read_body(Exchange& ex) {
        const auto limit = ex.match.route != nullptr ? ex.match.route->options.body_limit : kDefaultBodyLimit;
        ex.parser.body_limit(limit);
        boost::system::error_code body_ec;
        if (const auto declared = ex.parser.content_length(); declared && *declared > limit) {
            body_ec = http::error::body_limit;
        } else {
            // Piece by piece, each the client's progress.
            const auto end = Deadline::clock::now() + body_timeout(limit, options_);
            control_->in_body = true;
            while (!body_ec && !ex.parser.is_done()) {
                deadline_.expires_at(body_read_limit(end, options_.body_idle_timeout));
                auto [ec, n] = co_await http::async_read_some(socket_, buffer_, ex.parser, asio::as_tuple(asio::use_awaitable));
                (void)n;
                body_ec = ec;
                if (!ec) slot_.progressed();
            }
            deadline_.expires_never();
            control_->in_body = false;
            if (control_->given_up)
                co_return util::Error{"The connection was given up"}.context("Failed to read request body");
        }
        if (!body_ec) {
            ex.body_unread = false;
            co_return util::Result<void>{};
        }
        auto error = util::Error::from_system(body_ec).context("Failed to read request body");
        if (body_ec == http::error::body_limit) co_return body_over_limit();
        if (body_ec != http::error::partial_message && !is_request_syntax_error(body_ec)) co_return error;
        co_return std::move(error).with_detail(
            Refusal{.response = body_refusal(body_ec.message(), false), .close = true});
    }

    // The reply of a request whose body, unless the route streams it, has been read.
    asio::awaitable<StaticReply> dispatch(Exchange& ex) {
        const auto& match = ex.match;
        if (!match.params)
            co_return text_response(http::status::bad_request,
                                    fmt::format("Invalid URL: {}", match.params.error().message()));
        if (match.route != nullptr) co_return co_await call_route(ex);
        if (!match.allow.empty()) {
            Response res = status_response(http::status::method_not_allowed);
            res.set(http::field::allow, match.allow);
            co_return res;
        }
        if (auto docs = docs_reply(ex, server_.api_document)) co_return std::move(*docs);
        // Named: GCC 12 destroys a capturing lambda temporary twice beside a co_await.
        const auto& request = ex.parser.get();
        auto serve = [root = server_.www_dir, &request] { return serve_static(root, request); };
        co_return co_await util::spawn_blocking(server_.blocking, std::move(serve));
    }

    // Runs the route's handler. A streamed body is read through a parser of its own, which takes
    // the head over before any of the body is read; the handler sees a copy of the head.
    asio::awaitable<Response> call_route(Exchange& ex) {
        const auto& route = *ex.match.route;
        const bool streamed = ex.streamed();
        std::optional<Request> streamed_head;
        std::optional<StreamParser> stream_parser;
        std::optional<ParserBodyStream> body_stream;
        if (streamed) {
            streamed_head.emplace(ex.parser.get().base());
            stream_parser.emplace(std::move(ex.parser));
            stream_parser->body_limit(route.options.body_limit);
            body_stream.emplace(socket_, buffer_, *stream_parser, deadline_,
                                Deadline::clock::now() + options_.large_body_timeout, options_.body_idle_timeout, slot_,
                                *control_, options_.body_batch_wait);
            control_->in_body = !body_stream->done();
        }
        Call call{.request = streamed ? *streamed_head : ex.parser.get(), .query = ex.query, .params = *ex.match.params,
                  .body_stream = body_stream ? &*body_stream : nullptr};
        Response reply;
        try {
            reply = co_await route.handler(call);
        } catch (const std::exception& e) {
            server_.log->error("Request handler failed: {}", e.what());
            reply = message_response_into_response(api_error_from(util::Error{e.what()}));
        }
        if (body_stream) ex.body_unread = !body_stream->done();
        control_->in_body = false;
        co_return reply;
    }

    // Sends the reply within the write time limit; the error that ends the connection, if any.
    asio::awaitable<boost::system::error_code> write_reply(Exchange& ex, StaticReply& reply) {
        if (auto* res = std::get_if<Response>(&reply)) co_return co_await write_response(ex, *res);
        if (auto* res = std::get_if<BorrowedResponse>(&reply)) co_return co_await write_response(ex, *res);
        co_return co_await write_file(ex, std::get<FileReply>(reply));
    }

    // One write of the reply, within the write time limit.
    template <class Message>
    asio::awaitable<boost::system::error_code> timed_write(Message& message) {
        deadline_.expires_after(options_.write_timeout);
        auto [ec, n] = co_await http::async_write(socket_, message, asio::as_tuple(asio::use_awaitable));
        deadline_.expires_never();
        (void)n;
        co_return ec;
    }

    template <class Body>
    asio::awaitable<boost::system::error_code> write_response(const Exchange& ex, http::response<Body>& res) {
        if (!ex.refused) add_cors_headers(res, ex.origin, server_.port);
        res.version(ex.version);
        res.keep_alive(ex.keep_alive);
        res.prepare_payload();
        if (ex.is_head()) {
            http::response<http::empty_body> header_only{std::move(res.base())};
            co_return co_await timed_write(header_only);
        }
        co_return co_await timed_write(res);
    }

    // The header, then the file's bytes chunk by chunk, each read on the blocking pool.
    asio::awaitable<boost::system::error_code> write_file(const Exchange& ex, FileReply& file) {
        add_cors_headers(file.header, ex.origin, server_.port);
        file.header.version(ex.version);
        file.header.keep_alive(ex.keep_alive);
        http::response_serializer<http::empty_body> serializer{file.header};
        deadline_.expires_after(options_.write_timeout);
        auto [header_ec, header_n] = co_await http::async_write_header(socket_, serializer, asio::as_tuple(asio::use_awaitable));
        deadline_.expires_never();
        (void)header_n;
        if (header_ec || ex.is_head()) co_return header_ec;
        std::uint64_t sent = 0;
        std::string chunk;
        while (sent < file.length) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kStaticChunkSize, file.length - sent));
            auto read_chunk = [fd = file.file.get(), at = file.offset + sent, want] {
                std::string data(want, '\0');
                const auto got = platform::read_some_at(fd, at, std::as_writable_bytes(std::span{data}));
                data.resize(got ? *got : 0);
                return data;
            };
            chunk = co_await util::spawn_blocking(server_.blocking, std::move(read_chunk));
            // The file shrank or cannot be read: the promised length cannot be kept.
            if (chunk.empty()) co_return asio::error::eof;
            deadline_.expires_after(options_.write_timeout);
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            deadline_.expires_never();
            (void)n;
            if (ec) co_return ec;
            sent += chunk.size();
        }
        co_return boost::system::error_code{};
    }

    asio::any_io_executor ex_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
    std::shared_ptr<ConnectionControl> control_;
    ConnectionSlots::Slot slot_;
    util::CancellationToken stop_;
    ServerView server_;
    const WebServiceOptions& options_;
    Deadline deadline_;
    std::stop_callback<std::function<void()>> on_stop_;
};

}  // namespace

asio::awaitable<void> serve_http_connection(asio::any_io_executor ex, tcp::socket socket, ConnectionSlots::Slot slot,
                                            util::CancellationToken stop, ServerView server) {
    HttpConnection connection{std::move(ex), std::move(socket), std::move(slot), std::move(stop), server};
    co_await connection.run();
}

}  // namespace kestrino::service::web
