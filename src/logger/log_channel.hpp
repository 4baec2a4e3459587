#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrino::logger {

// The log viewer takes at most 16 lines a second, so a burst of logging must not grow the queue
// without limit: past this many waiting lines the oldest are dropped.
inline constexpr std::size_t kLogChannelCapacity = 10'000;

namespace detail {
struct LogChannelState;
}

// The sending end of the log-line channel; copies share one queue and may be used from any thread.
class LogLineSender {
public:
    // Queues one line. Never waits: when the queue is full the oldest line makes room, and once
    // the receiving end is gone the line is dropped.
    void send(std::string line) const;

private:
    friend std::pair<LogLineSender, class LogLineReceiver> make_log_channel(std::size_t capacity);
    explicit LogLineSender(std::shared_ptr<detail::LogChannelState> state) : state_{std::move(state)} {}

    std::shared_ptr<detail::LogChannelState> state_;
};

// The one receiving end of the log-line channel. Dropping it closes the channel.
class LogLineReceiver {
public:
    LogLineReceiver(LogLineReceiver&&) noexcept = default;
    LogLineReceiver& operator=(LogLineReceiver&& other) noexcept;
    LogLineReceiver(const LogLineReceiver&) = delete;
    LogLineReceiver& operator=(const LogLineReceiver&) = delete;
    ~LogLineReceiver();

    // The oldest waiting line, or nothing when the queue is empty; never waits.
    std::optional<std::string> try_receive();

    // Up to `max` waiting lines, oldest first; never waits.
    std::vector<std::string> take(std::size_t max);

private:
    friend std::pair<LogLineSender, LogLineReceiver> make_log_channel(std::size_t capacity);
    explicit LogLineReceiver(std::shared_ptr<detail::LogChannelState> state) : state_{std::move(state)} {}
    void close() noexcept;

    std::shared_ptr<detail::LogChannelState> state_;
};

std::pair<LogLineSender, LogLineReceiver> make_log_channel(std::size_t capacity = kLogChannelCapacity);

}  // namespace kestrino::logger
