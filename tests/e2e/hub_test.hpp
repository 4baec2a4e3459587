// The fixture of an end-to-end test program: one hub for the whole program (CTest runs the program
// once per test case), started by the suite's SetUpTestSuite through start_hub(). A test skips where
// no network namespace test bed can be made (fails under CI=true); a hub that reported a sanitizer fault fails the test,
// and a failing test prints the hub's output.
#pragma once

#include "e2e/hub_harness.hpp"
#include "support/bed_unavailable.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <string>

namespace kestrino::e2e {

class HubTest : public testing::Test {
protected:
    static void start_hub(const HubOptions& options = {}) {
        if (Hub::unavailable()) return;
        hub_ = new Hub{options};
    }
    static void TearDownTestSuite() {
        delete hub_;
        hub_ = nullptr;
    }
    void SetUp() override {
        if (auto why = Hub::unavailable()) KESTRINO_BED_UNAVAILABLE("network namespace test bed: " << *why);
        ASSERT_NE(hub_, nullptr);
    }
    void TearDown() override {
        if (hub_ == nullptr) return;
        EXPECT_THAT(hub_->errors(), testing::Not(testing::HasSubstr("Sanitizer"))) << "the hub reported a fault";
        if (HasFailure()) std::cerr << "hub log:\n" << hub_->log() << "hub errors:\n" << hub_->errors();
    }

    static HttpReply call(http::verb method, const std::string& target, const std::string& body = {}) {
        return hub_->request(method, target, body);
    }

    static inline Hub* hub_ = nullptr;
};

}  // namespace kestrino::e2e
