#pragma once

#include "service/web/api_state.hpp"
#include "service/web/connection_slots.hpp"
#include "service/web/request_policy.hpp"
#include "service/web/router.hpp"
#include "service/web/status_ws.hpp"
#include "util/cancellation.hpp"
#include "util/error.hpp"
#include "util/io_threads.hpp"
#include "util/notify.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kestrino::service::web {

// The port used when the command line names none.
inline constexpr std::uint16_t kDefaultPort = 8080;

// Connection limits and timings. The defaults are the hub's; tests shorten some.
struct WebServiceOptions {
    // Opens the user interface in a browser; blocking, run on the blocking pool. Empty: the
    // settings service's open_web_view.
    std::function<void()> open_browser{};
    std::chrono::milliseconds browser_delay{500};
    StatusWsTimings ws_timings{};
    // What the status sessions share; the service makes its own when empty.
    std::shared_ptr<StatusSessions> status_sessions{};
    std::size_t max_connections = 256;               // HTTP connections and WebSocket sessions together
    std::size_t session_reserve = 16;                // of them, the slots that WebSocket sessions never take
    std::chrono::milliseconds stop_grace{1000};      // at shut-down: for a request's head or body still arriving, or a WebSocket close
    std::uint32_t header_limit = 16 * 1024;          // bytes of request line and headers
    std::chrono::seconds header_timeout{30};         // for each request's head, also while idle between requests
    std::chrono::seconds body_timeout{60};           // for a body within the default limit
    std::chrono::seconds large_body_timeout{3600};   // for routes that take more
    std::chrono::seconds body_idle_timeout{60};      // for each piece of a body: a client that sends none is gone
    std::chrono::milliseconds body_batch_wait{20};   // a large streamed body is read in batches; a slower client's bytes wait no longer
    std::chrono::seconds write_timeout{60};
};

// The hub's local HTTP server on 127.0.0.1: the JSON API under /api, the status WebSocket, the
// API documentation under /docs and the static web root for every other path.
class WebService {
public:
    // Checks and stores the handles; the listener is opened in run().
    explicit WebService(ApiState state, WebServiceOptions options = {});

    // The service's task: binds (the configured port, or one the system picks when it is taken),
    // records the port in the settings, opens the browser after a short delay and serves until
    // `stop` is cancelled. Then it stops accepting, lets each connection finish its current
    // request, closes the WebSocket sessions and returns once all have ended. A failure ends it
    // with one ERROR line of its outermost message, the cause left out: "Failed to bind listener",
    // "Failed to get listener address", or "Failed to start web app on port {port}" when the
    // listener stops accepting for good (its connections end as on a stop); the rest of the hub
    // runs on without a web server.
    boost::asio::awaitable<void> run(util::CancellationToken stop);

private:
    struct Shared;
    // run() up to its failure, which it returns.
    boost::asio::awaitable<util::Result<void>> serve(util::CancellationToken stop);
    // Ends on the stop (no error) or with an error after which no connection can be accepted.
    boost::asio::awaitable<boost::system::error_code> accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                                                  util::IoThreads& threads, util::CancellationToken stop);
    boost::asio::awaitable<ConnectionSlots::Slot> slot_for_new_connection(util::CancellationToken stop);
    boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, ConnectionSlots::Slot slot,
                                                  util::CancellationToken stop);

    ApiState state_;
    WebServiceOptions options_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace kestrino::service::web
