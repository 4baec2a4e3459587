/*
 * A token bucket under one mutex: take() refills it for the time passed, then spends a token or
 * counts a refusal, and take_left_out() hands over that count and resets it.
 */
#include "service/discovery/rate_budget.hpp"

#include <algorithm>
#include <utility>

namespace kestrino::service::discovery {

RateBudget::RateBudget(RateLimit limit, Clock::time_point now)
    : burst_{static_cast<double>(limit.burst)},
      per_second_{static_cast<double>(limit.per_second)},
      tokens_{static_cast<double>(limit.burst)},
      refilled_{now} {}

bool RateBudget::take(Clock::time_point now) {
    std::lock_guard lock{mutex_};
    // Callers may reach the lock out of order; an earlier time adds nothing and leaves refilled_
    // alone.
    if (now > refilled_) {
        const std::chrono::duration<double> elapsed = now - refilled_;
        // Fractions are kept: 0.5 tokens, 2 a second and 0.75 s give 2.0, unless burst_ is lower.
        tokens_ = std::min(burst_, tokens_ + elapsed.count() * per_second_);
        refilled_ = now;
    }
    if (tokens_ >= 1.0) {
        tokens_ -= 1.0;
        return true;
    }
    ++left_out_;
    return false;
}

std::uint64_t RateBudget::take_left_out() {
    std::lock_guard lock{mutex_};
    return std::exchange(left_out_, 0);
}

}  // namespace kestrino::service::discovery
