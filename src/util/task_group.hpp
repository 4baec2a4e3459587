#pragma once

#include "util/blocking.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace kestrino::util {

namespace asio = boost::asio;

// The work that a service starts beside its run task and does not await where it starts it:
// coroutines on the runtime and jobs on the blocking pool, each counted by name from its start to
// its end. The service's run() joins the group after its stop, so that its stop line comes after
// that work, and gives up on stragglers after the grace period. Nothing is cancelled: the work
// ends in its own time. Thread-safe; work may be added at any time, also after a join.
class TaskGroup {
public:
    // A task or job that ends by an exception is logged on `log` at ERROR as "Failed to run {name}
    // task: {what}".
    explicit TaskGroup(std::shared_ptr<spdlog::logger> log);
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `task` on `ex`; a task whose io_context goes away before it ends counts as ended.
    void spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string_view name);

    // Starts `job` on `pool` and returns at once; counted here and among the pool's blocking jobs
    // (see post_blocking), also when the pool drops it unrun.
    template <class F>
    void post_blocking(asio::thread_pool& pool, F job, std::string_view name) {
        util::post_blocking(
            pool,
            [job = std::move(job), member = enter(name)]() mutable {
                auto held = std::move(member);
                try {
                    std::move(job)();
                } catch (...) {
                    held.failed(std::current_exception());
                }
            },
            name);
    }

    // Starts `job` on a thread of its own, for a blocking library that keeps a thread for a long
    // time (a connection's). The thread carries `name` for the system (its first 15 bytes, for
    // debuggers and `top -H`), and the group counts it by that name until `job` has returned and
    // what it holds is released. The caller owns the thread and joins it: once the group no
    // longer counts it, that join returns at once. Throws std::system_error when no thread starts.
    template <class F>
    std::thread start_thread(F job, std::string_view name) {
        return std::thread{[job = std::move(job), member = enter(name), thread_name = std::string{name}]() mutable {
            name_this_thread(thread_name);
            auto held = std::move(member);
            try {
                auto run = std::move(job);
                std::move(run)();
            } catch (...) {
                held.failed(std::current_exception());
            }
        }};
    }

    // Completes once every task and job started so far has ended, or after `grace`: those still
    // running then are named in one WARN line "Gave up waiting for tasks at shut-down: {names}" and
    // left to run.
    asio::awaitable<void> join(std::chrono::steady_clock::duration grace = kShutdownGrace) const;

    // How many tasks and jobs have not ended yet.
    std::size_t running() const;

private:
    struct State;

    // One task's or job's place in the group, given up when it is destroyed.
    class Member {
    public:
        Member(std::shared_ptr<State> state, std::uint64_t id) : state_{std::move(state)}, id_{id} {}
        Member(Member&& other) noexcept : state_{std::move(other.state_)}, id_{other.id_} {}
        Member& operator=(Member&&) = delete;
        ~Member();

        void failed(std::exception_ptr error) const;

    private:
        std::shared_ptr<State> state_;
        std::uint64_t id_;
    };

    Member enter(std::string_view name);
    static void name_this_thread(const std::string& name);
    static asio::awaitable<void> run_member(Member member, asio::awaitable<void> task);

    std::shared_ptr<State> state_;
};

}  // namespace kestrino::util
