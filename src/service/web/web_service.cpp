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

// What the stop request needs to reach one connection: flags and the stream, all touched only
// on the connection's strand.
struct ConnectionControl {
    beast::tcp_stream* stream = nullptr;  // cleared before the connection's frame ends
    bool idle = true;                     // waiting for the next request's head
    bool stopping = false;
};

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

}  // namespace

bool is_own_host(std::string_view host, std::uint16_t port) {
    const auto with_port = [&](std::string_view name) { return beast::iequals(host, fmt::format("{}:{}", name, port)); };
    return with_port("localhost") || with_port("127.0.0.1");
}

bool is_own_origin(std::string_view origin, std::uint16_t port) {
    return beast::iequals(origin, fmt::format("http://localhost:{}", port)) ||
           beast::iequals(origin, fmt::format("http://127.0.0.1:{}", port));
}

struct WebService::Shared {
    Router router;
    std::string api_document;
    std::uint16_t port = 0;
    std::atomic<std::size_t> open{0};  // connections and sessions still running
    util::Notify changed;              // signalled whenever one of them ends
};

WebService::WebService(ApiState state, WebServiceOptions options)
    : state_{std::move(state)}, options_{std::move(options)}, shared_{std::make_shared<Shared>()} {
    if (!state_.config || !state_.status || !state_.blocking || !state_.log)
        throw std::invalid_argument{"the web service needs the settings, the status service, the pool and a logger"};
    if (!options_.open_browser) options_.open_browser = [config = state_.config] { config->open_web_view(); };
}

asio::awaitable<util::Result<void>> WebService::run(util::CancellationToken stop) {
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

    routes::api_router(shared_->router, options_.ws_timings);

    log.info("Web service started");
    log.info("Open API docs at http://localhost:{}/docs/", port);

    // The browser opens once the server is up; a stop before the delay opens nothing.
    auto browser = util::spawn(ex, [](util::CancellationToken stop, std::chrono::milliseconds delay,
                                      std::function<void()> open, asio::thread_pool* pool) -> asio::awaitable<void> {
        if (!co_await util::sleep_for(delay, stop)) co_return;
        co_await util::spawn_blocking(*pool, std::move(open));
    }(stop, options_.browser_delay, options_.open_browser, state_.blocking));

    co_await accept_loop(acceptor, stop);
    boost::system::error_code ignored;
    acceptor.close(ignored);
    while (shared_->open.load() > 0) co_await shared_->changed.notified();
    try {
        co_await browser.join();
    } catch (const std::exception& e) {
        log.error("Failed to open browser: {}", e.what());
    }
    log.info("Web service stopped");
    co_return util::Result<void>{};
}

asio::awaitable<void> WebService::accept_loop(tcp::acceptor& acceptor, util::CancellationToken stop) {
    auto ex = co_await asio::this_coro::executor;
    while (!stop.is_cancelled()) {
        // At the cap, the next connection waits in the listen queue until one ends.
        while (shared_->open.load() >= options_.max_connections) {
            if (!co_await util::until_cancelled(stop, shared_->changed.notified())) co_return;
        }
        auto strand = asio::make_strand(ex);
        auto accepted = co_await util::until_cancelled(stop, acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable)));
        if (!accepted) co_return;
        auto& [ec, socket] = *accepted;
        if (ec == asio::error::operation_aborted || stop.is_cancelled()) co_return;
        if (ec) {
            // Out of descriptors and the like: pause instead of spinning, then go on.
            state_.log->warn("Failed to accept a connection: {}", ec.message());
            if (!co_await util::sleep_for(std::chrono::milliseconds{100}, stop)) co_return;
            continue;
        }
        shared_->open.fetch_add(1);
        asio::co_spawn(strand, serve_connection(std::move(socket), stop),
                       [shared = shared_, log = state_.log](std::exception_ptr error) {
                           if (error) {
                               try {
                                   std::rethrow_exception(error);
                               } catch (const std::exception& e) {
                                   log->error("Web connection failed: {}", e.what());
                               }
                           }
                           shared->open.fetch_sub(1);
                           shared->changed.notify_one();
                       });
    }
}

asio::awaitable<void> WebService::serve_connection(tcp::socket socket, util::CancellationToken stop) {
    auto ex = co_await asio::this_coro::executor;
    beast::tcp_stream stream{std::move(socket)};
    auto control = std::make_shared<ConnectionControl>();
    control->stream = &stream;
    // The stop request reaches an idle connection at once; a busy one finishes its request first.
    std::stop_callback on_stop{stop.stop_token(), [ex, control] {
                                   asio::post(ex, [control] {
                                       control->stopping = true;
                                       if (!control->idle || control->stream == nullptr) return;
                                       // Bytes waiting mean a request has begun: it is served first.
                                       boost::system::error_code ec;
                                       if (control->stream->socket().available(ec) > 0 && !ec) return;
                                       control->stream->socket().cancel(ec);
                                   });
                               }};
    struct Detach {
        std::shared_ptr<ConnectionControl> control;
        ~Detach() { control->stream = nullptr; }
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
        if (control->stopping) {
            // Stopping: a request that has begun to arrive is still served, nothing after it.
            boost::system::error_code ec;
            if (buffer.size() == 0 && (stream.socket().available(ec) == 0 || ec)) break;
        }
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
        control->idle = false;
        stream.expires_after(options_.header_timeout);
        auto [read_ec, read_n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)read_n;
        if (read_ec == http::error::header_limit) {
            Response res = status_response(http::status::request_header_fields_too_large);
            res.keep_alive(false);
            res.prepare_payload();
            stream.expires_after(options_.write_timeout);
            co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            break;
        }
        if (read_ec) break;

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
        if (!is_own_host(head[http::field::host], port)) {
            reply = text_response(http::status::forbidden, "Host not allowed");
            handled = refused = true;
        } else if (!origin.empty() && !is_own_origin(origin, port)) {
            reply = text_response(http::status::forbidden, "Origin not allowed");
            handled = refused = true;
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
                } else {
                    // The connection now belongs to the session, which ends with it or with the stop.
                    stream.expires_never();
                    control->stream = nullptr;
                    shared_->open.fetch_add(1);
                    asio::co_spawn(ex, match.upgrade->handler(std::move(stream), parser.release(), state_, stop),
                                   [shared = shared_](std::exception_ptr) {
                                       shared->open.fetch_sub(1);
                                       shared->changed.notify_one();
                                   });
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
                if (body_ec != http::error::partial_message) break;  // the peer is gone or too slow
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
