#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kestrino::service::discovery {

// How many lines of one kind may be logged: a burst of `burst` at once, then `per_second` a
// second. What a flood would write past that is only counted, and the count is logged as one
// summary line (see take_left_out). Safe to use from several threads.
class LineBudget {
public:
    using Clock = std::chrono::steady_clock;

    LineBudget(std::size_t burst, std::size_t per_second, Clock::time_point now = Clock::now());

    // True when a line may be logged now; false counts it as left out.
    bool take(Clock::time_point now = Clock::now());
    // The lines left out since the previous call.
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
