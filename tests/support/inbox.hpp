#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace kestrino::test {

// Values handed over by another thread (a handler, a callback), with a wait for a condition on
// them.
template <class T>
class Inbox {
public:
    // Notifies under the lock: a waiter that sees the value may destroy the inbox at once, which
    // must not happen while the pushing thread is still inside notify_all.
    void push(T value) {
        const std::lock_guard lock{mutex_};
        items_.push_back(std::move(value));
        changed_.notify_all();
    }

    // Waits until `done` holds for the items; false when `limit` passes first (a guard against a
    // hang, not a timing check).
    bool wait_until(const std::function<bool(const std::vector<T>&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds{10}) {
        std::unique_lock lock{mutex_};
        return changed_.wait_for(lock, limit, [&] { return done(items_); });
    }

    bool wait_for_count(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds{10}) {
        return wait_until([count](const std::vector<T>& items) { return items.size() >= count; }, limit);
    }

    std::vector<T> items() const {
        const std::lock_guard lock{mutex_};
        return items_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

}  // namespace kestrino::test
