#pragma once

#include <boost/asio/awaitable.hpp>

#include <list>
#include <memory>
#include <mutex>

namespace kestrino::util {

namespace asio = boost::asio;

namespace detail {
class Waiter;
}

// A single-permit wake-up: notify_one() wakes one waiting coroutine, or, when none waits, keeps
// one permit that the next notified() takes at once. Further signals while a permit is kept add
// nothing, so a burst of changes costs one wake-up. Waiters are served first come, first served.
// Thread-safe; waiters may sit on different executors. Share it by handle (std::shared_ptr) or
// keep it in an object that outlives its waiters.
class Notify {
public:
    Notify();
    ~Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // From any thread, also from outside the runtime. Never blocks, never runs a waiter inline.
    void notify_one();

    // Completes when a signal arrives or a kept permit is taken. A wait cancelled through asio's
    // cancellation throws operation_aborted; a signal it had already been given passes on to the
    // next waiter (or back into the permit), so none is lost.
    asio::awaitable<void> notified();

private:
    struct Parked {
        std::shared_ptr<detail::Waiter> waiter;
        bool woken = false;  // under mutex_
    };

    void wake_one_locked();

    std::mutex mutex_;
    bool permit_ = false;
    std::list<std::shared_ptr<Parked>> parked_;  // oldest first
};

}  // namespace kestrino::util
