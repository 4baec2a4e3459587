// The device routes of the whole hub, driven over HTTP as the browser would drive them.
#include "e2e/hub_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kestrino::e2e {
namespace {

using testing::HasSubstr;
using testing::Not;
using verb = http::verb;

std::string message(const std::string& text) { return nlohmann::json{{"message", text}}.dump(); }

nlohmann::json read_json(const std::filesystem::path& path) {
    std::ifstream in{path};
    return nlohmann::json::parse(in, nullptr, false);
}

Bytes read_bytes(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    return Bytes{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// One hub for the whole program; each test leaves the device disconnected and not a favourite.
class E2eDeviceRoutes : public HubTest {
protected:
    static void SetUpTestSuite() { start_hub(); }

    // The key sets that config.json holds under `section`/`name`, once the settings task wrote them.
    static bool saved_keys_are(const char* section, const char* name, std::size_t count) {
        return wait_until([&] {
            const auto config = read_json(hub_->config_file());
            return config.is_object() && config.contains(section) && config[section].contains(name) &&
                   config[section][name].size() == count &&
                   (count == 0 || config[section][name].dump().find(kDeviceSerial) != std::string::npos);
        });
    }
};

TEST_F(E2eDeviceRoutes, ListsTheDiscoveredDeviceAndKeepsItsFavouriteMarkInTheSettings) {
    auto listed = call(verb::get, "/api/devices");
    ASSERT_EQ(listed.status, 200u) << listed.body;
    auto devices = nlohmann::json::parse(listed.body);
    ASSERT_TRUE(devices.is_array());
    ASSERT_EQ(devices.size(), 1u) << listed.body;
    EXPECT_EQ(devices[0]["id"], kDeviceId);
    EXPECT_EQ(devices[0]["articleNumber"], kDeviceArticle);
    EXPECT_EQ(devices[0]["serialNumber"], kDeviceSerial);
    // 31 keys, the cloud part left out for a device without it.
    EXPECT_EQ(devices[0].size(), 30u) << "the device's JSON form: " << devices[0].dump();
    EXPECT_FALSE(devices[0].contains("aiFeatures"));
    EXPECT_FALSE(devices[0].contains("shouldProcess"));
    EXPECT_EQ(devices[0]["isFavorite"], false);

    const std::string favourite = std::string{"/api/devices/favorites/"} + kDeviceId;
    for (int twice = 0; twice < 2; ++twice) {  // marking again is no error and keeps one key
        const auto put = call(verb::put, favourite);
        EXPECT_EQ(put.status, 200u);
        EXPECT_EQ(put.body, message("Device is favored"));
    }
    EXPECT_EQ(nlohmann::json::parse(call(verb::get, "/api/devices").body)[0]["isFavorite"], true);
    EXPECT_TRUE(saved_keys_are("device", "favorite", 1)) << hub_->config_file();

    const auto del = call(verb::delete_, favourite);
    EXPECT_EQ(del.status, 200u);
    EXPECT_EQ(del.body, message("Device is no longer favored"));
    EXPECT_EQ(nlohmann::json::parse(call(verb::get, "/api/devices").body)[0]["isFavorite"], false);
    EXPECT_TRUE(saved_keys_are("device", "favorite", 0));
}

TEST_F(E2eDeviceRoutes, RefusesUnknownDevicesBadQueriesAndBadBodiesWithTheirOwnReplies) {
    const std::string configure_body =
        R"({"name":"Cam","networkMethod":"PERSISTENT_IP","ip":"198.51.100.7","defaultGateway":"198.51.100.1",)"
        R"("subnetMask":"255.255.255.0","username":"admin","password":"pw-e2e-secret"})";
    const std::string connected = std::string{"/api/devices/connected/"} + kDeviceId;
    struct Case {
        verb method;
        std::string target;
        std::string body;
        unsigned status;
        std::string reply;  // the whole body, or only its start when it ends with "*"
    };
    const std::vector<Case> cases{
        {verb::put, "/api/devices/favorites/0_0", "", 404, message("Device not found")},
        {verb::delete_, "/api/devices/favorites/0_0", "", 404, message("Device not found")},
        {verb::put, "/api/devices/connected/0_0", "", 500, message("Not connected to device. Not registered in Tesselo")},
        {verb::delete_, "/api/devices/connected/0_0?mode=KEEP_DATA", "", 500, message("Device not found")},
        {verb::delete_, connected, "", 400, "Failed to deserialize query string: *"},
        {verb::delete_, connected + "?mode=DROP", "", 400, "Failed to deserialize query string: *"},
        {verb::patch, "/api/devices/0_0", configure_body, 500, message("Device not found")},
        {verb::patch, std::string{"/api/devices/"} + kDeviceId, "{", 400, "Failed to parse the request body as JSON: *"},
        {verb::patch, std::string{"/api/devices/"} + kDeviceId, R"({"name":"Cam"})", 422,
         "Failed to deserialize the JSON body into the target type: *"},
        {verb::post, "/api/devices/localize/0_0", R"({"username":"admin","password":"pw-e2e-secret"})", 500,
         message("Device not found")},
        {verb::post, std::string{"/api/devices/localize/"} + kDeviceId, R"({"username":"admin"})", 422,
         "Failed to deserialize the JSON body into the target type: *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{http::to_string(c.method)} + " " + c.target + " " + c.body);
        const auto r = call(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.reply.ends_with('*'))
            EXPECT_THAT(r.body, testing::StartsWith(c.reply.substr(0, c.reply.size() - 1)));
        else
            EXPECT_EQ(r.body, c.reply);
    }
    // The refused connect names its reason in the log; nothing was connected or remembered.
    EXPECT_TRUE(wait_until([] { return hub_->log().find("ERROR Device not found") != std::string::npos; }));
    EXPECT_TRUE(saved_keys_are("gateway", "devices", 0));
    EXPECT_THAT(hub_->log(), Not(HasSubstr("pw-e2e-secret")));
}

TEST_F(E2eDeviceRoutes, ConfigureAndLocalizeLogTheRequestWithoutThePassword) {
    const auto configured = call(verb::patch, std::string{"/api/devices/"} + kDeviceId,
                                 R"({"name":"Cam","networkMethod":"DHCP","ip":"198.51.100.2",)"
                                 R"("defaultGateway":"198.51.100.1","subnetMask":"255.255.255.0",)"
                                 R"("username":"admin","password":"pw-e2e-secret"})");
    EXPECT_EQ(configured.status, 200u);
    EXPECT_EQ(configured.body, message("Configuration changed successfully"));
    const auto localized = call(verb::post, std::string{"/api/devices/localize/"} + kDeviceId,
                                R"({"username":"admin","password":"pw-e2e-secret"})");
    EXPECT_EQ(localized.status, 200u);
    EXPECT_EQ(localized.body, message("Localizing processed successfully"));

    EXPECT_TRUE(wait_until([] {
        const auto log = hub_->log();
        return log.find(std::string{"Change: \""} + kDeviceId + "\", DeviceConfigureOptions {") != std::string::npos &&
               log.find(std::string{"Localize: \""} + kDeviceId + "\", DeviceLocalizeOptions {") != std::string::npos;
    })) << hub_->log();
    EXPECT_THAT(hub_->log(), HasSubstr(R"(username: "admin")"));
    EXPECT_THAT(hub_->log(), Not(HasSubstr("pw-e2e-secret")));
}

// A name is refused before anything is sent when the request or the device's later replies would
// pass the 1,024 bytes of a datagram, which the other side drops: the device would vanish from
// the list for good. The refusal says how long a name may be, and a name of that length works.
TEST_F(E2eDeviceRoutes, ConfigureRefusesANameThatWouldNotFitInADatagram) {
    const std::string target = std::string{"/api/devices/"} + kDeviceId;
    auto listed = [] { return nlohmann::json::parse(call(verb::get, "/api/devices").body); };
    // A change of the name alone: the hub learns the new name from the device's next reply only.
    ASSERT_TRUE(wait_until([&] { return listed()[0]["isProcessing"] == false; }));
    const auto device = listed()[0];
    auto body = [&](const std::string& name) {
        return nlohmann::json{{"name", name},
                              {"networkMethod", device["networkMethod"]},
                              {"ip", device["ip"]},
                              {"defaultGateway", device["defaultGateway"]},
                              {"subnetMask", device["subnetMask"]},
                              {"username", "admin"},
                              {"password", "pw-e2e-secret"}}
            .dump();
    };
    auto sent = [] {
        const auto log = hub_->log();
        std::size_t n = 0;
        for (auto at = log.find("Send configuration request"); at != std::string::npos;
             at = log.find("Send configuration request", at + 1))
            ++n;
        return n;
    };
    const auto sent_before = sent();
    const std::regex refusal{R"(\{"message":"The name is too long: this device takes a name of at most (\d+) bytes"\})"};
    std::size_t limit = 0;
    // Too long for the device's replies, and too long for the request itself.
    for (std::size_t length : {400u, 700u}) {
        SCOPED_TRACE(length);
        const auto refused = call(verb::patch, target, body(std::string(length, 'n')));
        EXPECT_EQ(refused.status, 400u);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(refused.body, m, refusal)) << refused.body;
        limit = std::stoul(m[1]);
    }
    ASSERT_GT(limit, 100u);
    EXPECT_EQ(call(verb::patch, target, body(std::string(limit + 1, 'n'))).status, 400u);
    EXPECT_EQ(sent(), sent_before);

    // The longest name allowed is accepted, and the device's replies that carry it are heard.
    const std::string longest(limit, 'n');
    const auto accepted = call(verb::patch, target, body(longest));
    EXPECT_EQ(accepted.status, 200u) << accepted.body;
    EXPECT_TRUE(wait_until([&] { return listed()[0]["name"] == longest; })) << hub_->log();

    EXPECT_EQ(call(verb::patch, target, body("Simulated device")).status, 200u);
    EXPECT_TRUE(wait_until([&] { return listed()[0]["name"] == "Simulated device"; }));
}

TEST_F(E2eDeviceRoutes, ConnectedDeviceDeliversImagesAndDisconnectForgetsIt) {
    const std::string connected = std::string{"/api/devices/connected/"} + kDeviceId;
    // The simulated device answers the hub's reachability check in the bed: a device that stays
    // unreachable is a fault of the bed or of the hub.
    ASSERT_TRUE(wait_until(
        [] { return nlohmann::json::parse(call(verb::get, "/api/devices").body)[0]["isAccessible"] == true; }))
        << "the simulated device never became reachable";
    const auto connect = call(verb::put, connected);
    ASSERT_EQ(connect.status, 200u) << connect.body << hub_->log();
    EXPECT_EQ(connect.body, message("Connected to device. Tesselo connection disabled"));
    EXPECT_TRUE(saved_keys_are("gateway", "devices", 1));
    // Connecting again keeps one remembered key.
    EXPECT_EQ(call(verb::put, connected).status, 200u);
    EXPECT_TRUE(saved_keys_are("gateway", "devices", 1));

    DevicePeer peer{hub_->bed().device()};
    std::vector<std::pair<std::string, Bytes>> sent;
    for (int i = 0; i < 10; ++i) {
        char uuid[37];
        std::snprintf(uuid, sizeof uuid, "6f1c2a3b-4d5e-4f60-8a7b-%012d", i);
        Bytes data(64 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
        data[0] = 0xFF;
        data[1] = 0xD8;
        ASSERT_TRUE(peer.send(DevicePeer::image_message(uuid, data))) << "the hub never connected to the device";
        sent.emplace_back(uuid, std::move(data));
    }
    const std::string rows_sql = std::string{"SELECT COUNT(*) FROM image_data WHERE uploader_serial_number = '"} +
                                 kDeviceSerial + "' AND status = 0";
    ASSERT_TRUE(wait_until([&] { return hub_->query(rows_sql) == std::vector<std::string>{"10"}; }))
        << hub_->log();
    for (const auto& [uuid, data] : sent) {
        const auto file = hub_->images_dir() / (uuid + ".jpg");
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        EXPECT_EQ(sha256_hex(read_bytes(file)), sha256_hex(data)) << file;
    }

    // With the cloud service off, every mode disconnects and keeps the waiting images.
    for (const char* mode : {"FAIL_ON_UNSENT_DATA", "KEEP_DATA", "DELETE_DATA"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(call(verb::put, connected).status, 200u);
        const auto r = call(verb::delete_, connected + "?mode=" + mode);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, message("Not connected to device. Tesselo connection disabled"));
        EXPECT_TRUE(saved_keys_are("gateway", "devices", 0));
    }
    EXPECT_EQ(hub_->query(rows_sql), std::vector<std::string>{"10"});
    for (const auto& [uuid, data] : sent) EXPECT_TRUE(std::filesystem::exists(hub_->images_dir() / (uuid + ".jpg")));
}

}  // namespace
}  // namespace kestrino::e2e
