#include "util/notify.hpp"
#include "util/runtime.hpp"

#include "util/async_helpers.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

namespace kestrino::util {
namespace {

using test::get_or_fail;
using test::run_until_idle;

// Single-threaded, so every step is deterministic. The Notify outlives the io_context, whose
// destruction ends the waits still pending.
class NotifyTest : public testing::Test {
protected:
    // Starts a coroutine that waits `times` times and counts each wake-up.
    std::future<void> wait_times(int times, int& count, asio::cancellation_slot slot = {}) {
        return asio::co_spawn(
            io_,
            [this, times, &count]() -> asio::awaitable<void> {
                for (int i = 0; i < times; ++i) {
                    co_await notify_.notified();
                    ++count;
                }
            },
            asio::bind_cancellation_slot(slot, asio::use_future));
    }

    Notify notify_;
    asio::io_context io_;
};

TEST_F(NotifyTest, KeepsAtMostOnePermit) {
    notify_.notify_one();
    notify_.notify_one();
    notify_.notify_one();
    int count = 0;
    auto done = wait_times(2, count);
    run_until_idle(io_);
    EXPECT_EQ(count, 1);  // three signals while nobody waited leave one permit

    notify_.notify_one();
    run_until_idle(io_);
    EXPECT_EQ(count, 2);
    EXPECT_NO_THROW(get_or_fail(done));
}

TEST_F(NotifyTest, EachSignalWakesOneWaiterInArrivalOrder) {
    int first = 0;
    int second = 0;
    auto a = wait_times(1, first);
    run_until_idle(io_);
    auto b = wait_times(1, second);
    run_until_idle(io_);

    notify_.notify_one();
    run_until_idle(io_);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);

    notify_.notify_one();
    run_until_idle(io_);
    EXPECT_EQ(second, 1);
}

// A waiter that is cancelled must not swallow a signal, whether the signal comes after the
// cancellation or reaches the waiter between its cancellation and its resumption.
struct CancelCase {
    const char* name;
    void (*between)(asio::io_context&);  // what runs between the cancelled wait and the signal
};

void nothing(asio::io_context&) {}

class NotifyCancelled : public NotifyTest, public testing::WithParamInterface<CancelCase> {};

TEST_P(NotifyCancelled, PassesTheSignalToTheNextWaiter) {
    asio::cancellation_signal cancel_first;
    int first = 0;
    int second = 0;
    auto a = wait_times(1, first, cancel_first.slot());
    run_until_idle(io_);
    auto b = wait_times(1, second);
    run_until_idle(io_);

    cancel_first.emit(asio::cancellation_type::terminal);
    io_.poll_one();  // co_spawn delivers the cancellation through the coroutine's executor
    GetParam().between(io_);
    notify_.notify_one();
    run_until_idle(io_);

    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_THROW(get_or_fail(a), boost::system::system_error);
}

const CancelCase kCancelCases[] = {
    {"signal_after_cancellation", run_until_idle},
    {"signal_before_resumption", nothing},
};
INSTANTIATE_TEST_SUITE_P(Notify, NotifyCancelled, testing::ValuesIn(kCancelCases),
                         [](const auto& i) { return std::string{i.param.name}; });

// Two coroutines on different strands of a multi-threaded runtime hand the turn back and forth;
// a lost wake-up anywhere would stall the exchange.
TEST(Notify, PingPongAcrossThreadsLosesNoSignal) {
    constexpr int kRounds = 2000;
    Runtime rt{4, 1};
    Notify ping;
    Notify pong;
    auto server = asio::co_spawn(
        asio::make_strand(rt.io()),
        [&]() -> asio::awaitable<int> {
            int served = 0;
            for (int i = 0; i < kRounds; ++i) {
                co_await ping.notified();
                ++served;
                pong.notify_one();
            }
            co_return served;
        },
        asio::use_future);
    auto client = asio::co_spawn(
        asio::make_strand(rt.io()),
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
                ping.notify_one();
                co_await pong.notified();
            }
        },
        asio::use_future);
    EXPECT_NO_THROW(get_or_fail(client));
    EXPECT_EQ(get_or_fail(server), kRounds);
}

// A parked wait shares the Notify's state: the Notify may go away under it, and the wait, once
// cancelled, leaves a queue that still exists.
TEST(Notify, WaitParkedOnANotifyThatIsGoneEndsCleanlyWhenCancelled) {
    asio::io_context io;
    auto notify = std::make_unique<Notify>();
    asio::cancellation_signal cancel;
    auto done = asio::co_spawn(io, notify->notified(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    run_until_idle(io);
    notify.reset();
    cancel.emit(asio::cancellation_type::terminal);
    run_until_idle(io);
    try {
        get_or_fail(done);
        FAIL() << "a cancelled wait ends with operation_aborted";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
}

}  // namespace
}  // namespace kestrino::util
