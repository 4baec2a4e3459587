/*
 * Raises real signals in the test process and checks how an awaitable wait reports them. The
 * fixture spawns the wait on its own io_context, and nothing advances until a test polls or runs
 * that context. The tests cover a signal during the wait, one before it, a cancelled wait and a
 * wait that loses a race.
 */
#include "platform/termination_signals.hpp"

#include <csignal>
#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace kestrino::platform {
namespace {

using namespace std::chrono_literals;

class TerminationSignalsTest : public testing::Test {
protected:
    // Starts a wait; its result lands in `result_`.
    void start_wait() {
        asio::co_spawn(
            ioc_, [this]() -> asio::awaitable<void> { result_ = co_await signals_.wait(); },
            [](std::exception_ptr e) {
                // Rethrown out of the running context, so an exception in the coroutine fails the
                // test.
                if (e) std::rethrow_exception(e);
            });
    }

    asio::io_context ioc_;
    // Declared after the context whose executor it uses, and so destroyed before it.
    TerminationSignals signals_{ioc_.get_executor()};
    // Empty until the wait ends; then it holds either the signal number or an error, hence the
    // double dereference in the tests.
    std::optional<util::Result<int>> result_;
};

class SignalArrives : public TerminationSignalsTest, public testing::WithParamInterface<int> {};

TEST_P(SignalArrives, WhileWaitingEndsTheWaitWithItsNumber) {
    start_wait();
    ioc_.poll();  // the wait is now pending
    ASSERT_FALSE(result_.has_value());
    ASSERT_EQ(std::raise(GetParam()), 0);
    // Returns as soon as no work is left; 10 s is only the upper bound.
    ioc_.run_for(10s);
    ASSERT_TRUE(result_.has_value());
    ASSERT_TRUE(result_->has_value()) << result_->error().chain();
    EXPECT_EQ(**result_, GetParam());
}

TEST_P(SignalArrives, BeforeTheWaitIsKeptForIt) {
    // The fixture's signals_ already exists here, so its constructor alone must catch the signal;
    // by default either one would end the process.
    ASSERT_EQ(std::raise(GetParam()), 0);
    start_wait();
    ioc_.run_for(10s);
    ASSERT_TRUE(result_.has_value());
    ASSERT_TRUE(result_->has_value()) << result_->error().chain();
    EXPECT_EQ(**result_, GetParam());
}

INSTANTIATE_TEST_SUITE_P(TerminationSignals, SignalArrives, testing::Values(SIGINT, SIGTERM),
                         [](const auto& i) { return i.param == SIGINT ? "SIGINT" : "SIGTERM"; });

TEST_F(TerminationSignalsTest, CancelledWaitIsAnError) {
    start_wait();
    ioc_.poll();
    signals_.cancel();
    ioc_.run_for(10s);
    ASSERT_TRUE(result_.has_value());
    EXPECT_TRUE(result_->has_error());
}

// The Ctrl+C watcher races the wait against shut-down; when shut-down wins, nothing of the wait may
// be left pending (the runtime would never run out of work).
TEST_F(TerminationSignalsTest, WaitLosingARaceLeavesNothingPending) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<std::size_t> winner;
    asio::co_spawn(
        ioc_,
        [&]() -> asio::awaitable<void> {
            // Already expired, so the race ends without any signal being raised.
            asio::steady_timer shutdown{ioc_, 0s};
            // The operator cancels the loser and resumes only when both sides have finished. The
            // variant's index names the winner: 0 for the signal, 1 for the timer.
            auto done = co_await (signals_.wait() || shutdown.async_wait(asio::use_awaitable));
            winner = done.index();
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    ioc_.run_for(10s);
    // A context is stopped when it runs out of work, but not when run_for merely reaches its time
    // limit, so a leftover wait would show here.
    EXPECT_TRUE(ioc_.stopped()) << "the signal wait was not cancelled";
    EXPECT_EQ(winner, 1u);
}

}  // namespace
}  // namespace kestrino::platform
