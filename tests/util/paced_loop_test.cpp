#include "util/paced_loop.hpp"

#include "util/async_helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace kestrino::util {
namespace {

using namespace std::chrono_literals;

// The loop runs on a single-threaded io_context driven by hand; timers are real but short.
TEST(PacedLoop, PausesBeforeEachWorkAndEndsAtTheNextWaitAfterCancellation) {
    asio::io_context io;
    CancellationToken stop;
    std::vector<std::chrono::steady_clock::time_point> worked;
    bool ended = false;
    const auto start = std::chrono::steady_clock::now();
    auto work = [&]() -> asio::awaitable<void> {
        worked.push_back(std::chrono::steady_clock::now());
        // Cancelled during the third work: the work still runs to its end.
        if (worked.size() == 3) stop.cancel();
        asio::steady_timer busy{co_await asio::this_coro::executor, 20ms};
        co_await busy.async_wait(asio::use_awaitable);
    };
    asio::co_spawn(io, pause_then_work(stop, 30ms, work), [&](std::exception_ptr e) { ended = !e; });
    io.run_for(5s);
    ASSERT_TRUE(ended);
    ASSERT_EQ(worked.size(), 3u);
    // The first work comes one pause after the start, each later one a pause after the last work ended.
    EXPECT_GE(worked[0] - start, 30ms);
    EXPECT_GE(worked[1] - worked[0], 50ms);
    EXPECT_GE(worked[2] - worked[1], 50ms);
}

TEST(PacedLoop, WaitThenWorkHandsOverEveryValueAndStopsWhenTheTokenWins) {
    asio::io_context io;
    CancellationToken stop;
    int next = 0;
    std::vector<int> seen;
    auto wait = [&]() -> asio::awaitable<int> {
        // Never completes after the third value: only the token can end the loop.
        if (next == 3) {
            asio::steady_timer forever{co_await asio::this_coro::executor, 1h};
            co_await forever.async_wait(asio::use_awaitable);
        }
        co_return next++;
    };
    auto work = [&](int value) -> asio::awaitable<void> {
        seen.push_back(value);
        if (seen.size() == 3) stop.cancel();
        co_return;
    };
    bool ended = false;
    asio::co_spawn(io, wait_then_work(stop, wait, work), [&](std::exception_ptr e) { ended = !e; });
    io.run_for(5s);
    EXPECT_TRUE(ended);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace kestrino::util
