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

struct HostileRequestText {
    const char* name;
    std::string in_path;  // percent-encoded for the device id
    std::string in_json;  // JSON-escaped for the name and user name
    std::string shown;    // in the log line, between its quotes
};

void PrintTo(const HostileRequestText& c, std::ostream* os) { *os << c.name; }

const HostileRequestText kHostileRequestTexts[] = {
    {"newline_and_fake_error", "x%0A%7C2025-03-04%2009%3A15%3A02%7C%20ERROR%20forged",
     R"(x\n|2025-03-04 09:15:02| ERROR forged)", R"(x\n|2025-03-04 09:15:02| ERROR forged)"},
    {"carriage_return", "ok%0DERROR", R"(ok\rERROR)", R"(ok\rERROR)"},
    {"escape_sequence", "%1B%5B2Kred", R"(\u001b[2Kred)", R"(\u{1b}[2Kred)"},
    {"right_to_left_override", "cam%E2%80%AEgnp", R"(cam\u202egnp)", R"(cam\u{202e}gnp)"},
    {"nul", "cut%00here", R"(cut\u0000here)", R"(cut\0here)"},
};

class DeviceRoutesHostileText : public WebFixture, public testing::WithParamInterface<HostileRequestText> {};

// The request's texts (the device id in the path, the name and user name in the body) reach the
// configure and localize lines escaped, each line whole. (Text that is not UTF-8 is refused before
// any route runs.)
TEST_P(DeviceRoutesHostileText, IsLoggedEscapedOnOneLine) {
    const auto& c = GetParam();
    const auto configure = R"({"name": ")" + c.in_json + R"(", "networkMethod": "DHCP", "ip": "198.51.100.7", )"
                           R"("defaultGateway": "198.51.100.1", "subnetMask": "255.255.255.0", "username": ")" +
                           c.in_json + R"(", "password": "p"})";
    // No such device: the routes log the request and then refuse it.
    send("PATCH", "/api/devices/" + c.in_path, {"Content-Type: application/json"}, configure);
    send("POST", "/api/devices/localize/" + c.in_path, {"Content-Type: application/json"},
         R"({"username": ")" + c.in_json + R"(", "password": "p"})");

    const auto lines = sink_->lines();
    const auto changed = std::ranges::find_if(lines, [](const auto& l) { return l.starts_with("info Change: "); });
    const auto localized = std::ranges::find_if(lines, [](const auto& l) { return l.starts_with("info Localize: "); });
    ASSERT_NE(changed, lines.end());
    ASSERT_NE(localized, lines.end());
    EXPECT_EQ(*changed, "info Change: \"" + c.shown + "\", DeviceConfigureOptions { name: \"" + c.shown +
                            "\", network_method: Dhcp, ip: 198.51.100.7, default_gateway: 198.51.100.1, "
                            "subnet_mask: 255.255.255.0, username: \"" + c.shown + "\", password: <hidden> }");
    EXPECT_EQ(*localized, "info Localize: \"" + c.shown + "\", DeviceLocalizeOptions { username: \"" + c.shown +
                              "\", password: <hidden> }");
    for (const auto& line : lines) EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(DeviceRoutes, DeviceRoutesHostileText, testing::ValuesIn(kHostileRequestTexts),
                         [](const auto& info) { return std::string{info.param.name}; });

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
