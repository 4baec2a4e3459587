/*
 * Keeps the names of running work in a mutex-guarded map and lets a coroutine wait until that map
 * is empty or a grace period has passed. enter() adds an entry and returns the Member that owns
 * it; destroying the member removes the entry and signals `ended`, which makes join() look again.
 * The group, each member and a join() that has begun share the State by shared_ptr, so work may
 * outlast the TaskGroup object.
 */
#include "util/task_group.hpp"

#include "platform/base/thread_name.hpp"
#include "util/notify.hpp"
#include "util/task_strand.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrino::util {

struct TaskGroup::State {
    std::shared_ptr<spdlog::logger> log;
    mutable std::mutex mutex;
    std::map<std::uint64_t, std::string> running;  // under mutex
    std::uint64_t next = 0;                        // under mutex
    Notify ended;                                  // after each end
};

// A moved-from member has a null state_ and does nothing here, so an entry is given up once, by
// its last holder.
TaskGroup::Member::~Member() {
    if (!state_) return;
    {
        std::lock_guard lock{state_->mutex};
        state_->running.erase(id_);
    }
    // The erase comes first, so a join() woken by this signal no longer finds the entry listed.
    state_->ended.notify_one();
}

void TaskGroup::Member::failed(std::exception_ptr error) const {
    std::string name;
    {
        // The name is copied so that logging runs without the lock. The entry exists only while
        // the member is held, so call this before the member is destroyed.
        std::lock_guard lock{state_->mutex};
        if (const auto it = state_->running.find(id_); it != state_->running.end()) name = it->second;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        state_->log->error("Failed to run {} task: {}", name, e.what());
    } catch (...) {
        state_->log->error("Failed to run {} task: unknown error", name);
    }
}

TaskGroup::TaskGroup(std::shared_ptr<spdlog::logger> log) : state_{std::make_shared<State>()} {
    if (!log) throw std::invalid_argument{"a task group needs a logger"};
    state_->log = std::move(log);
}

TaskGroup::Member TaskGroup::enter(std::string_view name) {
    std::lock_guard lock{state_->mutex};
    // The key is a number rather than the name, so two tasks with the same name keep separate
    // entries.
    const auto id = state_->next++;
    state_->running.emplace(id, std::string{name});
    return Member{state_, id};
}

void TaskGroup::name_this_thread(const std::string& name) {
    // The system keeps 15 bytes and refuses a longer name as a whole.
    platform::set_thread_name(name.substr(0, 15).c_str());
}

// The member is a by-value parameter and lives in the coroutine frame, so its entry goes with the
// frame, even when the frame is destroyed unfinished.
asio::awaitable<void> TaskGroup::run_member(Member member, asio::awaitable<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        member.failed(std::current_exception());
    }
}

// enter() runs on the calling thread, so the task is counted before this returns, even if it has
// not begun.
void TaskGroup::spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string_view name) {
    // Detached on purpose: the member it holds is the handle that join() waits on.
    asio::co_spawn(task_strand(ex), run_member(enter(name), std::move(task)), asio::detached);
}

std::size_t TaskGroup::running() const {
    std::lock_guard lock{state_->mutex};
    return state_->running.size();
}

asio::awaitable<void> TaskGroup::join(std::chrono::steady_clock::duration grace) const {
    auto state = state_;
    auto ex = co_await asio::this_coro::executor;
    // Made once, outside the loop, so that the grace period covers the whole wait and does not
    // restart with each task that ends.
    asio::steady_timer deadline{ex, grace};
    bool expired = false;
    for (;;) {
        std::vector<std::string> left;
        {
            std::lock_guard lock{state->mutex};
            // Checked before `expired`, so work that ended just at the deadline gives no warning.
            if (state->running.empty()) co_return;
            if (expired)
                for (const auto& [id, name] : state->running) left.push_back(name);
        }
        if (expired) {
            state->log->warn("Gave up waiting for tasks at shut-down: {}", fmt::join(left, ", "));
            co_return;
        }
        // An end between the look above and this wait leaves its signal as the permit.
        auto [order, ended_error, timer_error] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, state->ended.notified(), asio::deferred),
                                                             deadline.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::deferred);
        (void)ended_error;
        // order[0] is the index of the operation that finished first: 0 for the signal, 1 for the
        // timer. Only a timer that ran out without an error sets `expired`, and the next pass then
        // reports what is left.
        expired = order[0] == 1 && !timer_error;
    }
}

}  // namespace kestrino::util
