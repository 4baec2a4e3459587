#include "service/discovery/rate_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kestrino::service::discovery {
namespace {

using namespace std::chrono_literals;

TEST(RateBudget, AllowsABurstThenARateAndCountsWhatItLeavesOut) {
    const auto start = RateBudget::Clock::time_point{} + 1h;
    RateBudget budget{RateLimit{.burst = 3, .per_second = 2}, start};
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.take(start)) << i;
    EXPECT_FALSE(budget.take(start));
    EXPECT_FALSE(budget.take(start + 400ms));
    EXPECT_EQ(budget.take_left_out(), 2u);
    EXPECT_EQ(budget.take_left_out(), 0u);

    // Two a second come back: one by 500 ms, the next by 1 s.
    EXPECT_TRUE(budget.take(start + 500ms));
    EXPECT_FALSE(budget.take(start + 900ms));
    EXPECT_TRUE(budget.take(start + 1000ms));
    // A long quiet time refills no more than the burst.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.take(start + 1h)) << i;
    EXPECT_FALSE(budget.take(start + 1h));
    EXPECT_EQ(budget.take_left_out(), 2u);
}

}  // namespace
}  // namespace kestrino::service::discovery
