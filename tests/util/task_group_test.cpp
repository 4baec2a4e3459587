/*
 * Checks a group that counts coroutines, blocking jobs and threads under a name until they end,
 * and that can be joined. Work is started through the group, which raises running(); join then
 * waits for the count to fall to zero, or gives up after a grace period and logs the names still
 * running. Failures are logged and count as ended. Promises act as gates that hold a job until the
 * test opens them, so a test that closes a gate on a job must open it before the final join.
 */
#include "util/task_group.hpp"

#include "support/capturing_logger.hpp"
#include "util/async_helpers.hpp"
#include "util/race.hpp"
#include "util/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kestrino::util {
namespace {

using namespace std::chrono_literals;
using test::run_guarded;
using testing::HasSubstr;

// Members are destroyed in reverse order: the group first, then the logger, the stream it writes
// to, and the runtime last. The tests join the group before they end, so no work is left by then.
// The pattern "%l %v" keeps only level and message, which lets tests compare whole log lines.
class TaskGroupTest : public testing::Test {
protected:
    std::string log_text() {
        log_->flush();
        return log_text_.str();
    }

    Runtime rt_{2, 2};
    std::ostringstream log_text_;
    std::shared_ptr<spdlog::logger> log_ = kestrino::test::capturing_logger(log_text_, "group", "%l %v");
    TaskGroup group_{log_};
};

asio::awaitable<void> nap(std::chrono::milliseconds time, std::atomic<bool>& done) {
    asio::steady_timer timer{co_await asio::this_coro::executor, time};
    co_await timer.async_wait(asio::use_awaitable);
    done = true;
}

TEST_F(TaskGroupTest, JoinEndsOnlyAfterEveryTaskAndJob) {
    std::atomic<bool> task_done{false};
    std::atomic<bool> job_done{false};
    std::promise<void> gate;
    group_.spawn(rt_.executor(), nap(50ms, task_done), "nap");
    group_.post_blocking(
        rt_.blocking(),
        [opened = gate.get_future().share(), &job_done] {
            opened.wait();
            job_done = true;
        },
        "gated job");
    EXPECT_EQ(group_.running(), 2u);

    auto joining = asio::co_spawn(rt_.executor(), group_.join(), asio::use_future);
    // The nap needs 50ms, so after 200ms only the gated job can be what holds the join.
    EXPECT_EQ(joining.wait_for(200ms), std::future_status::timeout);  // the job still waits
    gate.set_value();
    test::get_or_fail(joining);
    EXPECT_TRUE(task_done);
    EXPECT_TRUE(job_done);
    EXPECT_EQ(group_.running(), 0u);
    EXPECT_EQ(log_text(), "");
}

TEST_F(TaskGroupTest, JoinGivesUpAfterTheGraceAndNamesWhatStillRuns) {
    std::promise<void> gate;
    group_.post_blocking(rt_.blocking(), [opened = gate.get_future().share()] { opened.wait(); }, "stuck job");
    std::atomic<bool> done{false};
    group_.spawn(rt_.executor(), nap(1ms, done), "quick task");

    // Giving up ends the join but not the job: the quick task is done well within 100ms, while the
    // stuck job stays counted until its gate opens and a second join sees it end.
    run_guarded(rt_.executor(), group_.join(100ms));
    EXPECT_TRUE(done);
    EXPECT_EQ(group_.running(), 1u);
    EXPECT_EQ(log_text(), "warning Gave up waiting for tasks at shut-down: stuck job\n");
    gate.set_value();
    run_guarded(rt_.executor(), group_.join());
    EXPECT_EQ(group_.running(), 0u);
}

TEST_F(TaskGroupTest, FailuresAreLoggedByNameAndCountAsEnded) {
    // The lambda captures nothing, so the coroutine may outlive the temporary lambda object. The
    // co_return after the throw is never reached, but it makes the body a coroutine, so the
    // exception comes out when it runs, not at the call.
    group_.spawn(rt_.executor(), []() -> asio::awaitable<void> {
        throw std::runtime_error{"task broke"};
        co_return;
    }(), "throwing task");
    group_.post_blocking(rt_.blocking(), [] { throw std::runtime_error{"job broke"}; }, "throwing job");
    run_guarded(rt_.executor(), group_.join());
    EXPECT_EQ(group_.running(), 0u);
    // The task and the job fail on different threads, so their lines may come in either order and
    // each is looked for by itself.
    EXPECT_THAT(log_text(), HasSubstr("error Failed to run throwing task task: task broke\n"));
    EXPECT_THAT(log_text(), HasSubstr("error Failed to run throwing job task: job broke\n"));
}

// A thread of its own counts, by its name, until its job has returned: a join gives up on it and
// names it while it runs, and ends at once after. The system knows the thread by the same name.
TEST_F(TaskGroupTest, CountsAThreadOfItsOwnUntilItsJobReturns) {
    std::promise<void> gate;
    std::promise<std::string> system_name;
    auto thread = group_.start_thread(
        [opened = gate.get_future().share(), &system_name] {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            system_name.set_value(name);
            opened.wait();
        },
        "connection pump of a test");
    // Waiting for the name also proves that the thread has started. Linux allows 16 bytes with the
    // closing zero, so the system's name is cut, while the group's log keeps the full one.
    EXPECT_EQ(system_name.get_future().get(), "connection pump");  // the first 15 bytes
    EXPECT_EQ(group_.running(), 1u);
    run_guarded(rt_.executor(), group_.join(100ms));
    EXPECT_EQ(log_text(), "warning Gave up waiting for tasks at shut-down: connection pump of a test\n");

    gate.set_value();
    run_guarded(rt_.executor(), group_.join());
    EXPECT_EQ(group_.running(), 0u);
    thread.join();

    auto failing = group_.start_thread([] { throw std::runtime_error{"pump broke"}; }, "failing pump");
    // Only the thread is joined here, not the group, so the failure must be logged and the count
    // lowered before the thread ends.
    failing.join();
    EXPECT_EQ(group_.running(), 0u);
    EXPECT_THAT(log_text(), HasSubstr("error Failed to run failing pump task: pump broke\n"));
}

TEST(TaskGroup, WorkThatNeverRunsCountsAsEnded) {
    std::ostringstream text;
    TaskGroup group{kestrino::test::capturing_logger(text, "group")};
    {
        asio::thread_pool pool{1};
        pool.stop();  // drops what is posted from now on
        group.post_blocking(pool, [] {}, "dropped job");
        // This context is never run, so the coroutine stays queued and done is never touched. Both
        // pieces of work still count at this point; they leave the count when the closing brace
        // destroys the context and the pool with the handlers they hold. The group is declared
        // outside the block because it must outlive them.
        asio::io_context io;
        std::atomic<bool> done{false};
        group.spawn(io.get_executor(), nap(1ms, done), "never run");
        EXPECT_EQ(group.running(), 2u);
    }
    EXPECT_EQ(group.running(), 0u);
}

}  // namespace
}  // namespace kestrino::util
