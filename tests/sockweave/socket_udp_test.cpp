/*
 * Tests the UDP sockets over loopback: delivery through the asynchronous receiver's callback, its
 * shutdown, the bind flags and socket options, and the blocking receive. In the asynchronous tests
 * a datagram goes from a bound sender to the receiver, whose own thread passes it to a callback
 * that stores it in an Inbox, where the test waits for it. Both ends bind to port 0 and the real
 * ports are read back through Probed, so no fixed port is needed. Several tests send a last, valid
 * datagram to prove that earlier ones have been dealt with.
 */
#include <sockweave/socket_udp.hpp>
#include <sockweave/socket_udp_async.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>

#include "socket_probe.hpp"
#include "support/bed_unavailable.hpp"
#include "support/inbox.hpp"

namespace {

using kestrino::test::Inbox;
using sockweave_test::Probed;

constexpr const char* kLoopback = "127.0.0.1";

struct Datagram {
    std::string data;
    std::string ip;
    std::uint16_t port{};
    // Compares data, address and port together, so one check on a list covers content, sender and
    // order.
    friend bool operator==(const Datagram&, const Datagram&) = default;
};

// A bound asynchronous receiver that collects what its callback gets, and a bound sender whose
// port the datagrams must report.
class UdpAsyncTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(receiver_->bind(kLoopback, 0, socket_udp_base::bind_exclusive), 0);
        // The sender is bound too, so that its port is known before the first datagram leaves.
        ASSERT_EQ(sender_.bind(kLoopback, 0, socket_udp_base::bind_exclusive), 0);
        receiver_->on_datagram_received(collect_into(inbox_));
    }

    static socket_udp_async::datagram_handler collect_into(Inbox<Datagram>& inbox) {
        // The handler keeps a reference, so the inbox must outlive the calls made to it.
        return [&inbox](std::string data, std::string ip, std::uint16_t port) {
            inbox.push({std::move(data), std::move(ip), port});
        };
    }

    // Reads the port from receiver_, so it must not be called once a test has destroyed or moved
    // the receiver.
    int send(const std::string& data) {
        return sender_.write_datagram(data, kLoopback, receiver_->local_port());
    }

    Datagram from_sender(std::string data) const {
        return {std::move(data), kLoopback, sender_.local_port()};
    }

    // Declared before the receiver and so destroyed after it: the receive thread is gone before
    // the inbox it fills.
    Inbox<Datagram> inbox_;
    // Held by pointer so that a test can destroy the receiver early or move it to another thread.
    std::unique_ptr<Probed<socket_udp_async>> receiver_ = std::make_unique<Probed<socket_udp_async>>();
    Probed<socket_udp> sender_;
};

struct SizeCase {
    const char* name;
    std::size_t size;
    friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

class DeliveredWhole : public UdpAsyncTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(DeliveredWhole, WithSenderAddressAndPort) {
    std::string payload(GetParam().size, '\0');
    // The bytes run 1, 8, 15 and so on, and repeat only after 256, so most shifts or mix-ups would
    // show. At i = 73 the sum is 512, which gives a zero byte: a payload cut at a terminator would
    // show as well.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 1);

    // For the empty case the result is 0, which is a success here: UDP can carry a datagram
    // without data, and the callback must still run for it.
    ASSERT_EQ(send(payload), static_cast<int>(payload.size()));

    ASSERT_TRUE(inbox_.wait_for_count(1));
    EXPECT_EQ(inbox_.items(), std::vector{from_sender(payload)});
}

INSTANTIATE_TEST_SUITE_P(UdpAsync, DeliveredWhole,
                         testing::Values(SizeCase{"empty", 0}, SizeCase{"one_byte", 1},
                                         SizeCase{"full_buffer", 1024}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(UdpAsyncTest, OversizeDatagramsAreDroppedWholeAndLaterOnesStillArrive) {
    // One byte more than the largest size delivered above. The write reports the full 1025, so the
    // drop happens on the receiving side.
    ASSERT_EQ(send(std::string(1025, 'x')), 1025);
    // Far over the receiver's limit, yet still below the 65507 bytes that one UDP datagram can
    // carry over IPv4.
    ASSERT_EQ(send(std::string(60000, 'y')), 60000);
    ASSERT_EQ(send("after"), 5);

    // Loopback keeps the order, so once "after" is in, the two before it have been dealt with.
    ASSERT_TRUE(inbox_.wait_for_count(1));
    // Exactly one item also rules out that a shortened piece of an oversize datagram was handed
    // over.
    EXPECT_EQ(inbox_.items(), std::vector{from_sender("after")});
}

TEST_F(UdpAsyncTest, DatagramsArriveOneAtATimeInOrder) {
    std::vector<Datagram> sent;
    for (int i = 0; i < 20; ++i) {
        // The expected entry is recorded before the send, and its place in the list is the order
        // in which it must arrive.
        sent.push_back(from_sender("datagram " + std::to_string(i)));
        ASSERT_GT(send(sent.back().data), 0);
    }
    ASSERT_TRUE(inbox_.wait_for_count(sent.size()));
    EXPECT_EQ(inbox_.items(), sent);
}

TEST_F(UdpAsyncTest, WithAReceivePauseBurstsLongerThanOneTakeStillArriveWholeInOrder) {
    receiver_->receive_pause(std::chrono::milliseconds{50});
    std::vector<Datagram> sent;
    // Two bursts of more than one call takes; the second comes once the first was handed over,
    // while the thread may still rest.
    for (int burst = 0; burst < 2; ++burst) {
        for (int i = 0; i < 40; ++i) {
            sent.push_back(from_sender("burst " + std::to_string(burst) + " datagram " + std::to_string(i)));
            ASSERT_GT(send(sent.back().data), 0);
        }
        // The count covers both bursts: 40 after the first and 80 after the second.
        ASSERT_TRUE(inbox_.wait_for_count(sent.size()));
    }
    EXPECT_EQ(inbox_.items(), sent);
}

// Destroying a socket wakes its receive thread out of its wait and its receive pause, so that a
// program with a socket a card does not wait out each one's wait in turn when it stops.
TEST_F(UdpAsyncTest, DestructionDoesNotWaitOutTheReceivePause) {
    // An hour is far beyond the 30 seconds allowed below, so a destructor that waits for the pause
    // cannot pass by luck.
    receiver_->receive_pause(std::chrono::hours{1});
    ASSERT_EQ(send("rest"), 4);
    ASSERT_TRUE(inbox_.wait_for_count(1));  // the thread now rests for an hour

    // Shared with the thread, because a detached thread may still use the promise after this test
    // has returned.
    auto destroyed = std::make_shared<std::promise<void>>();
    // The destructor runs on a thread of its own, so that one that blocks fails the test and does
    // not hang it. The lambda is mutable because reset() changes the captured pointer.
    std::thread destroyer{[socket = std::move(receiver_), destroyed]() mutable {
        socket.reset();
        destroyed->set_value();
    }};
    const bool ended = destroyed->get_future().wait_for(std::chrono::seconds{30}) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the destructor waits out the receive pause";
    if (ended) {
        destroyer.join();
    } else {
        destroyer.detach();  // still inside the hour's pause; the test program ends without it
    }
}

TEST_F(UdpAsyncTest, ANewCallbackReplacesTheOldOne) {
    ASSERT_EQ(send("first"), 5);
    // Waiting here makes sure that "first" went to the old callback before it is replaced.
    ASSERT_TRUE(inbox_.wait_for_count(1));

    Inbox<Datagram> second;
    receiver_->on_datagram_received(collect_into(second));
    ASSERT_EQ(send("second"), 6);

    ASSERT_TRUE(second.wait_for_count(1));
    EXPECT_EQ(second.items(), std::vector{from_sender("second")});
    EXPECT_EQ(inbox_.items(), std::vector{from_sender("first")});
}

TEST_F(UdpAsyncTest, AThrowingCallbackLosesItsDatagramButNotTheThreadAndPrintsNothing) {
    Inbox<Datagram> survivors;
    receiver_->on_datagram_received([&](std::string data, std::string ip, std::uint16_t port) {
        // The exception leaves the callback on the receive thread. That "fine" still arrives
        // afterwards shows that the thread went on.
        if (data == "poison") throw std::runtime_error("bad datagram");
        survivors.push({std::move(data), std::move(ip), port});
    });

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(send("poison"), 6);
    ASSERT_EQ(send("fine"), 4);
    // Kept in a variable so that both captures end before it is checked; a failure message is then
    // not swallowed by them.
    const bool arrived = survivors.wait_for_count(1);
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string output = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(arrived);
    EXPECT_EQ(survivors.items(), std::vector{from_sender("fine")});
    EXPECT_EQ(errors, "");
    EXPECT_EQ(output, "");
}

TEST_F(UdpAsyncTest, DestroyingWhileDatagramsStreamInStopsTheCallbacks) {
    std::atomic<bool> destroyed{false};
    std::atomic<int> late_calls{0};
    Inbox<int> calls;
    receiver_->on_datagram_received([&](std::string, std::string, std::uint16_t) {
        // The flag is set only after the destructor has returned, so a call that sees it came too
        // late.
        if (destroyed) ++late_calls;
        calls.push(1);
    });

    // Read in advance because the flood thread goes on sending while receiver_ is destroyed and
    // must not touch it. For that reason it does not use send() either.
    const std::uint16_t port = receiver_->local_port();
    std::atomic<bool> sending{true};
    std::thread flood{[&] {
        while (sending) sender_.write_datagram("tick", kLoopback, port);
    }};
    // Five calls show that the stream is flowing before the receiver goes. The result is checked
    // only after the join: an early return from an ASSERT would destroy a joinable std::thread and
    // end the program.
    const bool some_arrived = calls.wait_for_count(5);

    receiver_.reset();  // joins the receive thread; AddressSanitizer sees any later use
    destroyed = true;
    // The flood stops only now, so datagrams were still being sent throughout the destruction.
    sending = false;
    flood.join();

    EXPECT_TRUE(some_arrived);
    EXPECT_EQ(late_calls, 0);
}

TEST(UdpAsyncLifetime, AnUnboundSocketNeverCallsBackAndIsDestroyedCleanly) {
    std::atomic<int> calls{0};
    {
        // Without a bind no datagram can wake the socket, so leaving this block tests that
        // destruction does not depend on one.
        socket_udp_async socket;
        socket.on_datagram_received([&](std::string, std::string, std::uint16_t) { ++calls; });
    }
    EXPECT_EQ(calls, 0);
}

// --- binding and options, shared by every UDP socket ---

struct ReuseCase {
    const char* name;
    socket_udp_base::bindflag flag;
    // Where the flag should change the option, this starts at the opposite value, so that a bind
    // that did nothing would fail the test.
    int before;  // SO_REUSEADDR before the bind
    int after;
    friend void PrintTo(const ReuseCase& c, std::ostream* os) { *os << c.name; }
};

class BindReuse : public testing::TestWithParam<ReuseCase> {};

TEST_P(BindReuse, SetsTheReuseOptionAsTheFlagSays) {
    Probed<socket_udp> socket;
    socket.set_option(SO_REUSEADDR, GetParam().before);

    ASSERT_EQ(socket.bind(kLoopback, 0, GetParam().flag), 0);

    EXPECT_EQ(socket.option(SO_REUSEADDR), GetParam().after);
}

// The unchanged flag runs from both start values, since one alone could match by chance. The
// values 7 and -1, outside the named flags, must also leave the option as it was.
INSTANTIATE_TEST_SUITE_P(
    Udp, BindReuse,
    testing::Values(ReuseCase{"default_switches_on", socket_udp_base::bind_default, 0, 1},
                    ReuseCase{"shared_switches_on", socket_udp_base::bind_shared, 0, 1},
                    ReuseCase{"exclusive_switches_off", socket_udp_base::bind_exclusive, 1, 0},
                    ReuseCase{"unchanged_keeps_on", socket_udp_base::bind_unchanged, 1, 1},
                    ReuseCase{"unchanged_keeps_off", socket_udp_base::bind_unchanged, 0, 0},
                    ReuseCase{"unknown_keeps_on", static_cast<socket_udp_base::bindflag>(7), 1, 1},
                    ReuseCase{"unknown_keeps_off", static_cast<socket_udp_base::bindflag>(-1), 0, 0}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(UdpBind, SharedBindsMayShareAPort) {
    Probed<socket_udp> first;
    socket_udp second;
    ASSERT_EQ(first.bind(kLoopback, 0, socket_udp_base::bind_shared), 0);

    // Linux lets two UDP sockets bind the same address and port only if both have SO_REUSEADDR
    // set, which is why both use the shared flag.
    EXPECT_EQ(second.bind(kLoopback, first.local_port(), socket_udp_base::bind_shared), 0);
}

struct FailedBindCase {
    const char* name;
    const char* ip;
    bool taken_port;
    friend void PrintTo(const FailedBindCase& c, std::ostream* os) { *os << c.name; }
};

// A socket holding a port exclusively, for the case of a port in use.
class FailedBind : public testing::TestWithParam<FailedBindCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(holder_.bind(kLoopback, 0, socket_udp_base::bind_exclusive), 0);
    }
    Probed<socket_udp> holder_;
};

TEST_P(FailedBind, ReturnsMinusOneAndLeavesTheSocketUsable) {
    Probed<socket_udp> socket;
    // Port 0 in the other cases leaves the address as the only cause of failure.
    const std::uint16_t port = GetParam().taken_port ? holder_.local_port() : 0;

    EXPECT_EQ(socket.bind(GetParam().ip, port, socket_udp_base::bind_exclusive), -1);

    // A second bind on the same object succeeds only if the failed one left the handle open and
    // unbound.
    ASSERT_EQ(socket.bind(kLoopback, 0, socket_udp_base::bind_exclusive), 0);
    EXPECT_NE(socket.local_port(), 0);
}

// The "localhost" case shows that bind takes numeric addresses and does not look up names.
INSTANTIATE_TEST_SUITE_P(
    Udp, FailedBind,
    testing::Values(FailedBindCase{"port_in_use", kLoopback, true},
                    FailedBindCase{"address_not_on_this_host", "203.0.113.9", false},
                    FailedBindCase{"not_an_address", "localhost", false},
                    FailedBindCase{"empty_address", "", false}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(UdpOptions, BroadcastCanBeSwitchedOnAndOffAgain) {
    Probed<socket_udp> socket;

    ASSERT_EQ(socket.broadcast_enable(true), 0);
    EXPECT_EQ(socket.option(SO_BROADCAST), 1);
    ASSERT_EQ(socket.broadcast_enable(false), 0);
    EXPECT_EQ(socket.option(SO_BROADCAST), 0);
}

// The system reports twice the size asked for (its bookkeeping); plain sizes stop at its cap.
TEST(UdpOptions, ReceiveBufferGrowsWithinTheSystemsCap) {
    Probed<socket_udp> socket;
    // The call returns the size the system reports, not the one asked for: 65536 gives 131072, the
    // same value the option holds afterwards.
    EXPECT_EQ(socket.receive_buffer_size(64 * 1024), 2 * 64 * 1024);
    EXPECT_EQ(socket.option(SO_RCVBUF), 2 * 64 * 1024);
}

TEST(UdpOptions, ReceiveBufferPassesTheSystemsCapWithThePrivilege) {
    if (::geteuid() != 0) KESTRINO_BED_UNAVAILABLE("needs root (CAP_NET_ADMIN)");
    int cap = 0;
    // If the file cannot be read, cap stays 0 and the next check stops the test.
    std::ifstream{"/proc/sys/net/core/rmem_max"} >> cap;
    ASSERT_GT(cap, 0);
    Probed<socket_udp> socket;
    // One MiB above this machine's own cap, so a request held to the cap would return a smaller
    // number.
    EXPECT_EQ(socket.receive_buffer_size(cap + 1024 * 1024), 2 * (cap + 1024 * 1024));
}

TEST(UdpWrite, AnUnreadableAddressSendsNothing) {
    socket_udp socket;
    EXPECT_EQ(socket.write_datagram("data", "not-an-address", 9), -1);
}

TEST(UdpAddress, DottedTextsConvertBothWays) {
    socket_udp socket;
    const int address = socket.inet_pton("192.168.0.17");

    // The result is in network byte order: 192, 168, 0 and 17 are C0, A8, 00 and 11 in
    // hexadecimal. The cast to unsigned keeps the comparison free of the int's sign.
    EXPECT_EQ(static_cast<unsigned int>(address), htonl(0xC0A80011u));
    EXPECT_EQ(socket.inet_ntop(static_cast<unsigned int>(address)), "192.168.0.17");
    EXPECT_EQ(static_cast<unsigned int>(socket.inet_pton("192.168.0")), INADDR_NONE);
}

// --- the blocking receive ---

class UdpBlockingRead : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(receiver_.bind(kLoopback, 0, socket_udp_base::bind_exclusive), 0);
        ASSERT_EQ(sender_.bind(kLoopback, 0, socket_udp_base::bind_exclusive), 0);
        // Bounds the failing receives below; no datagram is ever waited for this long.
        const timeval limit{.tv_sec = 0, .tv_usec = 20'000};
        ::setsockopt(receiver_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    Probed<socket_udp> receiver_;
    Probed<socket_udp> sender_;
    char buffer_[64] = {};
    // This address and the port below belong to no socket here, so a test can see whether a
    // receive has overwritten them.
    std::string ip_ = "10.9.8.7";
    std::uint16_t port_ = 4242;
};

TEST_F(UdpBlockingRead, ReturnsTheDatagramAndItsSender) {
    ASSERT_EQ(sender_.write_datagram("hello", kLoopback, receiver_.local_port()), 5);

    ASSERT_EQ(receiver_.read_datagram(buffer_, sizeof buffer_, ip_, port_), 5);

    EXPECT_EQ(std::string(buffer_, 5), "hello");
    EXPECT_EQ(ip_, kLoopback);
    EXPECT_EQ(port_, sender_.local_port());
}

TEST_F(UdpBlockingRead, AFailedReceiveReportsNoSender) {
    // Nothing was sent, so the receive ends by the time limit set in SetUp. The old address and
    // port must be cleared, not left as if they named a sender.
    EXPECT_EQ(receiver_.read_datagram(buffer_, sizeof buffer_, ip_, port_), -1);
    EXPECT_EQ(ip_, "0.0.0.0");
    EXPECT_EQ(port_, 0);
}

TEST_F(UdpBlockingRead, ADatagramLongerThanTheBufferFailsAndIsConsumed) {
    // One byte more than the 64 that buffer_ holds.
    ASSERT_EQ(sender_.write_datagram(std::string(65, 'x'), kLoopback, receiver_.local_port()), 65);
    ASSERT_EQ(sender_.write_datagram("next", kLoopback, receiver_.local_port()), 4);

    EXPECT_EQ(receiver_.read_datagram(buffer_, sizeof buffer_, ip_, port_), -1);
    EXPECT_EQ(ip_, "0.0.0.0");
    // Getting "next" here shows that the failed receive took the long datagram off the queue, so
    // it cannot block those behind it.
    ASSERT_EQ(receiver_.read_datagram(buffer_, sizeof buffer_, ip_, port_), 4);
    EXPECT_EQ(std::string(buffer_, 4), "next");
}

}  // namespace
