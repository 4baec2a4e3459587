#pragma once

#include "service/web/connection_slots.hpp"
#include "service/web/router.hpp"
#include "service/web/web_service.hpp"
#include "util/cancellation.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/logger.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace kestrino::service::web {

// What every connection of one server reads; it outlives them all.
struct ServerView {
    const Router& router;
    const std::string& api_document;
    std::uint16_t port = 0;
    const std::filesystem::path& www_dir;  // the static files' root
    boost::asio::thread_pool& blocking;
    const std::shared_ptr<spdlog::logger>& log;
    const WebServiceOptions& options;
};

// Serves the requests of one accepted connection, on `ex` (one thread's executor), until the
// client ends it, a policy ends it, a newer connection takes its slot while it waits on its client
// (idle, or receiving a request's head or body) or the stop ends it; a WebSocket upgrade hands the
// connection and its slot to the session, and a failure of the session is logged. On the stop an
// idle connection ends at once, a request being served finishes, and a request whose head or body
// is still arriving gets the options' stop grace to complete, after which it is dropped.
boost::asio::awaitable<void> serve_http_connection(boost::asio::any_io_executor ex, boost::asio::ip::tcp::socket socket,
                                                   ConnectionSlots::Slot slot, util::CancellationToken stop,
                                                   ServerView server);

}  // namespace kestrino::service::web
