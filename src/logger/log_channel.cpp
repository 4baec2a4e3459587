/*
 * Keeps a bounded queue of log lines between any number of senders and one receiver. Both ends
 * share one state through shared_ptr, so it lives until the last of them is gone, and a sender can
 * outlast the receiver. Closing is final and also discards the lines still waiting.
 */
#include "logger/log_channel.hpp"

#include <deque>
#include <mutex>

namespace kestrino::logger {

namespace detail {

struct LogChannelState {
    explicit LogChannelState(std::size_t cap) : capacity{cap} {}

    const std::size_t capacity;
    std::mutex mutex;
    std::deque<std::string> lines;  // guarded by mutex
    bool closed = false;            // guarded by mutex
};

}  // namespace detail

void LogLineSender::send(std::string line) const {
    if (!state_) return;  // moved from
    std::lock_guard lock{state_->mutex};
    // Capacity 0 has to stop here: the size test below would hold for an empty queue, and
    // pop_front on an empty deque is undefined.
    if (state_->closed || state_->capacity == 0) return;
    if (state_->lines.size() >= state_->capacity) state_->lines.pop_front();
    state_->lines.push_back(std::move(line));
}

LogLineReceiver& LogLineReceiver::operator=(LogLineReceiver&& other) noexcept {
    if (this != &other) {
        // The channel held so far is closed before it is let go, or its senders would keep filling
        // a queue nobody reads.
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

LogLineReceiver::~LogLineReceiver() { close(); }

void LogLineReceiver::close() noexcept {
    if (!state_) return;
    std::deque<std::string> dropped;  // freed outside the lock
    // Declared after `dropped` and so destroyed before it: the mutex is released first, and
    // senders do not wait while the strings are freed.
    std::lock_guard lock{state_->mutex};
    state_->closed = true;
    dropped.swap(state_->lines);
}

std::optional<std::string> LogLineReceiver::try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock{state_->mutex};
    if (state_->lines.empty()) return std::nullopt;
    std::string line = std::move(state_->lines.front());
    state_->lines.pop_front();
    return line;
}

std::vector<std::string> LogLineReceiver::take(std::size_t max) {
    std::vector<std::string> out;
    if (!state_) return out;
    std::lock_guard lock{state_->mutex};
    const std::size_t n = std::min(max, state_->lines.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::move(state_->lines.front()));
        state_->lines.pop_front();
    }
    return out;
}

std::pair<LogLineSender, LogLineReceiver> make_log_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::LogChannelState>(capacity);
    return {LogLineSender{state}, LogLineReceiver{state}};
}

}  // namespace kestrino::logger
