// The hub's local web server as the browser and a hostile local client meet it, on port 80: the
// one port where a browser's Host and Origin carry no port.
#include "e2e/hub_harness.hpp"
#include "support/bed_unavailable.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <sys/socket.h>

namespace kestrino::e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using testing::HasSubstr;

// One hub on port 80, shared by the tests of the program until one of them ends it.
class E2eWeb : public testing::Test {
protected:
    static void TearDownTestSuite() { end_hub(); }
    void SetUp() override {
        if (auto why = Hub::unavailable()) KESTRINO_BED_UNAVAILABLE("network namespace test bed: " << *why);
        if (hub_ == nullptr) hub_ = new Hub{HubOptions{.port = 80}};
    }
    void TearDown() override {
        if (HasFailure() && hub_ != nullptr) std::cerr << "hub log:\n" << hub_->log() << "hub errors:\n" << hub_->errors();
    }
    // For a test that stops the hub or its web server: the next test starts a fresh one.
    static void end_hub() {
        delete hub_;
        hub_ = nullptr;
    }

    static inline Hub* hub_ = nullptr;
};

TEST_F(E2eWeb, OnPort80TheBrowsersHostAndOriginWithoutAPortAreTheHubsOwn) {
    struct Case {
        const char* method;
        const char* target;
        std::string headers;
        unsigned status;
    };
    const std::string json = "Content-Type: application/json\r\nContent-Length: 16\r\n";
    const Case cases[] = {
        {"GET", "/api/app", "Host: localhost\r\n", 200},
        {"GET", "/api/app", "Host: 127.0.0.1\r\n", 200},
        {"GET", "/api/app", "Host: localhost:80\r\n", 200},
        {"PUT", "/api/app/theme", "Host: localhost\r\nOrigin: http://localhost\r\n" + json, 200},
        {"PUT", "/api/app/theme", "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n" + json, 200},
        {"GET", "/api/app", "Host: attacker.example\r\n", 403},
        {"GET", "/api/app", "Host: localhost:8080\r\n", 403},
        {"GET", "/api/app", "Host: 127.0.0.2\r\n", 403},
        {"GET", "/api/app", "Host: localhost.attacker.example\r\n", 403},
        {"PUT", "/api/app/theme", "Host: localhost\r\nOrigin: http://attacker.example\r\n" + json, 403},
        {"PUT", "/api/app/theme", "Host: localhost\r\nOrigin: http://localhost:8080\r\n" + json, 403},
        {"PUT", "/api/app/theme", "Host: localhost\r\nOrigin: https://localhost\r\n" + json, 403},
    };
    for (const auto& c : cases) {
        const std::string body = std::string{c.method} == "PUT" ? R"({"value":"dark"})" : "";
        const auto reply = hub_->exchange(std::string{c.method} + " " + c.target + " HTTP/1.1\r\n" + c.headers +
                                          "Connection: close\r\n\r\n" + body);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << "\n" << c.headers;
    }
}

TEST_F(E2eWeb, SigintEndsTheHubWhileAStatusClientNeverAnswersTheCloseFrame) {
    asio::io_context io;
    auto ws = testbed::run_in(hub_->bed().hub(), [&] {
        auto stream = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(io);
        stream->next_layer().connect({asio::ip::address_v4::loopback(), hub_->port()});
        stream->handshake("localhost:80", "/api/app/ws");
        return stream;
    });
    beast::flat_buffer first;
    ws->read(first);  // the full status: the session runs
    // From here on the client takes what comes and never writes: no pong, no reply to the close.
    auto& socket = ws->next_layer();
    std::thread reader{[&socket] {
        char bytes[4096];
        boost::system::error_code ec;
        while (!ec) socket.read_some(asio::buffer(bytes), ec);
    }};

    // A session has one second to close; the rest is room for a loaded machine. The close
    // handshake's own time-out (5 s) must not be what ends it.
    const auto status = hub_->interrupt(std::chrono::seconds{4});
    ::shutdown(socket.native_handle(), SHUT_RDWR);  // ends the reader if the hub did not
    reader.join();
    ASSERT_TRUE(status.has_value()) << "the hub still ran 4 s after SIGINT";
    EXPECT_EQ(*status, 0);
    EXPECT_THAT(hub_->log(), HasSubstr("Web service stopped"));
    EXPECT_THAT(hub_->log(), HasSubstr("Kestrino stopped"));
    end_hub();
}

TEST_F(E2eWeb, AListenerThatIsTakenAwayEndsTheWebServerWithOneErrorAndTheHubRunsOn) {
    // The administrator's socket killer destroys the hub's listening socket.
    ASSERT_EQ(std::system(("ip netns exec " + hub_->bed().hub() + " ss -K state listening sport = :80 >/dev/null 2>&1").c_str()), 0);
    ASSERT_TRUE(wait_until([] { return hub_->log().find("Failed to start web app on port 80") != std::string::npos; }));
    const auto log = hub_->log();
    EXPECT_THAT(log, HasSubstr("ERROR Failed to start web app on port 80"));
    EXPECT_THAT(log, testing::Not(HasSubstr("Web service stopped")));
    EXPECT_EQ(hub_->interrupt(std::chrono::seconds{10}), 0);  // the other services stop as usual
    EXPECT_THAT(hub_->log(), HasSubstr("Kestrino stopped"));
    end_hub();
}

}  // namespace
}  // namespace kestrino::e2e
