#include "util/notify.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

#include "util/async_helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestrino::util {
namespace {

using test::get_or_fail;
using test::run_guarded;
using test::run_until_idle;

asio::awaitable<int> answer() { co_return 42; }

// Coroutines take what they use as parameters: a lambda's captures would die with the lambda.
asio::awaitable<int> after(Notify& release, int value) {
    co_await release.notified();
    co_return value;
}

asio::awaitable<void> signal_after(Notify& release, std::promise<void>& reached) {
    co_await release.notified();
    reached.set_value();
}

asio::awaitable<void> fail() {
    throw std::runtime_error{"service broke"};
    co_return;
}

TEST(Task, JoinYieldsTheValue) {
    Runtime rt{2, 1};
    auto task = spawn(rt.executor(), answer());
    EXPECT_EQ(run_guarded(rt.executor(), task.join()), 42);
    EXPECT_TRUE(task.is_finished());
}

TEST(Task, JoinDoesNotNeedTheHandleToStayAround) {
    Runtime rt{2, 1};
    auto joining = spawn(rt.executor(), answer()).join();  // the handle is gone after this line
    EXPECT_EQ(run_guarded(rt.executor(), std::move(joining)), 42);
}

TEST(Task, JoinRethrowsTheExceptionOfAFailingTask) {
    Runtime rt{2, 1};
    auto task = spawn(rt.executor(), fail());
    try {
        run_guarded(rt.executor(), task.join());
        FAIL() << "join must rethrow the task's exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "service broke");
    }
    EXPECT_TRUE(task.is_finished());
    EXPECT_THROW(run_guarded(rt.executor(), task.join()), std::logic_error);  // joined once already
}

// The task runs on a runtime; the joiner sits on another io_context and thread, and waits
// before the task ends.
TEST(Task, JoinFromAnotherExecutorWaitsForTheEnd) {
    Runtime rt{2, 1};
    Notify release;
    auto task = spawn(rt.executor(), after(release, 7));

    asio::io_context other;
    auto joined = asio::co_spawn(other, task.join(), asio::use_future);
    run_until_idle(other);  // the joiner is parked now
    EXPECT_FALSE(task.is_finished());

    auto keep = asio::make_work_guard(other);
    std::thread other_thread{[&] { other.run(); }};
    release.notify_one();
    EXPECT_EQ(get_or_fail(joined), 7);
    keep.reset();
    other_thread.join();
}

TEST(Task, RunsOnWhenItsHandleIsDropped) {
    Runtime rt{2, 1};
    std::promise<void> reached;
    auto reached_future = reached.get_future();
    Notify release;
    {
        auto dropped = spawn(rt.executor(), signal_after(release, reached));
    }
    release.notify_one();
    EXPECT_NO_THROW(get_or_fail(reached_future));
}

// A task whose io_context is destroyed before it ends must still release its joiner, also when
// the io_context never ran it at all.
struct DestroyedContext {
    const char* name;
    void (*before_destruction)(asio::io_context&);
};

class TaskDestroyed : public testing::TestWithParam<DestroyedContext> {};

TEST_P(TaskDestroyed, JoinsWithOperationAborted) {
    Notify never;
    Runtime rt{1, 1};
    std::optional<JoinHandle<void>> task;
    {
        asio::io_context doomed;
        task = spawn(doomed.get_executor(), never.notified());
        GetParam().before_destruction(doomed);
    }
    EXPECT_TRUE(task->is_finished());
    try {
        run_guarded(rt.executor(), task->join());
        FAIL() << "the join of a destroyed task must fail";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
}

INSTANTIATE_TEST_SUITE_P(Task, TaskDestroyed,
                         testing::Values(DestroyedContext{"parked", [](asio::io_context& io) { run_until_idle(io); }},
                                         DestroyedContext{"never_started", [](asio::io_context&) {}}),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace kestrino::util
