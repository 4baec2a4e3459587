// The device routes' refusals that depend on what the registry holds: a device reported by
// another hub, an unreachable one, and the order of the device list.
#include "web_fixture.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace kestrino::service::web::test {
namespace {

device::Device known(std::string article, std::string serial, bool accessible,
                     std::optional<device::AiFeatures> ai = std::nullopt) {
    device::Device d;
    d.id = article + "_" + serial;
    d.article_number = std::move(article);
    d.serial_number = std::move(serial);
    d.is_accessible = accessible;
    d.ai_features = std::move(ai);
    return d;
}

device::AiFeatures reporting_hub(std::optional<device::Ipv4> hub, bool hub_is_local) {
    device::AiFeatures ai;
    ai.kestrino_ip = hub;
    ai.is_connected_to_local_kestrino = hub_is_local;
    return ai;
}

std::string message(const std::string& text) { return nlohmann::json{{"message", text}}.dump(); }

using DeviceRoutes = WebFixture;

TEST_F(DeviceRoutes, ListsTheDevicesInIdOrderAndAnEmptyRegistryAsAnEmptyArray) {
    auto empty = send("GET", "/api/devices");
    EXPECT_EQ(empty.response.result_int(), 200u);
    EXPECT_EQ(empty.response.body(), "[]");
    registry_->upsert(known("2", "B", true));
    registry_->upsert(known("1", "A", false));
    auto listed = nlohmann::json::parse(send("GET", "/api/devices").response.body());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["id"], "1_A");
    EXPECT_EQ(listed[1]["id"], "2_B");
}

TEST_F(DeviceRoutes, RefusesUnreachableDevicesAndDevicesHeldByAnotherHub) {
    const auto other_hub = reporting_hub(boost::asio::ip::make_address_v4("203.0.113.9"), false);
    registry_->upsert(known("1", "held", true, other_hub));
    registry_->upsert(known("2", "unreachable", false, other_hub));  // reachability is tested first
    struct Case {
        std::string method;
        std::string id;
        unsigned status;
        std::string reply;
        std::string logged;  // the ERROR line of a refused connect
    };
    const std::vector<Case> cases{
        {"PUT", "1_held", 500, "Not connected to device. Not registered in Tesselo",
         "error Device is already connected to a Kestrino"},
        {"PUT", "2_unreachable", 500, "Not connected to device. Not registered in Tesselo",
         "error Device is not accessible"},
        {"DELETE", "1_held", 500, "Device is connected to different Kestrino", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.id);
        const auto target = "/api/devices/connected/" + c.id + (c.method == "DELETE" ? "?mode=KEEP_DATA" : "");
        const auto r = send(c.method, target);
        EXPECT_EQ(r.response.result_int(), c.status);
        EXPECT_EQ(r.response.body(), message(c.reply));
        if (!c.logged.empty()) {
            EXPECT_TRUE(sink_->has(c.logged));
        }
    }
    EXPECT_TRUE(config_->config_snapshot().gateway.devices.empty());
}

}  // namespace
}  // namespace kestrino::service::web::test
