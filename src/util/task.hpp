#pragma once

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

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskShared<T>> shared, asio::awaitable<T> task) {
    bool done = false;
    // A frame destroyed before the end (its io_context went away) still releases its joiners.
    OnExit dropped{[&] {
        if (!done)
            shared->finish(std::nullopt, std::make_exception_ptr(
                                             boost::system::system_error{asio::error::operation_aborted}));
    }};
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
    done = true;
    shared->finish(std::move(value), std::move(error));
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
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            std::shared_ptr<detail::Waiter> waiter;
            {
                std::lock_guard lock{shared->mutex};
                if (shared->finished) {
                    if (std::exchange(shared->joined, true)) throw std::logic_error{"task already joined"};
                    if (shared->error) std::rethrow_exception(shared->error);
                    if constexpr (std::is_void_v<T>)
                        co_return;
                    else
                        co_return std::move(*shared->value);
                }
                waiter = std::make_shared<detail::Waiter>(ex);
                shared->joiners.push_back(waiter);
            }
            detail::OnExit leave{[&] {
                std::lock_guard lock{shared->mutex};
                std::erase(shared->joiners, waiter);
            }};
            co_await waiter->wait();
        }
    }

    std::shared_ptr<detail::TaskShared<T>> shared_;
};

// Starts `task` on `ex`, detached from the caller, and returns the handle to join it.
template <class T>
JoinHandle<T> spawn(asio::any_io_executor ex, asio::awaitable<T> task) {
    auto shared = std::make_shared<detail::TaskShared<T>>();
    asio::co_spawn(ex, detail::run_task<T>(shared, std::move(task)), asio::detached);
    return JoinHandle<T>{std::move(shared)};
}

}  // namespace kestrino::util
