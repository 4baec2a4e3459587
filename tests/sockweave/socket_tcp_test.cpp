/*
 * Tests the TCP sockets over loopback against a real listener: first the blocking client and
 * server, then the asynchronous client. Each fixture test gets its own server on a port the system
 * picked, read back through Probed. The asynchronous tests watch two channels, the callbacks
 * gathered in an Inbox and the text the client prints, and wait on these instead of sleeping. They
 * destroy the client before the final checks, so that what they count can no longer change.
 */
#include <sockweave/server_tcp.hpp>
#include <sockweave/socket_tcp.hpp>
#include <sockweave/socket_tcp_async.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <ostream>
#include <string>

#include "console_capture.hpp"
#include "socket_probe.hpp"
#include "support/inbox.hpp"
#include "support/thrown_text.hpp"

namespace {

using kestrino::test::Inbox;
using kestrino::test::runtime_error_text;
using sockweave_test::ConsoleCapture;
using sockweave_test::Probed;
using testing::AnyOf;
using testing::Eq;

constexpr const char* kLoopback = "127.0.0.1";

// Makes one read of at most 64 bytes. A closed peer gives a count of 0 and so an empty string,
// while a failed read gives "<error>", so a test can tell the two apart.
std::string received(const socket_tcp_base& socket) {
    char buffer[64] = {};
    const int count = socket.read_data(buffer, sizeof buffer);
    return count < 0 ? "<error>" : std::string(buffer, static_cast<std::size_t>(count));
}

// A loopback port on which nothing listens.
std::uint16_t closed_port() {
    // Port 0 lets the system choose a free port. The number is read while the server still holds
    // it, and the server closes on return.
    const Probed<server_tcp> briefly{kLoopback, 0};
    return briefly.local_port();
}

class TcpTest : public testing::Test {
protected:
    Probed<server_tcp> server_{kLoopback, 0};
};

TEST_F(TcpTest, AnAcceptedConnectionCarriesDataBothWaysAndSeesThePeerClose) {
    socket_tcp client;
    ASSERT_EQ(client.connect_to_host(kLoopback, server_.local_port()), 0);
    socket_tcp accepted = server_.accept();

    ASSERT_EQ(client.write_data("ping"), 4);
    EXPECT_EQ(received(accepted), "ping");
    ASSERT_EQ(accepted.write_data("pong"), 4);
    EXPECT_EQ(received(client), "pong");
}

TEST_F(TcpTest, APeerThatClosedGivesEndOfDataAndFailedWritesWithoutASignal) {
    // Held by pointer so that the client can be closed in the middle of the test.
    auto client = std::make_unique<socket_tcp>();
    ASSERT_EQ(client->connect_to_host(kLoopback, server_.local_port()), 0);
    socket_tcp accepted = server_.accept();
    client.reset();

    EXPECT_EQ(received(accepted), "");
    // The first write may still be taken; the peer's reset makes a later one fail (SIGPIPE
    // would end this test program instead).
    int result = 0;
    // The loop stops at the first failed write; the limit of 100 turns a write that never fails
    // into a test failure, not a hang.
    for (int attempt = 0; attempt < 100 && result >= 0; ++attempt) result = accepted.write_data("x");
    EXPECT_EQ(result, -1);
}

TEST(TcpConnect, FailsWhereNothingListensOrTheAddressIsUnreadable) {
    socket_tcp refused;
    socket_tcp unreadable;
    EXPECT_EQ(refused.connect_to_host(kLoopback, closed_port()), -1);
    EXPECT_EQ(unreadable.connect_to_host("127.0.0.1.5", 80), -1);
}

struct ServerBindCase {
    const char* name;
    const char* ip;
    bool taken_port;
    friend void PrintTo(const ServerBindCase& c, std::ostream* os) { *os << c.name; }
};

// The inherited listener supplies the occupied port for the port_in_use case.
class ServerBindFails : public TcpTest, public testing::WithParamInterface<ServerBindCase> {};

TEST_P(ServerBindFails, WithBindFailed) {
    // The other cases ask for port 0, so only the address can make the bind fail.
    const std::uint16_t port = GetParam().taken_port ? server_.local_port() : 0;
    EXPECT_EQ(runtime_error_text([&] { server_tcp other{GetParam().ip, port}; }), "Bind failed");
}

INSTANTIATE_TEST_SUITE_P(
    Tcp, ServerBindFails,
    testing::Values(ServerBindCase{"port_in_use", kLoopback, true},
                    ServerBindCase{"address_not_on_this_host", "203.0.113.9", false},
                    ServerBindCase{"not_an_address", "local host", false}),
    [](const auto& info) { return std::string{info.param.name}; });

// --- the asynchronous client ---

class TcpAsyncTest : public TcpTest {
protected:
    void SetUp() override {
        // Set before any connect, so the callback cannot be missed.
        client_->on_connected([this] { connected_.push(1); });
    }

    ConsoleCapture console_;  // outlives the client and its threads
    // Declared before the client for the same reason: members are destroyed in reverse order, and
    // the callback pushes into this inbox.
    Inbox<int> connected_;
    std::unique_ptr<socket_tcp_async> client_ = std::make_unique<socket_tcp_async>();
};

TEST_F(TcpAsyncTest, ConnectsToAListenerAndCallsBackOnce) {
    ASSERT_EQ(client_->connect_to_host(kLoopback, server_.local_port()), 0);
    ASSERT_TRUE(connected_.wait_for_count(1));
    // A second connect on a connected client is refused, and the count below shows that it causes
    // no second callback.
    EXPECT_EQ(client_->connect_to_host(kLoopback, server_.local_port()), -1);

    client_.reset();

    EXPECT_EQ(connected_.items().size(), 1U);
    // A non-blocking connect may finish at once or be still in progress, even on loopback, so
    // either text is right.
    EXPECT_THAT(console_.out(),
                AnyOf(Eq("Connecting...\nConnected to server\n"),
                      Eq("Connecting...\nOperation now in progress\n"
                         "Socket ready to write, connection established\n")));
    EXPECT_EQ(console_.err(), "");
}

TEST_F(TcpAsyncTest, ARefusedConnectIsReportedWithItsErrorAndNeverCallsBack) {
    // The 0 only says that the attempt has begun; the refusal comes later, through the error
    // output.
    ASSERT_EQ(client_->connect_to_host(kLoopback, closed_port()), 0);
    const std::string expected = "Error connecting to server, errno=" + std::to_string(ECONNREFUSED) + "\n";
    ASSERT_TRUE(console_.wait_for_err(expected));

    client_.reset();

    EXPECT_TRUE(connected_.items().empty());
    EXPECT_EQ(console_.err(), expected);
}

TEST_F(TcpAsyncTest, AnUnreadableAddressStartsNothing) {
    EXPECT_EQ(client_->connect_to_host("not an address", 80), -1);
    client_.reset();
    EXPECT_EQ(console_.out(), "");
}

TEST_F(TcpAsyncTest, TheReadThreadDeliversDataAndStopsOnceThePeerCloses) {
    Inbox<std::string> pieces;
    client_->on_data_received([&](std::string data) { pieces.push(std::move(data)); });
    ASSERT_EQ(client_->connect_to_host(kLoopback, server_.local_port()), 0);
    ASSERT_TRUE(connected_.wait_for_count(1));
    {
        // The accepted socket lives only in this block. Leaving it closes the connection, which
        // the read thread then reports.
        socket_tcp accepted = server_.accept();
        client_->read_async();
        EXPECT_THROW(client_->read_async(), std::logic_error);
        ASSERT_EQ(accepted.write_data("hello"), 5);
        // TCP keeps no message borders, so "hello" may come in several pieces; only the joined
        // text counts.
        ASSERT_TRUE(pieces.wait_until([](const std::vector<std::string>& got) {
            std::string all;
            for (const auto& piece : got) all += piece;
            return all == "hello";
        }));
    }
    ASSERT_TRUE(console_.wait_for_out("Connection closed by peer\n"));

    client_.reset();

    const std::string out = console_.out();
    // The first and last place of the message are the same only if it was printed once; the wait
    // above has made sure it is there.
    EXPECT_EQ(out.find("Connection closed by peer"), out.rfind("Connection closed by peer"));
}

}  // namespace
