#pragma once

#include <boost/asio/awaitable.hpp>

#include <list>
#include <memory>
#include <mutex>

namespace kestrino::util {

namespace asio = boost::asio;

namespace detail {
class Waiter;
struct NotifyState;
}  // namespace detail

// A single-permit wake-up: notify_one() wakes one waiting coroutine, or, when none waits, keeps
// one permit that the next notified() takes at once. Further signals while a permit is kept add
// nothing, so a burst of changes costs one wake-up. Waiters are served first come, first served.
// Thread-safe; waiters may sit on different executors. A parked wait shares the state with the
// Notify, so the Notify may go away while a coroutine still waits (that wait then only ends
// through asio's cancellation or its io_context).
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
    std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace kestrino::util
