#include "service/web/web_service.hpp"

#include "service/config/config_service.hpp"
#include "service/web/extract.hpp"
#include "service/web/openapi/api_document.hpp"
#include "service/web/openapi/docs_page.hpp"
#include "service/web/routes/api_router.hpp"
#include "service/web/static_files.hpp"
#include "util/blocking.hpp"
#include "util/race.hpp"
#include "util/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <stop_token>
#include <variant>
#include <vector>

namespace kestrino::service::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

using StreamParser = http::request_parser<http::buffer_body>;

// The body of a streamed route, read piece by piece into the caller's buffer: never more than one
// piece of it is held, whatever length the request announces.
class ParserBodyStream final : public BodyStream {
public:
    // As much as one read of the stream takes.
    static constexpr std::size_t kPiece = 64 * 1024;

    ParserBodyStream(beast::tcp_stream& stream, beast::flat_buffer& buffer, StreamParser& parser)
        : stream_{stream}, buffer_{buffer}, parser_{parser} {
        // A read takes no more than the buffer has room for, which after a request head is a few
        // hundred bytes: room for one whole piece.
        buffer_.reserve(kPiece);
    }

    asio::awaitable<boost::system::error_code> next(std::string& out) override {
        do {
            // Grown to a piece, not cleared: a buffer handed back as it came is reused as it is.
            out.resize(kPiece);
            auto& body = parser_.get().body();
            body.data = out.data();
            body.size = out.size();
            if (parser_.is_done()) {
                out.clear();
                break;
            }
            auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
            (void)n;
            out.resize(kPiece - parser_.get().body().size);
            if (ec && ec != http::error::need_buffer) co_return ec;
        } while (out.empty());
        co_return boost::system::error_code{};
    }

private:
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    StreamParser& parser_;
};

// What the stop request and a newer connection's claim on the slot need to reach one connection:
// flags, the stream and a timer, all touched only on the connection's strand.
struct ConnectionControl {
    explicit ConnectionControl(asio::any_io_executor ex) : grace{std::move(ex)} {}
    beast::tcp_stream* stream = nullptr;  // cleared before the connection's frame ends
    bool idle = true;                     // waiting for the first bytes of the next request
    bool in_head = false;                 // from then until its head has been read
    bool stopping = false;
    bool drop_head = false;               // end at the head wait: the slot was taken, or the grace ran out
    asio::steady_timer grace;             // at shut-down: the end of the time for a head that has begun
};

// Ends a connection that waits for a head without serving anything: a newer connection has taken
// its slot, or the time the stop left it has run out. On the connection's strand.
void abandon_head(ConnectionControl& control) {
    control.drop_head = true;
    if (control.stream == nullptr) return;
    boost::system::error_code ignored;
    control.stream->socket().cancel(ignored);
}

// The stop request, on the connection's strand: an idle connection ends at once; a request already
// being served finishes; a head that has begun to arrive (also one that arrives while the last
// reply goes out) gets `grace` to complete, and its request is then served.
void stop_connection(const std::shared_ptr<ConnectionControl>& control, std::chrono::milliseconds grace) {
    control->stopping = true;
    if (control->stream == nullptr) return;
    boost::system::error_code ec;
    if (control->in_head && control->idle && (control->stream->socket().available(ec) == 0 || ec)) {
        control->stream->socket().cancel(ec);
        return;
    }
    control->grace.expires_after(grace);
    control->grace.async_wait([control](boost::system::error_code wait_ec) {
        if (!wait_ec && control->in_head) abandon_head(*control);
    });
}

void add_cors_headers(http::fields& headers, std::string_view origin, std::uint16_t port) {
    headers.set(http::field::access_control_allow_origin,
                origin.empty() ? fmt::format("http://localhost:{}", port) : std::string{origin});
    headers.set(http::field::access_control_expose_headers, "*");
    headers.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
}

// After a reply sent before the request's body was read: ends our side and reads what the
// client still sends for a while, so that closing does not reset the connection (which could
// destroy the reply before the client has read it).
asio::awaitable<void> linger(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> scratch(64 * 1024);
    std::size_t discarded = 0;
    stream.expires_after(std::chrono::seconds{2});
    while (discarded < 16 * 1024 * 1024) {
        auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
        if (read_ec) break;
        discarded += n;
    }
}

// A head that could not be read: answered where it deserves an answer, after which the
// connection ends.
asio::awaitable<void> answer_head_error(beast::tcp_stream& stream, const boost::system::error_code& ec,
                                        const http::request_header<>& partial, std::chrono::seconds write_timeout) {
    auto reply = head_error_reply(ec, partial);
    if (!reply) co_return;
    reply->version(partial.version());
    reply->keep_alive(false);
    reply->prepare_payload();
    stream.expires_after(write_timeout);
    auto [write_ec, n] = co_await http::async_write(stream, *reply, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (!write_ec) co_await linger(stream);
}

util::Error web_start_error(const boost::system::error_code& ec, std::uint16_t port) {
    return util::Error::from_system(ec).context(fmt::format("Failed to start web app on port {}", port));
}

}  // namespace

struct WebService::Shared {
    explicit Shared(const WebServiceOptions& options)
        : slots{options.max_connections, options.session_reserve, [changed = changed] { changed->notify_one(); }} {}
    Router router;
    std::string api_document;
    std::uint16_t port = 0;
    // Signalled whenever a connection or session ends; shared with the slots, which signal it.
    std::shared_ptr<util::Notify> changed = std::make_shared<util::Notify>();
    ConnectionSlots slots;
};

WebService::WebService(ApiState state, WebServiceOptions options)
    : state_{std::move(state)}, options_{std::move(options)}, shared_{std::make_shared<Shared>(options_)} {
    if (!state_.config || !state_.status || !state_.blocking || !state_.log)
        throw std::invalid_argument{"the web service needs the settings, the status service, the pool and a logger"};
    if (!options_.open_browser) options_.open_browser = [config = state_.config] { config->open_web_view(); };
}

asio::awaitable<void> WebService::run(util::CancellationToken stop) {
    if (auto served = co_await serve(std::move(stop)); !served) state_.log->error("{}", served.error().message());
}

asio::awaitable<util::Result<void>> WebService::serve(util::CancellationToken stop) {
    auto& log = *state_.log;
    auto ex = co_await asio::this_coro::executor;
    const std::uint16_t configured = state_.config->cli_args.port.value_or(kDefaultPort);

    tcp::acceptor acceptor{ex};
    auto bind = [&](std::uint16_t port) -> boost::system::error_code {
        boost::system::error_code ec;
        if (acceptor.is_open()) acceptor.close(ec);
        acceptor.open(tcp::v4(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(tcp::endpoint{asio::ip::address_v4::loopback(), port}, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        return ec;
    };
    std::uint16_t port = configured;
    bool chosen_by_system = configured == 0;
    if (bind(configured)) {
        // A busy or refused port is no failure: the system picks one, which is saved below.
        if (auto ec = bind(0); ec) co_return util::Error::from_system(ec).context("Failed to bind listener");
        chosen_by_system = true;
    }
    if (chosen_by_system) {
        boost::system::error_code ec;
        const auto local = acceptor.local_endpoint(ec);
        if (ec) co_return util::Error::from_system(ec).context("Failed to get listener address");
        port = local.port();
    }
    state_.config->config_set_last_used_port(port);
    shared_->port = port;
    shared_->api_document = openapi::api_document().dump();
    log.info("Website dir {}", state_.config->paths.www_dir.string());

    auto ws_timings = options_.ws_timings;
    ws_timings.close_limit = options_.stop_grace;
    routes::api_router(shared_->router, ws_timings);

    log.info("Web service started");
    log.info("Open API docs at http://localhost:{}/docs/", port);

    // Serving ends on the stop or when the listener fails for good: either way every connection is
    // asked to end, and the service waits for all of them.
    util::CancellationToken serving;
    std::stop_callback forward_stop{stop.stop_token(), [serving] { serving.cancel(); }};

    // The browser opens once the server is up; a stop before the delay opens nothing.
    auto browser = util::spawn(ex, [](util::CancellationToken stop, std::chrono::milliseconds delay,
                                      std::function<void()> open, asio::thread_pool* pool) -> asio::awaitable<void> {
        if (!co_await util::sleep_for(delay, stop)) co_return;
        co_await util::spawn_blocking(*pool, std::move(open));
    }(serving, options_.browser_delay, options_.open_browser, state_.blocking));

    const auto failure = co_await accept_loop(acceptor, serving);
    serving.cancel();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    while (shared_->slots.open() > 0) co_await shared_->changed->notified();
    try {
        co_await browser.join();
    } catch (const std::exception& e) {
        log.error("Failed to open browser: {}", e.what());
    }
    if (failure) co_return web_start_error(failure, port);
    log.info("Web service stopped");
    co_return util::Result<void>{};
}

asio::awaitable<boost::system::error_code> WebService::accept_loop(tcp::acceptor& acceptor, util::CancellationToken stop) {
    auto ex = co_await asio::this_coro::executor;
    while (!stop.is_cancelled()) {
        auto strand = asio::make_strand(ex);
        auto accepted = co_await util::until_cancelled(stop, acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable)));
        if (!accepted) co_return boost::system::error_code{};
        auto& [ec, socket] = *accepted;
        if (ec == asio::error::operation_aborted || stop.is_cancelled()) co_return boost::system::error_code{};
        if (is_permanent_accept_error(ec)) co_return ec;
        if (ec) {
            // Out of descriptors and the like: pause instead of spinning, then go on.
            state_.log->warn("Failed to accept a connection: {}", ec.message());
            if (!co_await util::sleep_for(std::chrono::milliseconds{100}, stop)) co_return boost::system::error_code{};
            continue;
        }
        auto slot = co_await slot_for_new_connection(stop);
        if (!slot) co_return boost::system::error_code{};
        asio::co_spawn(strand, serve_connection(std::move(socket), std::move(slot), stop),
                       [log = state_.log](std::exception_ptr error) {
                           if (!error) return;
                           try {
                               std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                               log->error("Web connection failed: {}", e.what());
                           }
                       });
    }
    co_return boost::system::error_code{};
}

// A slot for a connection just taken: at once while one is free or held by a connection that waits
// for a head; otherwise, with every holder busy, the connection waits unserved until one ends and
// nothing else is accepted meanwhile. Empty on the stop.
asio::awaitable<ConnectionSlots::Slot> WebService::slot_for_new_connection(util::CancellationToken stop) {
    for (;;) {
        if (auto slot = shared_->slots.admit()) co_return slot;
        if (!co_await util::until_cancelled(stop, shared_->changed->notified())) co_return ConnectionSlots::Slot{};
    }
}

asio::awaitable<void> WebService::serve_connection(tcp::socket socket, ConnectionSlots::Slot slot,
                                                   util::CancellationToken stop) {
    auto ex = co_await asio::this_coro::executor;
    beast::tcp_stream stream{std::move(socket)};
    auto control = std::make_shared<ConnectionControl>(ex);
    control->stream = &stream;
    std::stop_callback on_stop{stop.stop_token(), [ex, control, grace = options_.stop_grace] {
                                   asio::post(ex, [control, grace] { stop_connection(control, grace); });
                               }};
    const auto evict = [ex, control] { asio::post(ex, [control] { abandon_head(*control); }); };
    struct Detach {
        std::shared_ptr<ConnectionControl> control;
        ~Detach() {
            control->stream = nullptr;
            control->grace.cancel();
        }
    } detach{control};

    const auto port = shared_->port;
    beast::flat_buffer buffer;
    asio::steady_timer idle_timer{ex};
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(options_.header_limit);
        // The route decides the body limit, and it is known only once the head is read.
        parser.body_limit(boost::none);
        control->idle = true;
        control->in_head = true;
        if (control->stopping) {
            // Stopping: a request that has begun to arrive is still served, nothing after it.
            boost::system::error_code ec;
            if (buffer.size() == 0 && (stream.socket().available(ec) == 0 || ec)) break;
        }
        // Waiting for a head, the connection may give its slot to a newer one.
        slot.begin_head_wait(evict);
        if (buffer.size() == 0) {
            // Idle until the next request's first bytes arrive: only this wait gives way to the
            // stop request, so that a request that has begun to arrive is always served.
            idle_timer.expires_after(options_.header_timeout);
            idle_timer.async_wait([&stream](boost::system::error_code ec) {
                if (!ec) stream.socket().cancel(ec);
            });
            auto [wait_ec] = co_await stream.socket().async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
            idle_timer.cancel();
            if (wait_ec) break;
        }
        if (control->drop_head) break;
        control->idle = false;
        stream.expires_after(options_.header_timeout);
        auto [read_ec, read_n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)read_n;
        control->in_head = false;
        if (!slot.end_head_wait()) break;  // a newer connection took the slot
        if (read_ec) {
            co_await answer_head_error(stream, read_ec, parser.get(), options_.write_timeout);
            break;
        }

        const auto& head = parser.get();
        const auto origin_field = head.find(http::field::origin);
        const std::string origin = origin_field == head.end() ? std::string{} : std::string{origin_field->value()};
        bool keep_alive = head.keep_alive();
        bool body_unread = !parser.is_done();
        const unsigned version = head.version();  // the head may move to a streamed body's parser

        std::variant<Response, FileReply> reply;
        bool is_head = head.method() == http::verb::head;
        const std::string_view target = head.target();
        const auto question = target.find('?');
        const std::string path{target.substr(0, question)};
        const std::string query{question == std::string_view::npos ? std::string_view{} : target.substr(question + 1)};

        bool handled = false;
        bool refused = false;  // a foreign page or host: the reply carries no CORS headers
        if (auto refusal = request_refusal(head, parser.chunked(), path, port)) {
            reply = std::move(refusal->response);
            handled = refused = true;
            if (refusal->close) keep_alive = false;
        } else if (head.method() == http::verb::options) {
            Response res = status_response(http::status::ok);
            res.set(http::field::access_control_allow_methods, "*");
            res.set(http::field::access_control_allow_headers, "*");
            reply = std::move(res);
            handled = true;
        }

        RouteMatch match;
        if (!handled) {
            match = shared_->router.match(head.method(), path);
            if (match.upgrade != nullptr) {
                if (auto refusal = match.upgrade->refusal(head)) {
                    reply = std::move(*refusal);
                } else if (!slot.become_session()) {
                    // The last slots stay with plain requests, so that the user's browser is answered.
                    reply = text_response(http::status::service_unavailable, "Too many WebSocket sessions");
                } else {
                    // The connection now belongs to the session, which ends with it or with the stop;
                    // so does its slot.
                    stream.expires_never();
                    control->stream = nullptr;
                    asio::co_spawn(ex, match.upgrade->handler(std::move(stream), parser.release(), state_, stop),
                                   [slot = std::move(slot)](std::exception_ptr) {});
                    co_return;
                }
                handled = true;
            } else if (match.route != nullptr && match.route->options.body == BodyKind::json &&
                       !is_json_content_type(head[http::field::content_type])) {
                reply = unsupported_media_type();
                handled = true;
            }
        }

        const bool streamed = !handled && match.route != nullptr && match.route->options.body == BodyKind::stream;
        if (!handled && body_unread && !streamed) {
            const auto limit = match.route != nullptr ? match.route->options.body_limit : kDefaultBodyLimit;
            parser.body_limit(limit);
            stream.expires_after(limit > kDefaultBodyLimit ? options_.large_body_timeout : options_.body_timeout);
            boost::system::error_code body_ec;
            if (const auto declared = parser.content_length(); declared && *declared > limit) {
                body_ec = http::error::body_limit;
            } else {
                auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
                (void)n;
                body_ec = ec;
            }
            if (body_ec == http::error::body_limit) {
                reply = body_refusal("length limit exceeded", true);
                handled = true;
            } else if (body_ec) {
                reply = body_refusal(body_ec.message(), false);
                handled = true;
                keep_alive = false;
                // The peer is gone or too slow: nobody to answer.
                if (body_ec != http::error::partial_message && !is_request_syntax_error(body_ec)) break;
            } else {
                body_unread = false;
            }
        }

        if (!handled) {
            const auto& request = parser.get();
            if (match.bad_param) {
                reply = text_response(http::status::bad_request, fmt::format("Invalid URL: Invalid UTF-8 in `{}`", *match.bad_param));
            } else if (match.route != nullptr) {
                // A streamed body is read through a parser of its own, which takes the head over
                // before any of the body is read; the handler sees a copy of the head.
                std::optional<Request> streamed_head;
                std::optional<StreamParser> stream_parser;
                std::optional<ParserBodyStream> body_stream;
                if (streamed) {
                    streamed_head.emplace(request.base());
                    stream_parser.emplace(std::move(parser));
                    stream_parser->body_limit(match.route->options.body_limit);
                    stream.expires_after(options_.large_body_timeout);
                    body_stream.emplace(stream, buffer, *stream_parser);
                }
                Call call{.request = streamed ? *streamed_head : request, .query = query, .params = match.params,
                          .state = state_, .body_stream = body_stream ? &*body_stream : nullptr};
                try {
                    reply = co_await match.route->handler(call);
                } catch (const std::exception& e) {
                    state_.log->error("Request handler failed: {}", e.what());
                    reply = message_response_into_response(api_error_from(util::Error{e.what()}));
                }
                if (stream_parser) body_unread = !stream_parser->is_done();
            } else if (!match.allow.empty()) {
                Response res = status_response(http::status::method_not_allowed);
                res.set(http::field::allow, match.allow);
                reply = std::move(res);
            } else if (path == "/docs/openapi.json" && (request.method() == http::verb::get || is_head)) {
                reply = json_response(shared_->api_document);
            } else if (path == "/docs" && (request.method() == http::verb::get || is_head)) {
                Response res = status_response(http::status::see_other);
                res.set(http::field::location, "/docs/");
                reply = std::move(res);
            } else if (const auto asset = path.starts_with("/docs/") ? openapi::docs_asset(path.substr(6)) : std::nullopt;
                       asset && (request.method() == http::verb::get || is_head)) {
                Response res{http::status::ok, 11};
                res.set(http::field::content_type, asset->content_type);
                res.body() = std::string{asset->body};
                reply = std::move(res);
            } else {
                // Named: GCC 12 destroys a capturing lambda temporary twice beside a co_await.
                auto serve = [root = state_.config->paths.www_dir, &request] { return serve_static(root, request); };
                auto served = co_await util::spawn_blocking(*state_.blocking, std::move(serve));
                if (auto* file = std::get_if<FileReply>(&served))
                    reply = std::move(*file);
                else
                    reply = std::move(std::get<Response>(served));
            }
        }

        // A body left unread cannot be skipped safely: the connection ends after this reply.
        if (body_unread) keep_alive = false;
        if (control->stopping) keep_alive = false;
        stream.expires_after(options_.write_timeout);
        boost::system::error_code write_ec;
        if (auto* res = std::get_if<Response>(&reply)) {
            if (!refused) add_cors_headers(*res, origin, port);
            res->version(version);
            res->keep_alive(keep_alive);
            res->prepare_payload();
            if (is_head) {
                http::response<http::empty_body> header_only{std::move(res->base())};
                auto [ec, n] = co_await http::async_write(stream, header_only, asio::as_tuple(asio::use_awaitable));
                (void)n;
                write_ec = ec;
            } else {
                auto [ec, n] = co_await http::async_write(stream, *res, asio::as_tuple(asio::use_awaitable));
                (void)n;
                write_ec = ec;
            }
        } else {
            auto& file = std::get<FileReply>(reply);
            add_cors_headers(file.header, origin, port);
            file.header.version(version);
            file.header.keep_alive(keep_alive);
            http::response_serializer<http::empty_body> serializer{file.header};
            auto [ec, n] = co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
            (void)n;
            write_ec = ec;
            std::uint64_t sent = 0;
            std::string chunk;
            while (!write_ec && !is_head && sent < file.length) {
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kStaticChunkSize, file.length - sent));
                auto read_chunk = [fd = file.file.get(), at = file.offset + sent, want] {
                    std::string data(want, '\0');
                    const auto got = ::pread(fd, data.data(), want, static_cast<off_t>(at));
                    data.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
                    return data;
                };
                chunk = co_await util::spawn_blocking(*state_.blocking, std::move(read_chunk));
                if (chunk.empty()) {
                    // The file shrank or cannot be read: the promised length cannot be kept.
                    write_ec = asio::error::eof;
                    break;
                }
                stream.expires_after(options_.write_timeout);
                auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
                (void)wn;
                write_ec = wec;
                sent += chunk.size();
            }
        }
        if (write_ec) break;
        if (!keep_alive) {
            if (body_unread) co_await linger(stream);
            break;
        }
    }
    control->stream = nullptr;
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
}

}  // namespace kestrino::service::web
