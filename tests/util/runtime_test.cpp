#include "util/blocking.hpp"
#include "util/broadcast.hpp"
#include "util/cancellation.hpp"
#include "util/notify.hpp"
#include "util/runtime.hpp"

#include "util/async_helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrino::util {
namespace {

using namespace std::chrono_literals;
using test::get_or_fail;
using test::kGuard;
using test::run_guarded;

asio::awaitable<int> forty_two() { co_return 42; }

asio::awaitable<int> fails() {
    throw std::runtime_error{"Failed to open database"};
    co_return 0;
}

asio::awaitable<std::string> thread_name() {
    std::array<char, 16> name{};
    pthread_getname_np(pthread_self(), name.data(), name.size());
    co_return std::string{name.data()};
}

TEST(Runtime, BlockOnReturnsTheValueFromAWorkerThread) {
    Runtime rt{2, 1};
    EXPECT_EQ(rt.block_on(forty_two()), 42);
    EXPECT_EQ(rt.block_on(thread_name()), "kestrino-worker");
}

TEST(Runtime, BlockOnRethrowsTheTasksException) {
    Runtime rt{2, 1};
    try {
        rt.block_on(fails());
        FAIL() << "block_on must rethrow";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to open database");
    }
}

TEST(Runtime, BlockOnFromAWorkerIsRefusedInsteadOfDeadlocking) {
    Runtime rt{1, 1};
    auto nested = rt.block_on([](Runtime& rt) -> asio::awaitable<bool> {
        try {
            rt.block_on(forty_two());
        } catch (const std::logic_error&) {
            co_return true;
        }
        co_return false;
    }(rt));
    EXPECT_TRUE(nested);
}

// Shutting down waits for a blocking job however long it takes.
TEST(Runtime, ShutdownWaitsForEveryBlockingJob) {
    Runtime rt{1, 2};
    std::latch started{1};
    std::promise<void> release;
    auto released = release.get_future();
    std::atomic<bool> job_done{false};
    asio::post(rt.blocking(), [&] {
        started.count_down();
        released.wait_for(kGuard);
        job_done = true;
    });
    started.wait();

    auto shut = std::async(std::launch::async, [&] { rt.shutdown(); });
    EXPECT_EQ(shut.wait_for(50ms), std::future_status::timeout);  // still held by the job
    release.set_value();
    get_or_fail(shut);
    EXPECT_TRUE(job_done);
}

// A blocking job that never ends must not hold the shut-down forever: after the grace period the
// runtime names it and gives up on it; the jobs that ended in time are not named.
TEST(Runtime, ShutdownGivesUpOnBlockingJobsAfterTheGraceAndNamesThem) {
    Runtime rt{1, 3};
    std::promise<std::vector<std::string>> reported;
    rt.set_shutdown_grace(50ms, [&reported](const auto& names) { reported.set_value(names); });
    std::promise<void> release;
    std::latch started{1};
    auto stuck = [&started, released = release.get_future().share()] {
        started.count_down();
        released.wait();
    };
    asio::co_spawn(rt.executor(), spawn_blocking(rt.blocking(), stuck, "tray"), asio::detached);
    EXPECT_EQ(run_guarded(rt.executor(), spawn_blocking(rt.blocking(), [] { return 1; }, "quick")), 1);
    started.wait();

    rt.shutdown();  // returns, though the job still runs
    auto names = reported.get_future();
    ASSERT_EQ(names.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(names.get(), std::vector<std::string>{"tray"});
    release.set_value();
}

// Coroutines parked on primitives that outlive the runtime end with it: their frames are
// destroyed (the guard below runs) and later use of the primitives touches nothing freed.
TEST(Runtime, ReleasingTheRuntimeEndsParkedTasks) {
    CancellationToken stop;
    Notify notify;
    auto [tx, rx] = make_broadcast<int>(8);
    auto ended = std::make_shared<std::atomic<int>>(0);
    {
        Runtime rt{2, 1};
        std::latch parked{3};
        auto park = [&](auto wait) {
            asio::co_spawn(
                rt.executor(),
                [wait, ended, &parked]() -> asio::awaitable<void> {
                    struct Guard {
                        std::shared_ptr<std::atomic<int>> ended;
                        ~Guard() { ++*ended; }
                    } guard{ended};
                    parked.count_down();
                    co_await wait();
                },
                asio::detached);
        };
        park([stop] { return stop.wait(); });
        park([&notify] { return notify.notified(); });
        park([&rx = rx] { return [](BroadcastReceiver<int>& rx) -> asio::awaitable<void> { co_await rx.recv(); }(rx); });
        parked.wait();
    }
    EXPECT_EQ(ended->load(), 3);
    stop.cancel();
    notify.notify_one();
    EXPECT_EQ(tx.send(1), 1U);
}

}  // namespace
}  // namespace kestrino::util
