/*
 * Checks a channel that carries at most one value from a sender to a receiver. The sender's send
 * reports whether the value was taken, and awaiting receive yields an optional that is empty when
 * no value can come. An end is dropped by moving it into a local of an inner scope, so that it
 * goes at the closing brace. Where an io_context is used, coroutines advance only while the test
 * drives it, which fixes the order of events.
 */
#include "util/oneshot.hpp"
#include "util/runtime.hpp"

#include "util/async_helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kestrino::util {
namespace {

using test::get_or_fail;
using test::run_until_idle;

TEST(Oneshot, ValueSentFromAPlainThreadReachesTheWaitingCoroutine) {
    Runtime rt{2, 1};
    auto [tx, rx] = make_oneshot<std::string>();
    std::latch waiting{1};
    auto got = asio::co_spawn(
        rt.executor(),
        [rx = std::move(rx), &waiting]() mutable -> asio::awaitable<std::optional<std::string>> {
            // Counted down just before the wait, so the send may find the receiver already
            // suspended or still on its way there; the result must be the same.
            waiting.count_down();
            co_return co_await rx.receive();
        },
        asio::use_future);
    waiting.wait();
    auto sent = std::async(std::launch::async, [tx = std::move(tx)]() mutable { return tx.send("reply"); });
    EXPECT_TRUE(get_or_fail(sent));
    EXPECT_EQ(get_or_fail(got), "reply");
}

// The sender may be dropped before the receiver starts waiting or while it waits.
struct DropCase {
    const char* name;
    void (*between)(asio::io_context&);  // runs after the receiver starts, before the drop
};

// Leaves the started coroutine queued in the io_context, so the sender is gone before the body of
// receive first runs.
void nothing(asio::io_context&) {}

class OneshotDropped : public testing::TestWithParam<DropCase> {};

TEST_P(OneshotDropped, ReceiverGetsNothing) {
    asio::io_context io;
    auto [tx, rx] = make_oneshot<int>();
    auto got = asio::co_spawn(io, rx.receive(), asio::use_future);
    GetParam().between(io);
    {
        auto gone = std::move(tx);
    }
    run_until_idle(io);
    EXPECT_EQ(get_or_fail(got), std::nullopt);
}

const DropCase kDropCases[] = {
    {"before_waiting", nothing},
    {"while_waiting", run_until_idle},
};
INSTANTIATE_TEST_SUITE_P(Oneshot, OneshotDropped, testing::ValuesIn(kDropCases),
                         [](const auto& i) { return std::string{i.param.name}; });

TEST(Oneshot, SendFailsWhenTheReceiverIsGoneAndDropsTheValue) {
    auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
    {
        auto gone = std::move(rx);
    }
    auto value = std::make_shared<int>(1);
    std::weak_ptr<int> watch = value;
    // The moved pointer was the only owner, so an expired watch shows that the failed send
    // destroyed the value and kept no copy.
    EXPECT_FALSE(tx.send(std::move(value)));
    EXPECT_TRUE(watch.expired());
}

TEST(Oneshot, OnlyTheFirstSendCounts) {
    asio::io_context io;
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_TRUE(tx.send(1));
    EXPECT_FALSE(tx.send(2));
    auto first = asio::co_spawn(io, rx.receive(), asio::use_future);
    run_until_idle(io);
    EXPECT_EQ(get_or_fail(first), 1);
    auto again = asio::co_spawn(io, rx.receive(), asio::use_future);
    run_until_idle(io);
    EXPECT_EQ(get_or_fail(again), std::nullopt);
}


TEST(Oneshot, SenderSeesItsReceiverGo) {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());

    // The receiver stays alive here under the name waiting, so is_closed can turn true only
    // because of the send.
    auto [spent, waiting] = make_oneshot<int>();
    EXPECT_TRUE(spent.send(1));
    EXPECT_TRUE(spent.is_closed());  // nothing more can arrive from a spent sender
}

}  // namespace
}  // namespace kestrino::util
