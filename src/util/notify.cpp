#include "util/notify.hpp"

#include "util/waiter.hpp"

#include <optional>
#include <utility>
#include <variant>

namespace kestrino::util {

namespace detail {

struct NotifyState {
    // Hands the signal to the oldest waiter, or keeps it as the permit.
    void wake_one_locked() {
        if (parked.empty()) {
            permit = true;
            return;
        }
        auto next = std::move(parked.front());
        parked.pop_front();
        next->chosen = true;
        next->wake();
    }

    std::mutex mutex;
    bool permit = false;
    std::list<std::shared_ptr<Waiter>> parked;  // oldest first
};

}  // namespace detail

Notify::Notify() : state_{std::make_shared<detail::NotifyState>()} {}
Notify::~Notify() = default;

void Notify::notify_one() {
    std::lock_guard lock{state_->mutex};
    state_->wake_one_locked();
}

namespace {

// Takes the state by value: the wait does not depend on the Notify it was started from.
asio::awaitable<void> notified_on(std::shared_ptr<detail::NotifyState> state) {
    // The closures are named: GCC 12 destroys capturing lambda temporaries twice when they stand
    // in the same full-expression as a co_await.
    auto ready = [state](detail::Waiter* woken) -> std::optional<std::monostate> {
        if ((woken != nullptr && woken->chosen) || std::exchange(state->permit, false)) return std::monostate{};
        return std::nullopt;
    };
    auto park = [state](std::shared_ptr<detail::Waiter> waiter) { state->parked.push_back(std::move(waiter)); };
    // A wait that ends without taking its signal (cancelled, or its frame destroyed) leaves the
    // queue, or hands a signal it was already given to the next waiter.
    auto leave = [state](const std::shared_ptr<detail::Waiter>& waiter) {
        if (waiter->chosen)
            state->wake_one_locked();
        else
            state->parked.remove(waiter);
    };
    co_await detail::park_until(state->mutex, std::move(ready), std::move(park), std::move(leave));
}

}  // namespace

asio::awaitable<void> Notify::notified() { return notified_on(state_); }

}  // namespace kestrino::util
