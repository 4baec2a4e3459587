#pragma once

#include "util/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrino::util {

namespace asio = boost::asio;

namespace detail {

template <class T>
struct OneshotShared {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;  // sent, or dropped without sending
    bool receiver_gone = false;
    std::shared_ptr<Waiter> parked;

    void wake_locked() {
        if (parked) std::exchange(parked, nullptr)->wake();
    }
};

}  // namespace detail

template <class T>
class OneshotReceiver;

// The sending end of a one-shot channel: hands one value to one receiver, for instance a reply
// to the coroutine that waits for it. Move-only; usable from any thread. Dropping it unsent tells
// the receiver that nothing will come.
template <class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~OneshotSender() { close(); }

    // Hands the value over; false (and the value is dropped) when the receiver is gone. Only the
    // first send counts: the sender is spent afterwards and further sends return false.
    bool send(T value) {
        auto shared = std::exchange(shared_, nullptr);
        if (!shared) return false;
        std::lock_guard lock{shared->mutex};
        shared->sender_done = true;
        if (shared->receiver_gone) return false;
        shared->value.emplace(std::move(value));
        shared->wake_locked();
        return true;
    }

    // True once the receiving end is gone, or this sender is spent: a send can no longer arrive.
    bool is_closed() const {
        if (!shared_) return true;
        std::lock_guard lock{shared_->mutex};
        return shared_->receiver_gone;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();

    explicit OneshotSender(std::shared_ptr<detail::OneshotShared<T>> shared) : shared_{std::move(shared)} {}

    void close() {
        auto shared = std::exchange(shared_, nullptr);
        if (!shared) return;
        std::lock_guard lock{shared->mutex};
        shared->sender_done = true;
        shared->wake_locked();
    }

    std::shared_ptr<detail::OneshotShared<T>> shared_;
};

// The receiving end of a one-shot channel. Move-only; one coroutine awaits it at a time.
template <class T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~OneshotReceiver() { close(); }

    // The value once sent; nullopt when the sender was dropped without sending (or the value was
    // already taken). Cancelled through asio's cancellation, it throws operation_aborted and the
    // value, if one comes later, stays for the next receive().
    asio::awaitable<std::optional<T>> receive() { return receive_from(shared_); }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();

    explicit OneshotReceiver(std::shared_ptr<detail::OneshotShared<T>> shared) : shared_{std::move(shared)} {}

    // Holds the state itself, so the wait does not depend on the receiver it was called on.
    static asio::awaitable<std::optional<T>> receive_from(std::shared_ptr<detail::OneshotShared<T>> shared) {
        if (!shared) co_return std::nullopt;
        // The closures are named: GCC 12 destroys capturing lambda temporaries twice when they
        // stand in the same full-expression as a co_await.
        auto ready = [shared](detail::Waiter*) -> std::optional<std::optional<T>> {
            if (shared->value) return std::exchange(shared->value, std::nullopt);
            if (shared->sender_done) return std::optional<T>{};
            return std::nullopt;
        };
        auto park = [shared](std::shared_ptr<detail::Waiter> waiter) { shared->parked = std::move(waiter); };
        auto leave = [shared](const std::shared_ptr<detail::Waiter>& waiter) {
            if (shared->parked == waiter) shared->parked = nullptr;
        };
        co_return co_await detail::park_until(shared->mutex, std::move(ready), std::move(park), std::move(leave));
    }

    void close() {
        auto shared = std::exchange(shared_, nullptr);
        if (!shared) return;
        std::lock_guard lock{shared->mutex};
        shared->receiver_gone = true;
        shared->value.reset();
    }

    std::shared_ptr<detail::OneshotShared<T>> shared_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto shared = std::make_shared<detail::OneshotShared<T>>();
    return {OneshotSender<T>{shared}, OneshotReceiver<T>{shared}};
}

}  // namespace kestrino::util
