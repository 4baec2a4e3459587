#pragma once

#include "util/task_strand.hpp"
#include "util/waiter.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kestrino::util {

namespace asio = boost::asio;

namespace detail {

// What a spawned task leaves behind for its JoinHandle.
template <class T>
struct TaskShared {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    void finish(std::optional<Stored> value, std::exception_ptr error) {
        std::lock_guard lock{mutex};
        finished = true;
        this->value = std::move(value);
        this->error = std::move(error);
        for (auto& joiner : joiners) joiner->wake();
        joiners.clear();
    }

    std::mutex mutex;
    bool finished = false;
    bool joined = false;
    std::optional<Stored> value;
    std::exception_ptr error;
    std::vector<std::shared_ptr<Waiter>> joiners;
};

// Finishes the task's state with operation_aborted unless the task finished it itself. Held by
// value in the task's coroutine frame from spawn on, so that a task whose io_context is destroyed
// before it ever ran still releases its joiners.
template <class T>
class TaskGuard {
public:
    explicit TaskGuard(std::shared_ptr<TaskShared<T>> shared) : shared_{std::move(shared)} {}
    TaskGuard(TaskGuard&& other) noexcept : shared_{std::move(other.shared_)} {}
    TaskGuard& operator=(TaskGuard&&) = delete;
    ~TaskGuard() {
        if (shared_)
            shared_->finish(std::nullopt, std::make_exception_ptr(
                                              boost::system::system_error{asio::error::operation_aborted}));
    }

    void finish(std::optional<typename TaskShared<T>::Stored> value, std::exception_ptr error) {
        std::exchange(shared_, nullptr)->finish(std::move(value), std::move(error));
    }

private:
    std::shared_ptr<TaskShared<T>> shared_;
};

template <class T>
asio::awaitable<void> run_task(TaskGuard<T> guard, asio::awaitable<T> task) {
    std::optional<typename TaskShared<T>::Stored> value;
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            value.emplace();
        } else {
            value.emplace(co_await std::move(task));
        }
    } catch (...) {
        error = std::current_exception();  // handed to whoever joins
    }
    guard.finish(std::move(value), std::move(error));
}

}  // namespace detail

// The handle of a task started with spawn(). The task runs on its own: dropping the handle
// neither cancels nor waits for it. join() may be awaited from any executor and yields the task's
// value or rethrows its exception (so a caller that only waits wraps it in try/catch). A task whose
// io_context is destroyed before it ends joins with operation_aborted. Join a task once.
template <class T>
class JoinHandle {
public:
    bool is_finished() const {
        std::lock_guard lock{shared_->mutex};
        return shared_->finished;
    }

    // Completes once the task has ended. A second join throws std::logic_error.
    asio::awaitable<T> join() const { return join_state(shared_); }

private:
    template <class U>
    friend JoinHandle<U> spawn(asio::any_io_executor ex, asio::awaitable<U> task);

    explicit JoinHandle(std::shared_ptr<detail::TaskShared<T>> shared) : shared_{std::move(shared)} {}

    // Holds the state itself, so the join does not depend on the handle it was called on.
    static asio::awaitable<T> join_state(std::shared_ptr<detail::TaskShared<T>> shared) {
        using Stored = typename detail::TaskShared<T>::Stored;
        // The closures are named: GCC 12 destroys capturing lambda temporaries twice when they
        // stand in the same full-expression as a co_await.
        auto ready = [shared](detail::Waiter*) -> std::optional<Stored> {
            if (!shared->finished) return std::nullopt;
            if (std::exchange(shared->joined, true)) throw std::logic_error{"task already joined"};
            if (shared->error) std::rethrow_exception(shared->error);
            return std::move(shared->value);
        };
        auto park = [shared](std::shared_ptr<detail::Waiter> waiter) { shared->joiners.push_back(std::move(waiter)); };
        auto leave = [shared](const std::shared_ptr<detail::Waiter>& waiter) { std::erase(shared->joiners, waiter); };
        auto result = co_await detail::park_until(shared->mutex, std::move(ready), std::move(park), std::move(leave));
        if constexpr (std::is_void_v<T>)
            (void)result;
        else
            co_return std::move(result);
    }

    std::shared_ptr<detail::TaskShared<T>> shared_;
};

// Starts `task` on `ex`, detached from the caller, and returns the handle to join it.
template <class T>
JoinHandle<T> spawn(asio::any_io_executor ex, asio::awaitable<T> task) {
    auto shared = std::make_shared<detail::TaskShared<T>>();
    asio::co_spawn(task_strand(ex), detail::run_task<T>(detail::TaskGuard<T>{shared}, std::move(task)), asio::detached);
    return JoinHandle<T>{std::move(shared)};
}

}  // namespace kestrino::util
