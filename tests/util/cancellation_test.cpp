#include "util/cancellation.hpp"
#include "util/runtime.hpp"

#include "util/async_helpers.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace kestrino::util {
namespace {

using namespace std::chrono_literals;
using test::get_or_fail;
using test::kGuard;

// Coroutines on several strands of a multi-threaded runtime, coroutines on a second io_context and
// a plain thread all wait on copies of one token; one cancel from yet another thread wakes them
// all, each coroutine on its own executor.
TEST(CancellationToken, CancelWakesEveryWaiterOnItsOwnExecutor) {
    Runtime rt{4, 2};
    asio::io_context other;
    auto keep = asio::make_work_guard(other);
    std::thread other_thread{[&] { other.run(); }};

    CancellationToken token;
    constexpr int kStrandWaiters = 8;
    constexpr int kOtherWaiters = 4;
    std::latch parked{kStrandWaiters + kOtherWaiters + 1};
    std::vector<std::future<bool>> woke;  // true when resumed on the waiter's own executor

    for (int i = 0; i < kStrandWaiters; ++i) {
        auto strand = asio::make_strand(rt.io());
        woke.push_back(asio::co_spawn(
            strand,
            [strand, token, &parked]() -> asio::awaitable<bool> {
                parked.count_down();
                co_await token.wait();
                co_return strand.running_in_this_thread();
            },
            asio::use_future));
    }
    for (int i = 0; i < kOtherWaiters; ++i) {
        woke.push_back(asio::co_spawn(
            other,
            [&other, token, &parked]() -> asio::awaitable<bool> {
                parked.count_down();
                co_await token.wait();
                co_return other.get_executor().running_in_this_thread();
            },
            asio::use_future));
    }
    auto blocking_waiter = std::async(std::launch::async, [token, &parked] {
        parked.count_down();
        return token.wait_for(kGuard);
    });

    parked.wait();
    std::thread{[copy = token] { copy.cancel(); }}.join();

    for (auto& w : woke) EXPECT_TRUE(get_or_fail(w));
    EXPECT_TRUE(get_or_fail(blocking_waiter));
    EXPECT_TRUE(token.is_cancelled());

    keep.reset();
    other_thread.join();
}

TEST(CancellationToken, CancelIsFinalAndSharedByEveryCopy) {
    CancellationToken token;
    const CancellationToken copy = token;
    EXPECT_FALSE(copy.is_cancelled());
    EXPECT_FALSE(copy.wait_for(1ms));  // not cancelled: the time runs out

    token.cancel();
    token.cancel();
    EXPECT_TRUE(copy.is_cancelled());
    EXPECT_TRUE(copy.wait_for(0ms));
    EXPECT_FALSE(CancellationToken{}.is_cancelled());  // a new token has state of its own

    asio::io_context io;
    auto late = asio::co_spawn(io, copy.wait(), asio::use_future);
    io.run();
    EXPECT_NO_THROW(get_or_fail(late));
}

// A wait ended by asio's cancellation reports operation_aborted and leaves nothing behind: the
// later cancel of the token touches no freed waiter.
TEST(CancellationToken, WaitEndsWithOperationAbortedWhenItsOperationIsCancelled) {
    CancellationToken token;
    asio::io_context io;
    asio::cancellation_signal signal;
    auto waited = asio::co_spawn(io, token.wait(), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    test::run_until_idle(io);

    signal.emit(asio::cancellation_type::terminal);
    test::run_until_idle(io);
    try {
        get_or_fail(waited);
        FAIL() << "a cancelled wait must not complete normally";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    token.cancel();
    test::run_until_idle(io);
}

}  // namespace
}  // namespace kestrino::util
