#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kestrino::service::discovery {

// A burst allowed at once, and how many a second after that.
struct RateLimit {
    std::size_t burst;
    std::size_t per_second;
};

// How often something may happen that a flood would repeat without end (a log line, a new
// device): a burst at once, then a number a second. What goes past that is only
// counted, for one summary line now and then (see take_left_out). Safe to use from several
// threads.
class RateBudget {
public:
    using Clock = std::chrono::steady_clock;

    explicit RateBudget(RateLimit limit, Clock::time_point now = Clock::now());

    // True when it may happen now; false counts it as left out.
    bool take(Clock::time_point now = Clock::now());
    // The times left out since the previous call.
    std::uint64_t take_left_out();

private:
    std::mutex mutex_;
    double burst_;
    double per_second_;
    double tokens_;
    Clock::time_point refilled_;
    std::uint64_t left_out_ = 0;
};

}  // namespace kestrino::service::discovery
