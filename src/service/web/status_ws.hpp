#pragma once

#include "service/status/app_status.hpp"
#include "service/service_fwd.hpp"
#include "service/web/reply.hpp"
#include "util/cancellation.hpp"
#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// What the status sessions of one web service share. A change message from one published snapshot
// to the next is the same for every session that saw the first, and a large fleet's is most of a
// megabyte: it is written once, and the same buffer goes to each of them. The sessions are counted,
// so that the memory a crowd of them used goes back to the system once the last one has ended.
class StatusSessions {
public:
    // `release_memory` hands the allocator's free memory back to the system; it blocks, and runs on
    // the blocking pool.
    explicit StatusSessions(std::function<void()> release_memory);
    StatusSessions(const StatusSessions&) = delete;
    StatusSessions& operator=(const StatusSessions&) = delete;

    // The change message from `previous` to `next`, both published, as JSON text: written for the
    // first session that asks, the same buffer for the others while both snapshots live. Null when
    // it could not be written (logged).
    std::shared_ptr<const std::string> shared_change(const status::SharedSnapshot& previous,
                                                     const status::SharedSnapshot& next, spdlog::logger& log);

    // Change messages written for sharing so far.
    std::uint64_t encodings() const;

    // A session begins; it ends with ended(), which is true for the last one.
    void started();
    bool ended();
    // Hands freed memory back to the system (blocking).
    void release_memory() const;

private:
    struct Shared;

    std::shared_ptr<const std::string> write(const status::StatusSnapshot& previous, const status::StatusSnapshot& next,
                                             spdlog::logger& log);

    const std::function<void()> release_memory_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Shared>> shared_;  // the change messages of snapshots still alive
    std::size_t live_ = 0;
    std::uint64_t encodings_ = 0;
};

// Whether a request to the status WebSocket is a valid upgrade, checked in order: method,
// Connection, Upgrade, Sec-WebSocket-Key, Sec-WebSocket-Version. The error of one that is not
// carries its plain-text `Refusal`.
util::Result<void> check_status_ws_upgrade(const Request& request);

// What a status session uses.
struct StatusWsServices {
    std::shared_ptr<status::StatusService> status;
    boost::asio::thread_pool* blocking = nullptr;  // never null
    std::shared_ptr<spdlog::logger> log;
    StatusWsTimings timings;
    std::shared_ptr<StatusSessions> sessions;  // what the sessions of one web service share
};

// One status session on an upgraded connection: accepts the upgrade, sends the full status once,
// then one change message per status broadcast, until the client goes away or `stop` is
// cancelled (then it closes the connection with a close frame, and drops it when the client has
// not finished the close within the close limit). It counts itself among the services' sessions
// while it runs.
boost::asio::awaitable<void> app_status_ws_session(boost::beast::tcp_stream stream, Request request,
                                                   StatusWsServices services, util::CancellationToken stop);

}  // namespace kestrino::service::web
