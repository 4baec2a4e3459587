#include "util/notify.hpp"

#include "util/waiter.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace kestrino::util {

Notify::Notify() = default;
Notify::~Notify() = default;

void Notify::notify_one() {
    std::lock_guard lock{mutex_};
    wake_one_locked();
}

void Notify::wake_one_locked() {
    if (parked_.empty()) {
        permit_ = true;
        return;
    }
    auto next = std::move(parked_.front());
    parked_.pop_front();
    next->woken = true;
    next->waiter->wake();
}

asio::awaitable<void> Notify::notified() {
    auto take_permit = [this] {
        std::lock_guard lock{mutex_};
        return std::exchange(permit_, false);
    };
    if (take_permit()) co_return;
    auto parked = std::make_shared<Parked>();
    parked->waiter = std::make_shared<detail::Waiter>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock{mutex_};
        if (std::exchange(permit_, false)) co_return;
        parked_.push_back(parked);
    }
    bool taken = false;
    // A wait that ends without taking its signal (cancelled, or its frame destroyed) leaves the
    // queue, or hands a signal it was already given to the next waiter.
    detail::OnExit leave{[&] {
        if (taken) return;
        std::lock_guard lock{mutex_};
        if (parked->woken)
            wake_one_locked();
        else
            parked_.remove(parked);
    }};
    co_await parked->waiter->wait();
    taken = true;
}

}  // namespace kestrino::util
