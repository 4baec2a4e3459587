/*
 * Tests address recognition, then the socket helpers on connected pairs made in the process, so no
 * network is involved. The receive tests turn on three outcomes: an error, a success without a
 * value (nothing to read yet) and a success with a byte count, where 0 means the stream has ended.
 */
#include "platform/socket.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>

namespace kestrino::platform {
namespace {

using namespace std::chrono_literals;

TEST(IsIpAddress, TellsAddressLiteralsFromNames) {
    struct Case {
        const char* text;
        bool address;
    };
    // Brackets and a zone suffix make a text no address here, even around a valid IPv6 literal.
    for (const auto& c : {Case{"127.0.0.1", true}, Case{"::1", true}, Case{"2001:db8::7", true},
                          Case{"[::1]", false}, Case{"fe80::1%eth0", false}, Case{"cloud.example", false},
                          Case{"1.2.3", false}, Case{"", false}})
        EXPECT_EQ(is_ip_address(c.text), c.address) << c.text;
}

// The proxy pump tells "nothing for now" from "the peer has closed" from a failure.
TEST(SocketSteps, TellWouldWaitFromClosed) {
    auto pair = socket_pair();
    ASSERT_TRUE(pair);
    auto& [ours, theirs] = *pair;
    // Without this the first receive, made before anything is sent, would block.
    set_nonblocking(ours.get());
    std::array<std::byte, 8> buf{};

    auto nothing = receive_some(ours.get(), buf);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->has_value());

    ASSERT_TRUE(send_all(theirs.get(), "hello"));
    const SocketWait wait{.fd = ours.get(), .read = true};
    wait_for_sockets(std::span{&wait, 1}, 5s);
    auto got = receive_some(ours.get(), buf);
    ASSERT_TRUE(got);
    // The fallback differs from the expected count, so a missing value fails the check too; below,
    // 99 does the same where 0 is expected.
    EXPECT_EQ(got->value_or(0), 5u);

    // Replacing the descriptor with an empty one closes the peer's end, which the next receive
    // reports as 0 bytes.
    theirs = UniqueFd{};
    auto closed = receive_some(ours.get(), buf);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->value_or(99), 0u);
    auto sent = send_some(ours.get(), std::span{buf}.first(1));
    EXPECT_FALSE(sent) << "a write to a peer that has gone fails instead of raising SIGPIPE";
}

TEST(SocketCutter, CutEndsABlockedReceiveAndEveryLaterOne) {
    auto pair = socket_pair();
    ASSERT_TRUE(pair);
    auto& [ours, theirs] = *pair;
    // Bounds the blocking receive below should the cut not work.
    set_socket_timeouts(ours.get(), 10s);
    SocketCutter cutter;
    std::array<std::byte, 8> buf{};
    {
        // Ties the socket to the cutter, so it must exist before the cut to cover the case of a
        // socket already in use.
        CutScope scope{&cutter, ours.get()};
        cutter.cut();
        auto got = receive_some(ours.get(), buf);  // would block for 10 s without the cut
        ASSERT_TRUE(got);
        EXPECT_EQ(got->value_or(99), 0u);
    }
    EXPECT_TRUE(cutter.is_cut());
    auto later = socket_pair();
    ASSERT_TRUE(later);
    CutScope scope{&cutter, later->first.get()};
    auto got = receive_some(later->first.get(), buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value_or(99), 0u) << "a socket handed over after the cut is cut at once";
}

}  // namespace
}  // namespace kestrino::platform
