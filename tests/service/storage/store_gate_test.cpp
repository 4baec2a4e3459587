#include "service/storage/store_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

namespace kestrino::service::storage {
namespace {

using namespace std::chrono_literals;

// Whether a holder waiting on another thread got the store within a short look; false means it
// still waits (a late true would only hide a fault, never invent one).
bool got_store(std::future<void>& waiting) { return waiting.wait_for(100ms) == std::future_status::ready; }

std::future<void> wait_in_background(StoreGate::Hold& hold) {
    return std::async(std::launch::async, [&hold] { hold.wait_for_store(); });
}

TEST(StoreGate, AHoldClosesAtOnceAndTheLastOneToEndOpensIt) {
    auto gate = std::make_shared<StoreGate>();
    EXPECT_TRUE(gate->try_pass());
    auto first = gate->close();
    auto second = gate->close();
    EXPECT_FALSE(gate->try_pass());
    first = {};
    EXPECT_FALSE(gate->try_pass());
    second = {};
    EXPECT_TRUE(gate->try_pass());
}

TEST(StoreGate, HolderGetsTheStoreOnlyOnceTheSavesUnderWayHaveEnded) {
    auto gate = std::make_shared<StoreGate>();
    std::optional<StoreGate::Pass> save = gate->try_pass();
    ASSERT_TRUE(save);
    auto hold = gate->close();
    auto waiting = wait_in_background(hold);
    EXPECT_FALSE(got_store(waiting));
    save.reset();
    waiting.get();
}

TEST(StoreGate, HoldersHaveTheStoreOneAfterTheOther) {
    auto gate = std::make_shared<StoreGate>();
    auto cleaning = gate->close();
    cleaning.wait_for_store();
    auto import = gate->close();
    auto waiting = wait_in_background(import);
    EXPECT_FALSE(got_store(waiting));
    cleaning = {};
    waiting.get();
    EXPECT_FALSE(gate->try_pass());  // the import still holds it
}

}  // namespace
}  // namespace kestrino::service::storage
