/*
 * Runs the client side of the discovery protocol against a simulated device process across a
 * two-link network bed. The fixture starts the simulator first and then builds the client on the
 * hub's side. Each test sends a request through the client and reads the answers with next_event,
 * while the simulator's own output lines show what it heard.
 */
#include <devscout/device_protocol.hpp>
#include <devscout/messages.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "devscout/next_event.hpp"
#include "testbed/netns.hpp"

using namespace kestrino::testbed;
using devscout_test::next_event;
using nlohmann::json;
using sdk::system::event_type;

namespace {

// The simulator answers as a device with a card on each link of the bed.
class DeviceSimulator : public NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // A skip in the base SetUp only leaves that function, so it is checked here before the bed
        // is used.
        if (IsSkipped()) return;
        simulator_.emplace(bed().device(), DEVSCOUT_DEVICE_SIMULATOR,
                           std::vector<std::string>{"--card", std::string{kDeviceCard0} + "/255.255.255.0", "--card",
                                                    std::string{kDeviceCard1} + "/255.255.255.0"});
        // The client is built only after the ready line, so no test sends to a device that is
        // still starting.
        ASSERT_TRUE(simulator_->wait_for_line("ready"));
        hub_ = run_in(bed().hub(), [] {
            return ds::device_protocol::instance(ds::device_protocol::client_mode,
                                                 {{.ip = std::string{kHubCard0}, .mask = "255.255.255.0", .mac = ""},
                                                  {.ip = std::string{kHubCard1}, .mask = "255.255.255.0", .mac = ""}});
        });
    }

    // Cuts the 8 characters of "request " off the line and parses the rest. Without such a line
    // the result is a null value, and looking up a key in a const null value throws.
    json next_request() {
        const auto line = simulator_->wait_for_line("request ");
        return line ? json::parse(line->substr(8)) : json{};
    }

    // Optional because the process needs the bed, which is there only after the base SetUp.
    std::optional<NetnsProcess> simulator_;
    std::unique_ptr<ds::idevice_protocol> hub_;
};

TEST_F(DeviceSimulator, AnswersDiscoveryOnEachLinkWithTheCardItWasAskedOn) {
    ASSERT_GT(hub_->send_discovery_request(), 0);
    // Each of the two requests is answered on both device cards: four replies, two per hub card.
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        const auto got = next_event(*hub_);
        ASSERT_TRUE(got);
        // Asserted before the cast, since a dynamic_cast to a reference throws when the class
        // differs.
        ASSERT_EQ(got->message->type_of_service(), event_type::DISCOVERY_RESPONSE);
        const auto& reply = dynamic_cast<const ds::discovery_response&>(*got->message);
        EXPECT_EQ(reply.article_number(), "1110001");
        seen.push_back(reply.ip() + " from " + got->sender_ip + " on " + got->nic_ip);
    }
    const std::string card0{kDeviceCard0}, card1{kDeviceCard1}, hub0{kHubCard0}, hub1{kHubCard1};
    // The address inside the reply takes both card values on each link, while the sender's address
    // matches the link of the receiving hub card. Replies may arrive in any order, hence the
    // unordered match.
    EXPECT_THAT(seen, testing::UnorderedElementsAre(card0 + " from " + card0 + " on " + hub0,
                                                    card0 + " from " + card1 + " on " + hub1,
                                                    card1 + " from " + card0 + " on " + hub0,
                                                    card1 + " from " + card1 + " on " + hub1));
}

TEST_F(DeviceSimulator, AcceptsAConfigurationAndHearsTheCredentials) {
    ASSERT_GT(hub_->send_configuration_request("1110001", "24010042", "198.51.100.7", "255.255.255.0",
                                               "198.51.100.254", "Line 4",
                                               sdk::system::network_method_type::PERSISTENT_IP, "admin", "s3cret",
                                               "cfg-1"),
              0);
    const auto heard = next_request();
    EXPECT_EQ(heard["type"], "configuration");
    EXPECT_EQ(heard["id"], "cfg-1");
    EXPECT_EQ(heard["username"], "admin");
    EXPECT_EQ(heard["password"], "s3cret");

    const auto got = next_event(*hub_);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->message->type_of_service(), event_type::CONFIGURATION_RESPONSE);
    EXPECT_EQ(got->message->request_id(), "cfg-1");
    EXPECT_EQ(dynamic_cast<const ds::configuration_response&>(*got->message).result(),
              sdk::system::operation_result::ACCEPTED);
}

}  // namespace
