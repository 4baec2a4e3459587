#include "service/web/web_service.hpp"

#include "platform/memory.hpp"
#include "platform/process.hpp"
#include "service/config/config_service.hpp"
#include "service/web/http_connection.hpp"
#include "service/web/routes/api_router.hpp"
#include "util/blocking.hpp"
#include "util/io_threads.hpp"
#include "util/race.hpp"
#include "util/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <stop_token>
#include <thread>

namespace kestrino::service::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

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
    if (!options_.status_sessions) options_.status_sessions = std::make_shared<StatusSessions>(platform::release_free_memory);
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
    shared_->api_document = routes::api_document().dump();
    log.info("Website dir {}", state_.config->paths.www_dir.string());

    auto ws_timings = options_.ws_timings;
    ws_timings.close_limit = options_.stop_grace;
    routes::api_router(shared_->router, state_, ws_timings, options_.status_sessions);

    // Each connection runs on one thread of these, start to end: one a core the hub may use, as
    // more would only take turns on the same cores.
    util::IoThreads connection_threads{platform::usable_cores(), "kestrino-web"};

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

    const auto failure = co_await accept_loop(acceptor, connection_threads, serving);
    serving.cancel();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    while (shared_->slots.open() > 0) co_await shared_->changed->notified();
    // What a connection leaves behind as it ends (its last completions) runs out promptly.
    co_await util::spawn_blocking(*state_.blocking, [&connection_threads] { connection_threads.join(); },
                                  "web connection threads");
    try {
        co_await browser.join();
    } catch (const std::exception& e) {
        log.error("Failed to open browser: {}", e.what());
    }
    if (failure) co_return web_start_error(failure, port);
    log.info("Web service stopped");
    co_return util::Result<void>{};
}

asio::awaitable<boost::system::error_code> WebService::accept_loop(tcp::acceptor& acceptor, util::IoThreads& threads,
                                                                   util::CancellationToken stop) {
    while (!stop.is_cancelled()) {
        auto lane = threads.next();
        auto accepted = co_await util::until_cancelled(stop, acceptor.async_accept(lane, asio::as_tuple(asio::use_awaitable)));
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
        asio::co_spawn(lane, serve_connection(std::move(socket), std::move(slot), stop),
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
// on its client; otherwise, with every holder busy, the connection waits unserved until one ends
// or begins to wait on its client, and nothing else is accepted meanwhile. Empty on the stop.
asio::awaitable<ConnectionSlots::Slot> WebService::slot_for_new_connection(util::CancellationToken stop) {
    for (;;) {
        if (auto slot = shared_->slots.admit()) co_return slot;
        if (!co_await util::until_cancelled(stop, shared_->changed->notified())) co_return ConnectionSlots::Slot{};
    }
}

asio::awaitable<void> WebService::serve_connection(tcp::socket socket, ConnectionSlots::Slot slot,
                                                   util::CancellationToken stop) {
    auto ex = co_await asio::this_coro::executor;
    const ServerView server{.router = shared_->router,
                            .api_document = shared_->api_document,
                            .port = shared_->port,
                            .www_dir = state_.config->paths.www_dir,
                            .blocking = *state_.blocking,
                            .log = state_.log,
                            .options = options_};
    co_await serve_http_connection(std::move(ex), std::move(socket), std::move(slot), std::move(stop), server);
}

}  // namespace kestrino::service::web
