#include "util/blocking.hpp"
#include "util/race.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

#include "util/async_helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestrino::util {
namespace {

using test::kGuard;
using test::run_guarded;

// One worker thread, so "resumed on the caller's executor" means "back on that thread".
class SpawnBlockingTest : public testing::Test {
protected:
    Runtime rt_{1, 2};
};

// A result type without a default constructor, like most of the hub's records.
struct Reply {
    explicit Reply(std::string text) : text{std::move(text)} {}
    std::string text;
};

TEST_F(SpawnBlockingTest, RunsOnThePoolAndResumesOnTheCallersThread) {
    struct Seen {
        std::thread::id job;
        std::thread::id before;
        std::thread::id after;
        std::string reply;
    };
    auto seen = run_guarded(rt_.executor(), [](asio::thread_pool& pool) -> asio::awaitable<Seen> {
        Seen s;
        s.before = std::this_thread::get_id();
        auto reply = co_await spawn_blocking(pool, [&s] {
            s.job = std::this_thread::get_id();
            return Reply{"done"};
        });
        s.after = std::this_thread::get_id();
        s.reply = reply.text;
        co_return s;
    }(rt_.blocking()));
    EXPECT_NE(seen.job, seen.before);
    EXPECT_EQ(seen.after, seen.before);
    EXPECT_EQ(seen.reply, "done");
}

// A job that owns a handle (as a save job owns its service) releases it exactly once.
TEST_F(SpawnBlockingTest, JobOwningAHandleReleasesItOnce) {
    auto handle = std::make_shared<int>(7);
    EXPECT_EQ(run_guarded(rt_.executor(), spawn_blocking(rt_.blocking(), [handle] { return *handle; })), 7);
    run_guarded(rt_.executor(), spawn_blocking(rt_.blocking(), [handle] { EXPECT_EQ(*handle, 7); }));
    EXPECT_EQ(handle.use_count(), 1);
}

TEST_F(SpawnBlockingTest, VoidJobsAndExceptionsComeBack) {
    bool ran = false;
    run_guarded(rt_.executor(), spawn_blocking(rt_.blocking(), [&ran] { ran = true; }));
    EXPECT_TRUE(ran);
    try {
        run_guarded(rt_.executor(), spawn_blocking(rt_.blocking(), []() -> int { throw std::runtime_error{"disk gone"}; }));
        FAIL() << "the job's exception must reach the caller";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk gone");
    }
}

// The job blocks until a coroutine on the only io thread releases it: were the job run on the io
// thread, the release could never happen and the job would give up.
TEST_F(SpawnBlockingTest, DoesNotHoldTheIoThread) {
    std::promise<void> release;
    auto released = release.get_future();
    auto job = spawn(rt_.executor(), spawn_blocking(rt_.blocking(), [&released] {
                         return released.wait_for(kGuard) == std::future_status::ready;
                     }));
    auto done = run_guarded(rt_.executor(), [](std::promise<void>& release, JoinHandle<bool>& job) -> asio::awaitable<bool> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        release.set_value();
        co_return co_await job.join();
    }(release, job));
    EXPECT_TRUE(done);
}


// A caller that races the job against the shut-down token, as a service loop does, and is
// cancelled while the job runs: the job finishes on the pool and the process lives on (the
// cancellation used to reach the pool coroutine and end the process from a pool thread).
TEST_F(SpawnBlockingTest, CancelledCallerLetsTheJobFinish) {
    CancellationToken stop;
    std::promise<void> job_started;
    auto started = job_started.get_future();
    auto fetch = [](asio::thread_pool& pool, std::promise<void>& started) -> asio::awaitable<std::string> {
        co_return co_await spawn_blocking(pool, [&started] {
            started.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds{50});
            return std::string{"late"};
        });
    };
    auto race = [&]() -> asio::awaitable<std::optional<std::string>> {
        co_return co_await until_cancelled(stop, fetch(rt_.blocking(), job_started));
    };
    auto done = asio::co_spawn(rt_.executor(), race(), asio::use_future);
    ASSERT_EQ(started.wait_for(kGuard), std::future_status::ready);
    stop.cancel();
    // The job could not be interrupted: its value arrives, and the caller is not thrown at.
    EXPECT_EQ(test::get_or_fail(done), "late");
}

}  // namespace
}  // namespace kestrino::util
