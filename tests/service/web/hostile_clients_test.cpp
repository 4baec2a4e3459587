// Hostile local clients against the web service with its own limits: each attack, and the bound
// that holds it. Single requests are one table; floods of connections and the shut-down have a
// test each.
#include "web_fixture.hpp"

#include <boost/asio/read.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

namespace kestrino::service::web::test {
namespace {

namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testing::StartsWith;

// "PORT" in the text stands for the hub's port.
std::string with_port(std::string text, std::uint16_t port) {
    for (auto at = text.find("PORT"); at != std::string::npos; at = text.find("PORT", at))
        text.replace(at, 4, std::to_string(port));
    return text;
}

struct Attack {
    const char* name;
    const char* bound;  // what holds it
    std::string request;
    int status;
    std::string text;  // the reply body begins with it
    bool closes;       // the hub ends the connection after the reply
};

const std::string kHost = "Host: 127.0.0.1:PORT\r\n";
const std::string kTheme = "PUT /api/app/theme HTTP/1.1\r\n" + kHost + "Content-Type: application/json\r\n";
const std::string kCrossSite = "Sec-Fetch-Site: cross-site\r\n";

const Attack kAttacks[] = {
    {"second_host_header", "one Host header (RFC 9112)",
     "GET /api/app HTTP/1.1\r\n" + kHost + "Host: attacker.example\r\n\r\n", 400, "More than one Host header", true},
    {"second_origin_header", "one Origin header",
     "GET /api/app HTTP/1.1\r\n" + kHost + "Origin: http://127.0.0.1:PORT\r\nOrigin: http://attacker.example\r\n\r\n",
     400, "More than one Origin header", true},
    {"foreign_host", "own Host only (DNS rebinding)", "GET /api/app HTTP/1.1\r\nHost: attacker.example:PORT\r\n\r\n", 403,
     "Host not allowed", false},
    {"foreign_origin", "own Origin only", kTheme + "Origin: http://attacker.example\r\nContent-Length: 16\r\n\r\n{\"value\":\"dark\"}",
     403, "Origin not allowed", false},
    {"cross_site_status_read", "Sec-Fetch-Site", "GET /api/app HTTP/1.1\r\n" + kHost + kCrossSite + "\r\n", 403,
     "Cross-site request not allowed", false},
    {"cross_site_model_fetch", "Sec-Fetch-Site",
     "GET /api/models?datasetId=5d2a0f3e-8c1b-4a6e-9f70-1b2c3d4e5f60&variant=PRIMARY HTTP/1.1\r\n" + kHost + kCrossSite +
         "Sec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n\r\n",
     403, "Cross-site request not allowed", false},
    {"cross_site_navigation_to_the_api", "Sec-Fetch-Site",
     "GET /api/app HTTP/1.1\r\n" + kHost + kCrossSite + "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n\r\n",
     403, "Cross-site request not allowed", false},
    {"cross_site_frame", "Sec-Fetch-Site",
     "GET / HTTP/1.1\r\n" + kHost + kCrossSite + "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n\r\n", 403,
     "Cross-site request not allowed", false},
    {"content_length_and_chunked", "one framing per request",
     kTheme + "Content-Length: 16\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"value\":\"dark\"}\r\n0\r\n\r\n", 400,
     "Bad request: ", true},
    {"chunked_and_content_length", "one framing per request",
     kTheme + "Transfer-Encoding: chunked\r\nContent-Length: 16\r\n\r\n10\r\n{\"value\":\"dark\"}\r\n0\r\n\r\n", 400,
     "Bad request: ", true},
    {"two_content_lengths", "one framing per request",
     kTheme + "Content-Length: 16\r\nContent-Length: 5\r\n\r\n{\"value\":\"dark\"}", 400, "Bad request: ", true},
    {"space_before_colon", "header syntax", "GET /api/app HTTP/1.1\r\n" + kHost + "X-A : 1\r\n\r\n", 400,
     "Bad request: ", true},
    {"transfer_encoding_not_chunked", "one framing per request",
     kTheme + "Transfer-Encoding: gzip\r\n\r\n{\"value\":\"dark\"}", 400, "Bad request: bad Transfer-Encoding", true},
    {"bad_chunk_size", "chunk syntax", kTheme + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
     "Failed to buffer the request body: ", true},
    {"head_over_limit", "16 KiB of head", "GET /api/app HTTP/1.1\r\n" + kHost + "X-A: " + std::string(17 * 1024, 'a') + "\r\n\r\n",
     431, "", true},
    {"body_over_limit", "2 MiB of JSON body", kTheme + "Content-Length: 2097153\r\n\r\n", 413,
     "Failed to buffer the request body: length limit exceeded", true},
    {"upload_over_limit", "2 GiB of upload body, announced; a whole part follows",
     "PUT /api/backup/import HTTP/1.1\r\n" + kHost +
         "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 2147483649\r\n\r\n"
         "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nPK\r\n--b--\r\n",
     413, "Failed to buffer the request body: length limit exceeded", true},
};

class HostileRequest : public WebFixture, public testing::WithParamInterface<Attack> {};

TEST_P(HostileRequest, IsRefusedBeforeAnyRouteActs) {
    const auto& attack = GetParam();
    const auto reply = exchange_raw(port_, with_port(attack.request, port_));
    ASSERT_TRUE(reply.ok) << "no reply; bound: " << attack.bound;
    EXPECT_EQ(reply.response.result_int(), attack.status) << attack.bound;
    EXPECT_THAT(reply.response.body(), StartsWith(attack.text)) << attack.bound;
    if (attack.status == 403) {
        EXPECT_EQ(reply.response.count(http::field::access_control_allow_origin), 0u);
    }
    if (attack.closes) {
        EXPECT_FALSE(reply.response.keep_alive());
    }
    EXPECT_EQ(config_->config_snapshot().theme, config::Theme::Light);
}

INSTANTIATE_TEST_SUITE_P(Web, HostileRequest, testing::ValuesIn(kAttacks),
                         [](const auto& info) { return std::string{info.param.name}; });

// What HTTP/1.1 prescribes for requests that are odd rather than hostile: each gets its own answer.
struct ProtocolCase {
    const char* name;
    std::string request;
    int status;
    std::string text;  // the reply body begins with it
    bool closes;       // the hub ends the connection after the reply
};

const std::string kChunkedTheme = "10\r\n{\"value\":\"dark\"}\r\n0\r\n\r\n";

const ProtocolCase kProtocolCases[] = {
    {"no_host", "GET /api/app HTTP/1.1\r\n\r\n", 400, "Missing Host header", true},
    {"second_sec_fetch_site", "GET /api/app HTTP/1.1\r\n" + kHost + "Sec-Fetch-Site: same-origin\r\n" + kCrossSite + "\r\n",
     400, "More than one Sec-Fetch-Site header", true},
    {"coding_before_chunked", kTheme + "Transfer-Encoding: gzip, chunked\r\n\r\n" + kChunkedTheme, 501,
     "Transfer-Encoding other than chunked is not implemented", true},
    {"coding_before_chunked_in_two_fields", kTheme + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunkedTheme,
     501, "Transfer-Encoding other than chunked is not implemented", true},
    {"bare_line_feeds", "GET /api/app HTTP/1.1\nHost: 127.0.0.1:PORT\n\n", 400, "Bad request: bad line ending", true},
    {"bare_line_feeds_after_the_request_line", "GET /api/app HTTP/1.1\r\nHost: 127.0.0.1:PORT\n\n", 400, "Bad request: ",
     true},
    {"absolute_form_naming_the_hub", "GET http://127.0.0.1:PORT/api/app HTTP/1.1\r\n" + kHost + "\r\n", 200,
     "{\"theme\":", false},
    {"absolute_form_with_a_query", "GET HTTP://localhost:PORT/api/images?offset=0&limit=x HTTP/1.1\r\n" + kHost + "\r\n",
     400, "Failed to deserialize query string: limit: invalid digit found in string", false},
    {"absolute_form_outside_the_api", "GET http://127.0.0.1:PORT/docs HTTP/1.1\r\n" + kHost + "\r\n", 303, "", false},
    // RFC 9112: the target's authority stands in for Host.
    {"absolute_form_naming_the_hub_beside_another_host", "GET http://127.0.0.1:PORT/api/app HTTP/1.1\r\nHost: a.example\r\n\r\n",
     200, "{\"theme\":", false},
    {"absolute_form_naming_another_host", "GET http://attacker.example:PORT/api/app HTTP/1.1\r\n" + kHost + "\r\n", 403,
     "Host not allowed", false},
};

class HttpProtocol : public WebFixture, public testing::WithParamInterface<ProtocolCase> {};

TEST_P(HttpProtocol, AnswersAsHttpPrescribes) {
    const auto& c = GetParam();
    const auto reply = exchange_raw(port_, with_port(c.request, port_));
    ASSERT_TRUE(reply.ok) << "no reply";
    EXPECT_EQ(reply.response.result_int(), c.status);
    EXPECT_THAT(reply.response.body(), StartsWith(c.text));
    EXPECT_EQ(reply.response.keep_alive(), !c.closes);
    EXPECT_EQ(config_->config_snapshot().theme, config::Theme::Light);
}

INSTANTIATE_TEST_SUITE_P(Web, HttpProtocol, testing::ValuesIn(kProtocolCases),
                         [](const auto& info) { return std::string{info.param.name}; });

class HostileClientTest : public WebFixture {};

TEST_F(HostileClientTest, TheUsersOwnRequestsAndLinksFromOtherSitesIntoTheInterfaceStillPass) {
    kestrino::test::write_file(config_->paths.www_dir / "index.html", "<h1>hub</h1>");
    for (const std::string site : {"same-origin", "none"}) {
        const auto reply = send("GET", "/api/app", {"Sec-Fetch-Site: " + site});
        EXPECT_EQ(reply.response.result_int(), 200) << site;
    }
    const auto link = send("GET", "/", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"});
    EXPECT_EQ(link.response.result_int(), 200);
    EXPECT_EQ(link.response.body(), "<h1>hub</h1>");
}

// A WebSocket client of the status route on the test thread's own io_context.
struct WsClient {
    explicit WsClient(std::uint16_t port) {
        ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
        ws.handshake(response, "127.0.0.1:" + std::to_string(port), "/api/app/ws", ec);
    }
    bool upgraded() const { return !ec; }

    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    websocket::response_type response;
    beast::error_code ec;
};

// Reads until the hub closes the session or `guard` passes; the close code, or nothing.
std::optional<std::uint16_t> close_code_within(WsClient& client, std::chrono::milliseconds guard) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    bool ended = false;
    std::function<void()> read_next = [&] {
        client.ws.async_read(buffer, [&](beast::error_code read_ec, std::size_t) {
            buffer.clear();
            if (read_ec) {
                ec = read_ec;
                ended = true;
                client.io.stop();
                return;
            }
            read_next();
        });
    };
    read_next();
    client.io.restart();
    client.io.run_for(guard);
    if (!ended || ec != websocket::error::closed) return std::nullopt;
    return static_cast<std::uint16_t>(client.ws.reason().code);
}

TEST_F(HostileClientTest, AWebSocketFrameOverSixteenMebibytesIsRefusedAtItsHeader) {
    WsClient fits{port_};
    ASSERT_TRUE(fits.upgraded());
    fits.ws.binary(true);
    fits.ws.auto_fragment(false);
    fits.ws.write(asio::buffer(std::string(16 * 1024 * 1024, 'x')));  // one frame of exactly 16 MiB: dropped as usual
    beast::error_code ec;
    fits.ws.close(websocket::close_code::normal, ec);  // the hub answers the close: the session was still open
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(fits.ws.reason().code, websocket::close_code::normal);

    WsClient big{port_};
    ASSERT_TRUE(big.upgraded());
    // The head of one masked binary frame of 17 MiB; the hub answers before any of its payload.
    const std::uint64_t length = 17 * 1024 * 1024;
    std::string head = {'\x82', '\x7f'};
    head[1] = static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((length >> shift) & 0xff);
    head += std::string{"\x01\x02\x03\x04", 4};
    asio::write(big.ws.next_layer(), asio::buffer(head));
    EXPECT_EQ(close_code_within(big, kDeadline), websocket::close_code::too_big);
}

class ConnectionFloodTest : public WebFixture {
protected:
    // `count` connections to the hub, each left as `prepare` leaves it.
    std::deque<tcp::socket> open_connections(int count, const std::function<void(tcp::socket&)>& prepare) {
        std::deque<tcp::socket> sockets;
        for (int i = 0; i < count; ++i) {
            sockets.emplace_back(io_client_);
            sockets.back().connect({asio::ip::address_v4::loopback(), port_});
            prepare(sockets.back());
        }
        return sockets;
    }
    // True when the hub has closed the connection (after any reply it had written).
    static bool closed_by_hub(tcp::socket& socket) {
        char bytes[4096];
        boost::system::error_code ec;
        while (!ec) socket.read_some(asio::buffer(bytes), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
    asio::io_context io_client_;
};

TEST_F(ConnectionFloodTest, ConnectionsThatSendTheirHeadsByteByByteCannotKeepTheUserOut) {
    // More than all 256 slots, each one byte into its request head.
    auto flood = open_connections(300, [](tcp::socket& s) { asio::write(s, asio::buffer(std::string{"G"})); });
    const auto reply = send("GET", "/api/app");
    ASSERT_TRUE(reply.ok) << "the user's request found no slot";
    EXPECT_EQ(reply.response.result_int(), 200);
    EXPECT_TRUE(closed_by_hub(flood.front()));  // the longest waiting head gave its slot away
}

TEST_F(ConnectionFloodTest, IdleKeepAliveConnectionsGiveTheirSlotsToNewOnes) {
    const std::string get = with_port("GET /docs HTTP/1.1\r\n" + kHost + "\r\n", port_);
    auto idle = open_connections(256, [&](tcp::socket& s) {
        asio::write(s, asio::buffer(get));
        beast::flat_buffer buffer;
        http::response<http::string_body> reply;
        http::read(s, buffer, reply);
        ASSERT_EQ(reply.result_int(), 303);
        ASSERT_TRUE(reply.keep_alive());
    });
    const auto reply = send("GET", "/api/app");
    ASSERT_TRUE(reply.ok) << "the user's request found no slot";
    EXPECT_EQ(reply.response.result_int(), 200);
    EXPECT_TRUE(closed_by_hub(idle.front()));  // the oldest idle connection
}

TEST_F(ConnectionFloodTest, StatusSessionsLeaveAReserveOfSlotsForPlainRequests) {
    std::deque<std::unique_ptr<WsClient>> sessions;
    int upgraded = 0;
    int refused = 0;
    for (int i = 0; i < 256; ++i) {
        sessions.push_back(std::make_unique<WsClient>(port_));
        if (sessions.back()->upgraded()) {
            ++upgraded;
        } else {
            EXPECT_EQ(sessions.back()->response.result_int(), 503);
            EXPECT_EQ(sessions.back()->response.body(), "Too many WebSocket sessions");
            ++refused;
        }
    }
    EXPECT_EQ(upgraded, 256 - 16);
    EXPECT_EQ(refused, 16);
    for (int i = 0; i < 20; ++i) {
        const auto reply = send("GET", "/api/app");
        ASSERT_TRUE(reply.ok) << "plain requests found no slot";
        EXPECT_EQ(reply.response.result_int(), 200);
    }
}

// A JSON request whose head announces 1,000 bytes of body, of which one arrives.
void stall_in_body(tcp::socket& socket, std::uint16_t port) {
    asio::write(socket, asio::buffer(with_port(kTheme + "Content-Length: 1000\r\n\r\n{", port)));
}

TEST_F(ConnectionFloodTest, ConnectionsStalledInsideTheirBodiesCannotKeepTheUserOut) {
    auto flood = open_connections(260, [this](tcp::socket& s) { stall_in_body(s, port_); });
    const auto reply = send("GET", "/api/app");
    ASSERT_TRUE(reply.ok) << "the user's request found no slot";
    EXPECT_EQ(reply.response.result_int(), 200);
    EXPECT_TRUE(closed_by_hub(flood.front()));  // the longest without progress gave its slot away
}

TEST_F(ConnectionFloodTest, StatusSessionsAndStalledBodiesTogetherCannotKeepTheUserOut) {
    std::deque<std::unique_ptr<WsClient>> sessions;
    for (int i = 0; i < 256 - 16; ++i) {
        sessions.push_back(std::make_unique<WsClient>(port_));
        ASSERT_TRUE(sessions.back()->upgraded());
    }
    auto stalled = open_connections(20, [this](tcp::socket& s) { stall_in_body(s, port_); });
    const auto reply = send("GET", "/api/app");
    ASSERT_TRUE(reply.ok) << "the user's request found no slot";
    EXPECT_EQ(reply.response.result_int(), 200);
    EXPECT_TRUE(closed_by_hub(stalled.front()));
}

// A hub whose head limit is short enough to wait for: two seconds for a head (and between
// requests). A body keeps the hub's own limit, far beyond anything these tests wait for.
class TimeLimitTest : public WebFixture {
protected:
    void SetUp() override {
        WebServiceOptions options;
        options.header_timeout = std::chrono::seconds{2};
        SetUpWith(std::nullopt, std::move(options));
    }
    tcp::socket connect() {
        tcp::socket socket{io_client_};
        socket.connect({asio::ip::address_v4::loopback(), port_});
        return socket;
    }
    // How long after `since` the hub closed the connection (after any reply it wrote); nothing
    // when it was still open after `guard`.
    std::optional<std::chrono::steady_clock::duration> closed_after(tcp::socket& socket,
                                                                    std::chrono::steady_clock::time_point since,
                                                                    std::chrono::milliseconds guard = 10s) {
        std::optional<std::chrono::steady_clock::duration> closed;
        std::array<char, 4096> bytes{};
        std::function<void(boost::system::error_code, std::size_t)> on_read = [&](boost::system::error_code ec, std::size_t) {
            if (ec) {
                closed = std::chrono::steady_clock::now() - since;
                return;
            }
            socket.async_read_some(asio::buffer(bytes), on_read);
        };
        socket.async_read_some(asio::buffer(bytes), on_read);
        io_client_.restart();
        io_client_.run_for(guard);
        socket.cancel();
        io_client_.restart();
        io_client_.poll();
        return closed;
    }
    asio::io_context io_client_;
};

TEST_F(TimeLimitTest, AStalledHeadAndAnIdleConnectionAreClosedAtTheHeadLimit) {
    const auto start = std::chrono::steady_clock::now();
    auto stalled = connect();
    asio::write(stalled, asio::buffer(with_port("GET /api/app HTTP/1.1\r\n" + kHost, port_)));
    auto idle = connect();
    asio::write(idle, asio::buffer(with_port("GET /docs HTTP/1.1\r\n" + kHost + "\r\n", port_)));
    beast::flat_buffer buffer;
    http::response<http::string_body> reply;
    http::read(idle, buffer, reply);
    ASSERT_EQ(reply.result_int(), 303);
    ASSERT_TRUE(reply.keep_alive());
    for (auto* socket : {&stalled, &idle}) {
        const auto closed = closed_after(*socket, start);
        ASSERT_TRUE(closed) << "the hub kept the connection past its time limit";
        EXPECT_GE(*closed, 2s);
    }
}

TEST_F(TimeLimitTest, EachStepOfARequestHasItsOwnLimit) {
    // The body comes later than a head may take, within the body's own limit; the connection then
    // still serves its next request, long after the first head's limit.
    auto client = connect();
    const std::string body = R"({"value":"dark"})";
    asio::write(client, asio::buffer(with_port(kTheme + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n", port_)));
    // A head begun after this one's end is closed at the head limit: once the hub has closed it,
    // the body is later than a head may take, by the hub's own clock.
    const auto probe_start = std::chrono::steady_clock::now();
    auto probe = connect();
    asio::write(probe, asio::buffer(std::string{"GET /api/app HTTP/1.1\r\n"}));
    ASSERT_TRUE(closed_after(probe, probe_start)) << "the hub kept a stalled head past its limit";
    asio::write(client, asio::buffer(body));
    beast::flat_buffer buffer;
    http::response<http::string_body> reply;
    boost::system::error_code ec;
    http::read(client, buffer, reply, ec);
    ASSERT_FALSE(ec) << "the connection was closed while the body came: " << ec.message();
    EXPECT_EQ(reply.result_int(), 200);
    asio::write(client, asio::buffer(with_port("GET /api/app HTTP/1.1\r\n" + kHost + "\r\n", port_)));
    http::response<http::string_body> second;
    http::read(client, buffer, second, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(second.result_int(), 200);
}

// The descriptor of this process's socket that listens on 127.0.0.1:`port`, or -1.
int listening_socket(std::uint16_t port) {
    DIR* dir = ::opendir("/proc/self/fd");
    int found = -1;
    while (dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t flag_length = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == port &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) == 0 && listening == 1)
            found = fd;
    }
    if (dir != nullptr) ::closedir(dir);
    return found;
}

TEST_F(HostileClientTest, AListenerThatStopsListeningEndsServingWithThePortInTheError) {
    const int fd = listening_socket(port_);
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_RD);  // the listener leaves the listening state: every accept fails from now on
    ASSERT_TRUE(eventually([this] { return task_->is_finished(); }));
    EXPECT_THAT(sink_->lines(), testing::Contains("error Failed to start web app on port " + std::to_string(port_)));
    EXPECT_FALSE(sink_->has("Web service stopped"));
}

// A status client that, once the full status has come, takes what comes on a thread of its own and
// never writes: no pong, no reply to the close frame.
class SilentStatusClient {
public:
    explicit SilentStatusClient(std::uint16_t port) : client_{port} {
        if (!client_.upgraded()) return;
        beast::flat_buffer first;
        client_.ws.read(first);  // the full status: the session runs
        reader_ = std::thread{[this] {
            char bytes[4096];
            boost::system::error_code ec;
            while (!ec) client_.ws.next_layer().read_some(asio::buffer(bytes), ec);
            dropped_ = true;
        }};
    }
    SilentStatusClient(const SilentStatusClient&) = delete;
    SilentStatusClient& operator=(const SilentStatusClient&) = delete;
    ~SilentStatusClient() {
        ::shutdown(client_.ws.next_layer().native_handle(), SHUT_RDWR);  // ends the reader if the hub did not
        if (reader_.joinable()) reader_.join();
    }
    bool upgraded() const { return client_.upgraded(); }
    bool dropped() const { return dropped_; }  // the hub has closed the connection

private:
    WsClient client_;
    std::atomic<bool> dropped_{false};
    std::thread reader_;
};

// A connection that the hub has taken (one whole request went first) and that now sends `rest`
// ("PORT" in it stands for the hub's port), the start of a request that never ends.
tcp::socket taken_connection_sending(asio::io_context& io, std::uint16_t port, const std::string& rest) {
    tcp::socket slow{io};
    slow.connect({asio::ip::address_v4::loopback(), port});
    asio::write(slow, asio::buffer(with_port("GET /docs HTTP/1.1\r\n" + kHost + "\r\n", port)));
    beast::flat_buffer buffer;
    http::response<http::string_body> first;
    http::read(slow, buffer, first);
    EXPECT_EQ(first.result_int(), 303);
    asio::write(slow, asio::buffer(with_port(rest, port)));
    return slow;
}

tcp::socket connection_with_half_a_head(asio::io_context& io, std::uint16_t port) {
    return taken_connection_sending(io, port, "GET /api/app HTTP/1.1\r\n" + kHost + "X-Slow: ");
}

// True when the hub ends the connection without writing anything more.
bool dropped_without_reply(tcp::socket& socket) {
    char byte = 0;
    boost::system::error_code ec;
    const auto n = socket.read_some(asio::buffer(&byte, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

class ShutdownTest : public WebFixture {};

TEST_F(ShutdownTest, StopDropsAStatusClientThatNeverAnswersTheCloseFrame) {
    SilentStatusClient client{port_};
    ASSERT_TRUE(client.upgraded());
    // The session has one second to close; the rest of the limit is room for a loaded machine. The
    // close handshake's own time-out (5 s) must not be what ends it.
    const bool stopped = stop_and_wait(3s);
    ASSERT_TRUE(stopped) << "the stop waited for the silent client";
    ASSERT_TRUE(stop_and_wait());
    EXPECT_TRUE(sink_->has("info WS closed"));
    EXPECT_TRUE(sink_->has("info Web service stopped"));
}

TEST_F(ShutdownTest, StopDoesNotWaitForAHeadThatNeverEnds) {
    asio::io_context io;
    auto slow = connection_with_half_a_head(io, port_);
    ASSERT_TRUE(stop_and_wait());
    EXPECT_TRUE(sink_->has("info Web service stopped"));
}

// Requests whose head is in and whose body stops arriving: a JSON body (60 s of body time) and a
// backup upload (an hour).
struct StalledBody {
    const char* name;
    std::string request;  // "PORT" stands for the hub's port
};

const std::string kUploadHead = "PUT /api/backup/import HTTP/1.1\r\n" + kHost +
                                "Content-Type: multipart/form-data; boundary=b\r\n";
const std::string kUploadPartHead = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n\r\n";
// An upload whose head announces 100,000 bytes of body, of which its file part's head and two
// bytes of the archive arrive.
const std::string kStalledUpload = kUploadHead + "Content-Length: 100000\r\n\r\n" + kUploadPartHead + "PK";

const StalledBody kStalledBodies[] = {
    {"json", kTheme + "Content-Length: 1000\r\n\r\n{"},
    {"backup_upload", kStalledUpload},
};

// With the application's folders, where an upload is stored.
void PrintTo(const StalledBody& body, std::ostream* out) { *out << body.name; }

class StopWithAStalledBody : public ShutdownTest, public testing::WithParamInterface<StalledBody> {
protected:
    void SetUp() override {
        ShutdownTest::SetUp();
        ASSERT_TRUE(core::app_paths_create_dirs(config_->paths));
    }
};

TEST_P(StopWithAStalledBody, GivesTheBodyTheGraceOfAHeadThenDropsIt) {
    asio::io_context io;
    auto slow = taken_connection_sending(io, port_, GetParam().request);
    // The body has one second, like a head; the rest is room for a loaded machine, far below the
    // body's own time limit.
    ASSERT_TRUE(stop_and_wait(10s)) << "the stop waited for the rest of the body";
    EXPECT_TRUE(dropped_without_reply(slow));
    EXPECT_TRUE(sink_->has("info Web service stopped"));
    EXPECT_EQ(config_->config_snapshot().theme, config::Theme::Light);
}

INSTANTIATE_TEST_SUITE_P(Web, StopWithAStalledBody, testing::ValuesIn(kStalledBodies),
                         [](const auto& info) { return std::string{info.param.name}; });

// A stop grace long enough that two of them one after the other cannot pass for one.
class LongGraceShutdownTest : public WebFixture {
protected:
    static constexpr auto kGrace = 2s;
    void SetUp() override {
        WebServiceOptions options;
        options.stop_grace = kGrace;
        SetUpWith(std::nullopt, std::move(options));
    }
};

TEST_F(LongGraceShutdownTest, ASilentStatusClientAndAHeadThatNeverEndsHaveTheirGracesAtOnce) {
    SilentStatusClient client{port_};
    ASSERT_TRUE(client.upgraded());
    asio::io_context io;
    auto slow = connection_with_half_a_head(io, port_);

    // Each grace alone takes two seconds; one after the other they would take four.
    ASSERT_TRUE(stop_and_wait(kGrace + 1500ms)) << "the graces ran one after the other";
    EXPECT_TRUE(eventually([&client] { return client.dropped(); }));
    EXPECT_TRUE(dropped_without_reply(slow)) << "the half head got an answer";
    EXPECT_TRUE(sink_->has("info WS closed"));
    EXPECT_TRUE(sink_->has("info Web service stopped"));
}

// A hub that closes a body after two seconds without a byte of it.
class BodyIdleLimitTest : public TimeLimitTest {
protected:
    void SetUp() override {
        WebServiceOptions options;
        options.body_idle_timeout = std::chrono::seconds{2};
        SetUpWith(std::nullopt, std::move(options));
        ASSERT_TRUE(core::app_paths_create_dirs(config_->paths));
    }
};

TEST_F(BodyIdleLimitTest, AStalledUploadIsClosedAndGivesUpTheUploadForTheNextOne) {
    const auto start = std::chrono::steady_clock::now();
    auto stalled = connect();
    asio::write(stalled, asio::buffer(with_port(kStalledUpload, port_)));
    const auto closed = closed_after(stalled, start);
    ASSERT_TRUE(closed) << "the stalled upload kept its connection";
    EXPECT_GE(*closed, 2s);
    EXPECT_TRUE(eventually([this] { return sink_->has("error Failed to download backup: Failed to save file"); }));

    // The stalled one's handler ends just after its connection: the next upload is taken once it has.
    const std::string body = kUploadPartHead + "PK\r\n--b--\r\n";
    const auto upload = with_port(kUploadHead + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, port_);
    std::string answer;
    EXPECT_TRUE(eventually([&] {
        answer = exchange_raw(port_, upload).response.body();
        return answer != R"({"message":"Another backup upload is in progress"})";
    }));
    EXPECT_EQ(answer, R"({"message":"Success"})");
}

// The reply's body read from `socket`, or how the hub closed it without one.
std::string answer_on(tcp::socket& socket) {
    beast::flat_buffer buffer;
    http::response<http::string_body> reply;
    beast::error_code ec;
    http::read(socket, buffer, reply, ec);
    return ec ? "closed: " + ec.message() : reply.body();
}

// An upload's body comes in batches; one piece of it every 0.7 s, each far smaller than a batch, is
// read as it comes, not when a batch is complete, which would pass the idle limit.
TEST_F(BodyIdleLimitTest, AnUploadTricklingInIsReadAsItComes) {
    const std::string piece(1024, 'z');
    const std::string end = "\r\n--b--\r\n";
    const auto length = kUploadPartHead.size() + 4 * piece.size() + end.size();
    auto socket = connect();
    asio::write(socket, asio::buffer(with_port(kUploadHead + "Content-Length: " + std::to_string(length) + "\r\n\r\n" +
                                                   kUploadPartHead, port_)));
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(700ms);
        asio::write(socket, asio::buffer(piece));
    }
    asio::write(socket, asio::buffer(end));
    EXPECT_EQ(answer_on(socket), R"({"message":"Success"})");
}

// A hub that never lowers the batch for a slow client: a read asks for no more than is still to
// come, or the last one would wait until the idle limit closes the upload.
class UnendingBatchWaitTest : public TimeLimitTest {
protected:
    void SetUp() override {
        WebServiceOptions options;
        options.body_idle_timeout = std::chrono::seconds{2};
        options.body_batch_wait = std::chrono::hours{1};
        SetUpWith(std::nullopt, std::move(options));
        ASSERT_TRUE(core::app_paths_create_dirs(config_->paths));
    }
};

TEST_F(UnendingBatchWaitTest, AnUploadIsReadToItsEndAsBatchesAndTheirRest) {
    // Two batches and a bit, of which the last bytes come once the hub has read the rest and waits.
    const std::string body = kUploadPartHead + std::string(600 * 1024, 'z') + "\r\n--b--\r\n";
    const std::size_t last = 10'000;
    auto socket = connect();
    asio::write(socket, asio::buffer(with_port(kUploadHead + "Content-Length: " + std::to_string(body.size()) +
                                                   "\r\n\r\n" + body.substr(0, body.size() - last), port_)));
    std::this_thread::sleep_for(300ms);
    asio::write(socket, asio::buffer(body.substr(body.size() - last)));
    EXPECT_EQ(answer_on(socket), R"({"message":"Success"})");
}

}  // namespace
}  // namespace kestrino::service::web::test
