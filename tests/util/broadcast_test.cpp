#include "util/broadcast.hpp"
#include "util/runtime.hpp"

#include "util/async_helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrino::util {
namespace {

using test::get_or_fail;
using test::run_until_idle;
using Results = std::vector<BroadcastResult<int>>;

// Everything that can be taken now, up to and including Closed.
Results drain(BroadcastReceiver<int>& rx) {
    Results out;
    while (auto r = rx.try_recv()) {
        out.push_back(*r);
        if (std::holds_alternative<Closed>(*r)) break;
    }
    return out;
}

TEST(Broadcast, EveryReceiverSeesEveryMessageSentAfterItSubscribed) {
    auto [tx, early] = make_broadcast<int>(8);
    EXPECT_EQ(tx.send(1), 1U);
    auto late = tx.subscribe();
    EXPECT_EQ(tx.send(2), 2U);
    EXPECT_EQ(tx.send(3), 2U);
    {
        auto dropped = std::move(tx);
    }
    EXPECT_EQ(drain(early), (Results{1, 2, 3, Closed{}}));
    EXPECT_EQ(drain(late), (Results{2, 3, Closed{}}));
}

TEST(Broadcast, ClosesOnlyWhenTheLastSenderCopyIsGone) {
    auto [tx, rx] = make_broadcast<int>(4);
    std::optional<BroadcastSender<int>> copy{tx};
    {
        auto gone = std::move(tx);
    }
    EXPECT_EQ(rx.try_recv(), std::nullopt);  // a copy still lives: open and empty
    copy->send(5);
    copy.reset();
    EXPECT_EQ(drain(rx), (Results{5, Closed{}}));
}

TEST(Broadcast, MessageWithoutReceiversIsDropped) {
    auto [tx, rx] = make_broadcast<int>(4);
    {
        auto gone = std::move(rx);
    }
    EXPECT_EQ(tx.send(1), 0U);
    auto rx2 = tx.subscribe();
    tx.send(2);
    EXPECT_EQ(drain(rx2), (Results{2}));
}

struct LagCase {
    const char* name;
    std::size_t capacity;
    int sent;  // messages 0..sent-1, then the sender is dropped
    Results expected;
};

class BroadcastLag : public testing::TestWithParam<LagCase> {};

TEST_P(BroadcastLag, ReportsTheMissedCountThenGoesOnWithTheOldestKept) {
    auto [tx, rx] = make_broadcast<int>(GetParam().capacity);
    for (int i = 0; i < GetParam().sent; ++i) tx.send(i);
    {
        auto gone = std::move(tx);
    }
    EXPECT_EQ(drain(rx), GetParam().expected);
}

const LagCase kLagCases[] = {
    {"within_capacity", 4, 4, {0, 1, 2, 3, Closed{}}},
    {"one_over", 4, 5, {Lagged{1}, 1, 2, 3, 4, Closed{}}},
    {"far_behind", 2, 10, {Lagged{8}, 8, 9, Closed{}}},
    {"capacity_one", 1, 3, {Lagged{2}, 2, Closed{}}},
};
INSTANTIATE_TEST_SUITE_P(Broadcast, BroadcastLag, testing::ValuesIn(kLagCases),
                         [](const auto& i) { return std::string{i.param.name}; });

TEST(Broadcast, LagIsCountedPerReceiver) {
    auto [tx, slow] = make_broadcast<int>(2);
    auto fast = tx.subscribe();
    for (int i = 0; i < 3; ++i) {
        tx.send(i);
        EXPECT_EQ(fast.try_recv(), BroadcastResult<int>{i});
    }
    EXPECT_EQ(drain(slow), (Results{Lagged{1}, 1, 2}));
}

TEST(Broadcast, RecvWaitsForTheNextMessageAndForTheClose) {
    asio::io_context io;
    auto [tx, rx] = make_broadcast<int>(4);
    auto got = asio::co_spawn(
        io,
        [&rx = rx]() -> asio::awaitable<Results> {
            Results out;
            out.push_back(co_await rx.recv());
            out.push_back(co_await rx.recv());
            co_return out;
        },
        asio::use_future);
    run_until_idle(io);
    tx.send(7);
    run_until_idle(io);
    {
        auto gone = std::move(tx);
    }
    run_until_idle(io);
    EXPECT_EQ(get_or_fail(got), (Results{7, Closed{}}));
}

// A receiver moved away while its recv() is parked: the parked recv() still gets the next message,
// and the new owner goes on with the one after it.
TEST(Broadcast, ReceiverMovedWhileItsRecvWaitsLosesNothing) {
    asio::io_context io;
    auto [tx, rx] = make_broadcast<int>(4);
    auto first = asio::co_spawn(io, rx.recv(), asio::use_future);
    run_until_idle(io);
    auto moved = std::move(rx);  // the receiver the wait started from is empty now
    tx.send(1);
    tx.send(2);
    run_until_idle(io);
    EXPECT_EQ(get_or_fail(first), BroadcastResult<int>{1});
    EXPECT_EQ(moved.try_recv(), BroadcastResult<int>{2});
}

// A receiver dropped while its recv() waits: the wait ends with Closed and the channel holds
// nothing for it.
TEST(Broadcast, ReceiverDroppedWhileItsRecvWaitsEndsItWithClosed) {
    asio::io_context io;
    auto [tx, rx] = make_broadcast<int>(4);
    auto other = tx.subscribe();
    auto pending = asio::co_spawn(io, rx.recv(), asio::use_future);
    run_until_idle(io);
    { auto gone = std::move(rx); }
    run_until_idle(io);
    EXPECT_EQ(get_or_fail(pending), BroadcastResult<int>{Closed{}});
    EXPECT_EQ(tx.send(3), 1u);
    EXPECT_EQ(other.try_recv(), BroadcastResult<int>{3});
}

// The image save queue carries whole image messages: a message must be freed as soon as every
// receiver has taken it or gone, not kept until it falls out of the window.
TEST(Broadcast, MessageIsFreedOnceEveryReceiverHasTakenItOrGone) {
    auto [tx, reader] = make_broadcast<std::shared_ptr<int>>(8);
    auto other = tx.subscribe();
    auto payload = std::make_shared<int>(42);
    std::weak_ptr<int> watch = payload;
    tx.send(std::move(payload));

    EXPECT_TRUE(reader.try_recv().has_value());
    EXPECT_FALSE(watch.expired());  // `other` has not taken it yet
    EXPECT_TRUE(other.try_recv().has_value());
    EXPECT_TRUE(watch.expired());

    auto unread = std::make_shared<int>(43);
    watch = unread;
    tx.send(std::move(unread));
    EXPECT_TRUE(reader.try_recv().has_value());
    {
        auto gone = std::move(other);
    }
    EXPECT_TRUE(watch.expired());
}

// Receivers on the runtime's threads and a sender on a plain thread: with room for everything,
// each receiver sees every message in order; with little room, each sees a rising sequence whose
// values and reported gaps add up to everything sent.
struct Tally {
    std::vector<int> values;
    std::uint64_t missed = 0;
};

asio::awaitable<Tally> collect(BroadcastReceiver<int> rx) {
    Tally tally;
    for (;;) {
        auto r = co_await rx.recv();
        if (std::holds_alternative<Closed>(r)) co_return tally;
        if (auto* lag = std::get_if<Lagged>(&r))
            tally.missed += lag->missed;
        else
            tally.values.push_back(std::get<int>(r));
    }
}

struct ThreadCase {
    const char* name;
    std::size_t capacity;
};

class BroadcastAcrossThreads : public testing::TestWithParam<ThreadCase> {};

TEST_P(BroadcastAcrossThreads, ReceiversAccountForEveryMessage) {
    constexpr int kMessages = 5000;
    Runtime rt{4, 1};
    auto [tx, first] = make_broadcast<int>(GetParam().capacity);
    auto a = asio::co_spawn(rt.executor(), collect(std::move(first)), asio::use_future);
    auto b = asio::co_spawn(rt.executor(), collect(tx.subscribe()), asio::use_future);
    std::thread sender{[tx = std::move(tx)]() mutable {
        for (int i = 0; i < kMessages; ++i) tx.send(i);
    }};
    sender.join();

    for (auto* f : {&a, &b}) {
        auto tally = get_or_fail(*f);
        EXPECT_TRUE(std::is_sorted(tally.values.begin(), tally.values.end()));
        EXPECT_EQ(std::adjacent_find(tally.values.begin(), tally.values.end()), tally.values.end());
        EXPECT_EQ(tally.values.size() + tally.missed, static_cast<std::size_t>(kMessages));
        ASSERT_FALSE(tally.values.empty());
        EXPECT_EQ(tally.values.back(), kMessages - 1);  // whatever was missed, the latest arrives
    }
}

TEST(Broadcast, RoomForEverythingMeansNothingIsMissed) {
    constexpr int kMessages = 3000;
    Runtime rt{4, 1};
    auto [tx, first] = make_broadcast<int>(kMessages);
    auto a = asio::co_spawn(rt.executor(), collect(std::move(first)), asio::use_future);
    std::thread sender{[tx = std::move(tx)]() mutable {
        for (int i = 0; i < kMessages; ++i) tx.send(i);
    }};
    sender.join();
    auto tally = get_or_fail(a);
    EXPECT_EQ(tally.missed, 0U);
    ASSERT_EQ(tally.values.size(), static_cast<std::size_t>(kMessages));
    EXPECT_EQ(tally.values.front(), 0);
    EXPECT_EQ(tally.values.back(), kMessages - 1);
}

const ThreadCase kThreadCases[] = {
    {"status_channel", 8},
    {"save_queue", 64},
};
INSTANTIATE_TEST_SUITE_P(Broadcast, BroadcastAcrossThreads, testing::ValuesIn(kThreadCases),
                         [](const auto& i) { return std::string{i.param.name}; });

TEST(Broadcast, ZeroCapacityIsRefused) { EXPECT_THROW(make_broadcast<int>(0), std::invalid_argument); }

}  // namespace
}  // namespace kestrino::util
