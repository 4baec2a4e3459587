// One connection served by serve_http_connection over a router of the test's own, for what the
// hub's routes cannot provoke.
#include "service/web/http_connection.hpp"
#include "web_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>

#include <stdexcept>

namespace kestrino::service::web::test {
namespace {

using tcp = asio::ip::tcp;

// The handler's exception has to come out of serve_http_connection as one line in the sink:
// ElementsAre with a single string fails on a missing line as well as on a second one.
TEST(HttpConnection, AWebSocketSessionThatFailsIsLoggedOnce) {
    auto sink = std::make_shared<LineSink>();
    const auto log = std::make_shared<spdlog::logger>("kestrino::service::web", sink);
    Router router;
    router.add_upgrade({.pattern = "/ws",
                        .check = [](const Request&) { return util::Result<void>{}; },
                        .handler = [](boost::beast::tcp_stream, Request, util::CancellationToken) -> asio::awaitable<void> {
                            throw std::runtime_error{"the session broke"};
                            // Not reached, but it makes the lambda a coroutine, so the exception
                            // comes out when the awaitable is awaited and not from the call
                            // itself.
                            co_return;
                        }});
    const std::string api_document;
    const std::filesystem::path www_dir;
    asio::thread_pool blocking{1};
    const WebServiceOptions options;
    ConnectionSlots slots{4, 1, [] {}};

    asio::io_context io;
    // Port 0 lets the system pick a free port, which is read back for the client to connect to.
    tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
    const auto port = acceptor.local_endpoint().port();
    util::CancellationToken stop;
    acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
        ASSERT_FALSE(ec);
        const ServerView server{.router = router, .api_document = api_document, .port = port, .www_dir = www_dir,
                                .blocking = blocking, .log = log, .options = options};
        asio::co_spawn(io, serve_http_connection(io.get_executor(), std::move(socket), slots.admit(), stop, server),
                       asio::detached);
    });
    // Started after async_accept, since run() returns at once when no work is pending.
    std::thread hub{[&io] { io.run(); }};

    asio::io_context client_io;
    beast::websocket::stream<tcp::socket> client{client_io};
    client.next_layer().connect({asio::ip::address_v4::loopback(), port});
    // The session fails before it even accepts: the handshake finds the connection closed.
    beast::error_code ec;
    client.handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
    EXPECT_TRUE(ec);
    // The client can see the close before the server's coroutine has ended. Waiting for the slot
    // comes first, because io.stop() would leave a suspended coroutine unresumed.
    EXPECT_TRUE(eventually([&] { return slots.open() == 0; }));
    io.stop();
    // After the join the hub thread can add no more lines to the sink.
    hub.join();
    EXPECT_THAT(sink->lines(), testing::ElementsAre("error WS session failed: the session broke"));
}

}  // namespace
}  // namespace kestrino::service::web::test
