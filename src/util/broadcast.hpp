#pragma once

#include "util/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

namespace kestrino::util {

namespace asio = boost::asio;

// The receiver fell more than the channel's capacity behind: `missed` messages are gone, and the
// next recv() yields the oldest message still kept.
struct Lagged {
    std::uint64_t missed = 0;
    friend bool operator==(const Lagged&, const Lagged&) = default;
};

// Every sender is gone and the receiver has taken everything that was sent.
struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
};

template <class T>
using BroadcastResult = std::variant<T, Lagged, Closed>;

namespace detail {

template <class T>
struct BroadcastShared {
    struct Slot {
        std::optional<T> value;
        std::size_t unread;  // receivers that subscribed before the send and have not read it yet
    };

    explicit BroadcastShared(std::size_t capacity) : capacity{capacity} {}

    std::uint64_t end() const { return first + slots.size(); }

    // Messages every receiver has read are freed at once, not when they fall out of the window.
    void drop_read_front() {
        while (!slots.empty() && slots.front().unread == 0) {
            slots.pop_front();
            ++first;
        }
    }

    void wake_all_locked() {
        for (auto& waiter : parked) waiter->wake();
        parked.clear();
    }

    std::mutex mutex;
    const std::size_t capacity;
    std::deque<Slot> slots;  // at most `capacity`, oldest first
    std::uint64_t first = 0;  // sequence number of slots.front()
    std::size_t senders = 1;
    std::size_t receivers = 0;
    std::vector<std::shared_ptr<Waiter>> parked;
};

// One receiver's place in the channel. Shared between the receiver and its parked recv(), so
// that moving or dropping the receiver while a recv() waits is safe.
template <class T>
struct BroadcastCursor {
    std::shared_ptr<BroadcastShared<T>> shared;
    std::uint64_t next = 0;  // sequence number of the next message to read; under shared->mutex
    bool closed = false;     // the receiver was dropped; under shared->mutex
};

}  // namespace detail

template <class T>
class BroadcastSender;

// The receiving end of a broadcast channel: sees every message sent after it subscribed, in
// order, unless it falls more than the capacity behind (then recv() reports Lagged once and goes
// on with the oldest kept message). Move-only (a moved-from receiver may only be assigned or
// destroyed); one coroutine uses it at a time; dropping it releases its share of the kept messages.
template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            close();
            cursor_ = std::move(other.cursor_);
        }
        return *this;
    }
    ~BroadcastReceiver() { close(); }

    // The next message, Lagged, or Closed once every sender is gone and nothing is left. Resumes
    // on the awaiting coroutine's executor. Cancelled through asio's cancellation, it throws
    // operation_aborted and loses nothing. A receiver dropped while its recv() waits makes that
    // recv() yield Closed.
    asio::awaitable<BroadcastResult<T>> recv() { return recv_from(cursor_); }

    // As recv(), without waiting: nullopt when no message is there yet.
    std::optional<BroadcastResult<T>> try_recv() {
        std::lock_guard lock{cursor_->shared->mutex};
        return take_locked(*cursor_);
    }

private:
    friend class BroadcastSender<T>;

    using Cursor = detail::BroadcastCursor<T>;

    BroadcastReceiver(std::shared_ptr<detail::BroadcastShared<T>> shared, std::uint64_t next)
        : cursor_{std::make_shared<Cursor>(Cursor{std::move(shared), next})} {}

    static asio::awaitable<BroadcastResult<T>> recv_from(std::shared_ptr<Cursor> cursor) {
        auto shared = cursor->shared;
        // The closures are named: GCC 12 destroys capturing lambda temporaries twice when they
        // stand in the same full-expression as a co_await.
        auto ready = [cursor](detail::Waiter*) { return take_locked(*cursor); };
        auto park = [shared](std::shared_ptr<detail::Waiter> waiter) { shared->parked.push_back(std::move(waiter)); };
        auto leave = [shared](const std::shared_ptr<detail::Waiter>& waiter) { std::erase(shared->parked, waiter); };
        co_return co_await detail::park_until(shared->mutex, std::move(ready), std::move(park), std::move(leave));
    }

    static std::optional<BroadcastResult<T>> take_locked(Cursor& cursor) {
        auto& s = *cursor.shared;
        if (cursor.closed) return BroadcastResult<T>{std::in_place_index<2>};
        if (cursor.next < s.first) {
            Lagged lagged{s.first - cursor.next};
            cursor.next = s.first;
            return BroadcastResult<T>{std::in_place_index<1>, lagged};
        }
        if (cursor.next < s.end()) {
            auto& slot = s.slots[cursor.next - s.first];
            ++cursor.next;
            std::optional<BroadcastResult<T>> result;
            if (--slot.unread == 0) {
                result.emplace(std::in_place_index<0>, std::move(*slot.value));  // the last reader takes it
                s.drop_read_front();
            } else {
                result.emplace(std::in_place_index<0>, *slot.value);
            }
            return result;
        }
        if (s.senders == 0) return BroadcastResult<T>{std::in_place_index<2>};
        return std::nullopt;
    }

    void close() {
        auto cursor = std::exchange(cursor_, nullptr);
        if (!cursor) return;
        auto& shared = *cursor->shared;
        std::lock_guard lock{shared.mutex};
        cursor->closed = true;
        --shared.receivers;
        for (auto seq = std::max(cursor->next, shared.first); seq < shared.end(); ++seq) {
            auto& slot = shared.slots[seq - shared.first];
            if (--slot.unread == 0) slot.value.reset();
        }
        shared.drop_read_front();
        shared.wake_all_locked();  // a recv() still parked on this receiver ends with Closed
    }

    std::shared_ptr<Cursor> cursor_;
};

// The sending end of a broadcast channel with a fixed capacity (the status snapshots, the image
// save queue). Copyable; each copy counts as a sender, and the channel closes when the last one is
// gone (a moved-from sender counts for nothing and may only be assigned or destroyed). Sending
// never blocks: the oldest message is dropped for receivers that fall behind.
template <class T>
class BroadcastSender {
public:
    BroadcastSender(const BroadcastSender& other) : shared_{other.shared_} {
        if (!shared_) return;
        std::lock_guard lock{shared_->mutex};
        ++shared_->senders;
    }
    BroadcastSender(BroadcastSender&& other) noexcept = default;
    BroadcastSender& operator=(const BroadcastSender& other) {
        if (this != &other) *this = BroadcastSender{other};
        return *this;
    }
    BroadcastSender& operator=(BroadcastSender&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~BroadcastSender() { close(); }

    // From any thread. Returns the number of receivers that will see the message; with none, the
    // message is dropped at once and 0 is returned.
    std::size_t send(T value) {
        std::lock_guard lock{shared_->mutex};
        auto& s = *shared_;
        if (s.receivers == 0) return 0;
        s.slots.push_back({std::move(value), s.receivers});
        if (s.slots.size() > s.capacity) {
            s.slots.pop_front();
            ++s.first;
        }
        s.wake_all_locked();
        return s.receivers;
    }

    // A new receiver that sees the messages sent from now on.
    BroadcastReceiver<T> subscribe() {
        std::lock_guard lock{shared_->mutex};
        ++shared_->receivers;
        return BroadcastReceiver<T>{shared_, shared_->end()};
    }

private:
    template <class U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast(std::size_t capacity);

    explicit BroadcastSender(std::shared_ptr<detail::BroadcastShared<T>> shared) : shared_{std::move(shared)} {}

    void close() {
        auto shared = std::exchange(shared_, nullptr);
        if (!shared) return;
        std::lock_guard lock{shared->mutex};
        if (--shared->senders == 0) shared->wake_all_locked();
    }

    std::shared_ptr<detail::BroadcastShared<T>> shared_;
};

// A broadcast channel keeping up to `capacity` (at least 1) messages for slow receivers, with its
// first receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument{"broadcast capacity must be at least 1"};
    auto shared = std::make_shared<detail::BroadcastShared<T>>(capacity);
    BroadcastSender<T> sender{shared};
    auto receiver = sender.subscribe();
    return {std::move(sender), std::move(receiver)};
}

}  // namespace kestrino::util
