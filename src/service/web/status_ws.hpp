#pragma once

#include "service/web/api_state.hpp"
#include "service/web/reply.hpp"
#include "util/cancellation.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstddef>
#include <optional>

namespace kestrino::service::web {

// Settings of a status session; tests shorten them.
struct StatusWsTimings {
    std::chrono::milliseconds initial_delay{500};  // before the first (full) status is sent
    std::chrono::milliseconds send_limit{10'000};  // a client that takes longer to take a message is dropped
    std::chrono::milliseconds close_limit{1'000};  // at shut-down: the session's time to close before it is dropped
};

// The largest frame, and so the largest message, that a session reads from its client. Messages
// from the client are dropped anyway; the limit keeps one from holding the hub busy.
inline constexpr std::size_t kStatusWsFrameLimit = 16 * 1024 * 1024;

// The refusal of a request to the status WebSocket that is no valid upgrade, checked in order:
// method, Connection, Upgrade, Sec-WebSocket-Key, Sec-WebSocket-Version. nullopt when valid.
std::optional<Response> status_ws_refusal(const Request& request);

// One status session on an upgraded connection: accepts the upgrade, sends the full status once,
// then one change message per status broadcast, until the client goes away or `stop` is
// cancelled (then it closes the connection with a close frame, and drops it when the client has
// not finished the close within the close limit).
boost::asio::awaitable<void> app_status_ws_session(boost::beast::tcp_stream stream, Request request, ApiState state,
                                                   util::CancellationToken stop, StatusWsTimings timings);

}  // namespace kestrino::service::web
