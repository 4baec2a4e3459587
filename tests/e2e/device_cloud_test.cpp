// The device routes of the whole hub with the cloud service on: the hub logged in to the cloud
// stand-in as a user would, a device whose AI gateway reports this hub, and a second device whose
// AI gateway reports another hub.
#include "e2e/hub_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace kestrino::e2e {
namespace {

using testing::HasSubstr;
using testing::Not;
using verb = http::verb;

constexpr const char* kOtherSerial = "24010077";
constexpr const char* kOtherHub = "198.51.100.9";  // no address of the hub's host
constexpr const char* kEmail = "user@example.com";  // the stand-in's account
constexpr const char* kPassword = "secret-pass";

// A disconnect appends its mode to this path as a query, as in "?mode=KEEP_DATA"; a connect uses
// the path as it is.
const std::string kConnected = std::string{"/api/devices/connected/"} + kDeviceId;
// Both devices have the same article number, so only the serial after the underscore tells their
// ids apart.
const std::string kOtherId = std::string{kDeviceArticle} + "_" + kOtherSerial;
// Compared with the whole recorded query, so the order of the two parameters counts as well as
// their values.
const std::string kDeregistrationQuery =
    std::string{"articleNumber="} + kDeviceArticle + "&serialNumber=" + kDeviceSerial;
// Counts by uploader, not by the device that delivered the image, so an image passed on for
// another serial is not in this number.
const std::string kUnsentRows = std::string{"SELECT COUNT(*) FROM image_data WHERE uploader_serial_number = '"} +
                                kDeviceSerial + "' AND status = 0";

std::string message(const std::string& text) { return nlohmann::json{{"message", text}}.dump(); }

// Compared as a whole object: a test that expects an empty error also proves that no earlier
// refusal is still recorded.
nlohmann::json tesselo_status(bool registered, const std::string& error) {
    return nlohmann::json{{"isRegistered", registered}, {"error", error}};
}

// One hub and one stand-in for the whole program. Each test leaves the device disconnected,
// unknown to the cloud account and without a recorded answer of the cloud, and the cloud service
// logged in.
class E2eDeviceCloud : public HubTest {
protected:
    // Runs once before the first test. A failure here cannot be tied to one test, so the outcome
    // goes into ready_, which SetUp checks before each of them.
    static void SetUpTestSuite() {
        start_hub(HubOptions{
            .devices = {{.args = {"--ai-connected-to", std::string{testbed::kHubCard0}}},
                        {.serial = kOtherSerial, .args = {"--ai-connected-to", kOtherHub}}},
            .cloud = true,
        });
        if (hub_ == nullptr) return;
        // As the user interface does it: switch the service on, then log in.
        const auto started = call(verb::post, "/api/tesselo/start");
        const auto login = call(verb::post, "/api/tesselo/auth/login",
                                nlohmann::json{{"email", kEmail}, {"password", kPassword}}.dump());
        // The wait starts only when both calls returned 200, so a failed login is reported at
        // once. Both devices must be reachable, since the tests use the second one too.
        ready_ = started.status == 200 && login.status == 200 && wait_until([] {
                     return accessible(kDeviceId) && accessible(kOtherId);
                 });
        if (!ready_)
            std::cerr << "start " << started.status << " " << started.body << ", login " << login.status << " "
                      << login.body << "\n";
    }
    void SetUp() override {
        HubTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function, so it has
        // to be looked for here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(ready_) << "the hub did not log in to the cloud or never found its devices reachable\n"
                            << hub_->log();
    }

    // Gives JSON null when the reply is no array or does not list the id. Parsing does not throw,
    // so callers can poll this and must check for an object before reading a key.
    static nlohmann::json device(const std::string& id) {
        const auto listed = nlohmann::json::parse(call(verb::get, "/api/devices").body, nullptr, false);
        if (listed.is_array())
            for (const auto& d : listed)
                if (d["id"] == id) return d;
        return nullptr;
    }
    static bool accessible(const std::string& id) {
        const auto d = device(id);
        return d.is_object() && d["isAccessible"] == true;
    }
    // Null stands for a device that is not listed or has no cloud part. It equals no
    // tesselo_status() value, so a comparison fails instead of reading a missing key.
    static nlohmann::json cloud_status_of(const std::string& id) {
        const auto d = device(id);
        return d.is_object() && d.contains("aiFeatures") ? d["aiFeatures"]["tesseloStatus"] : nullptr;
    }
    // For changes that no request of the test brings about, such as those of the periodic refresh;
    // hence the explicit limit of ten seconds.
    static bool cloud_status_becomes(const std::string& id, const nlohmann::json& wanted) {
        return wait_until([&] { return cloud_status_of(id) == wanted; }, std::chrono::seconds{10});
    }

    // How many devices config.json remembers as connected, once the settings task wrote `count`.
    static bool remembered_devices_are(std::size_t count) {
        // The file may be absent or half written when it is read. Parsing then yields a value that
        // is no object, and the wait tries again. A count of 0 still needs the "devices" entry to
        // be there.
        return wait_until([&] {
            std::ifstream in{hub_->config_file()};
            const auto config = nlohmann::json::parse(in, nullptr, false);
            return config.is_object() && config.contains("gateway") && config["gateway"].contains("devices") &&
                   config["gateway"]["devices"].size() == count;
        });
    }

    // Taken before a call as a mark and passed to device_requests() as `since`, so that requests
    // of earlier steps or tests are not counted.
    static std::size_t cloud_request_count() {
        return hub_->cloud([](test::CloudStandin& c) { return c.requests().size(); });
    }
    // The device registrations ("POST") or deregistrations ("DELETE") the stand-in received after
    // the first `since` requests.
    static std::vector<nlohmann::json> device_requests(const char* method, std::size_t since) {
        const auto all = hub_->cloud([](test::CloudStandin& c) { return c.requests(); });
        std::vector<nlohmann::json> out;
        for (std::size_t i = since; i < all.size(); ++i)
            if (all[i]["method"] == method && all[i]["path"] == "/devices") out.push_back(all[i]);
        return out;
    }
    // The tests count on one fault answering one matching request: after a refused DELETE the next
    // DELETE goes through without any clean-up.
    static void add_fault(const nlohmann::json& fault) {
        hub_->cloud([&](test::CloudStandin& c) {
            c.add_faults(nlohmann::json::array({fault}));
            return 0;
        });
    }

    // Connects the device, expecting its registration to be accepted.
    static void connect_registered() {
        // The fatal assertion below leaves only this helper, not the calling test, and protects
        // the access to posted[0]. The mark must be taken before the PUT, or the registration
        // would fall outside the counted range.
        const auto since = cloud_request_count();
        const auto r = call(verb::put, kConnected);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, message("Connected to device. Registered in Tesselo"));
        const auto posted = device_requests("POST", since);
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(posted[0]["body"].get<std::string>()),
                  (nlohmann::json{{"articleNumber", kDeviceArticle}, {"serialNumber", kDeviceSerial}}));
        EXPECT_EQ(cloud_status_of(kDeviceId), tesselo_status(true, ""));
        EXPECT_TRUE(remembered_devices_are(1));
    }

    // Static because SetUpTestSuite has no test object; it stays false when the hub did not start.
    static inline bool ready_ = false;
};

TEST_F(E2eDeviceCloud, LoggedInHubReportsTheDevicesAndWhichHubTheyBelongTo) {
    const auto status = nlohmann::json::parse(call(verb::get, "/api/tesselo/status").body, nullptr, false);
    EXPECT_EQ(status["isEnabled"], true) << status;
    EXPECT_EQ(status["connection"], (nlohmann::json{{"status", "Connected"}, {"details", ""}})) << status;
    EXPECT_EQ(status["email"], kEmail) << status;

    const auto own = device(kDeviceId);
    ASSERT_TRUE(own.contains("aiFeatures")) << own;
    EXPECT_EQ(own["aiFeatures"]["kestrinoIp"], testbed::kHubCard0);
    EXPECT_EQ(own["aiFeatures"]["isConnectedToLocalKestrino"], true);
    EXPECT_EQ(own["aiFeatures"]["tesseloStatus"], tesselo_status(false, ""));
    const auto other = device(kOtherId);
    ASSERT_TRUE(other.contains("aiFeatures")) << other;
    EXPECT_EQ(other["aiFeatures"]["kestrinoIp"], kOtherHub);
    EXPECT_EQ(other["aiFeatures"]["isConnectedToLocalKestrino"], false);
}

TEST_F(E2eDeviceCloud, ConnectRegistersTheDeviceAndEveryDisconnectModeDeregistersIt) {
    // No image is waiting in any round, so FAIL_ON_UNSENT_DATA disconnects like the other two
    // modes. Each round starts with a new registration, as the one before ended deregistered.
    for (const char* mode : {"FAIL_ON_UNSENT_DATA", "KEEP_DATA", "DELETE_DATA"}) {
        SCOPED_TRACE(mode);
        connect_registered();
        const auto since = cloud_request_count();
        const auto r = call(verb::delete_, kConnected + "?mode=" + mode);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, message("Not connected to device. Not registered in Tesselo"));
        const auto deleted = device_requests("DELETE", since);
        ASSERT_EQ(deleted.size(), 1u);
        EXPECT_EQ(deleted[0]["query"], kDeregistrationQuery);
        EXPECT_EQ(cloud_status_of(kDeviceId), tesselo_status(false, ""));
        EXPECT_TRUE(remembered_devices_are(0));
    }
}

TEST_F(E2eDeviceCloud, RefusedRegistrationStillConnectsAndRecordsTheCloudsAnswer) {
    struct Case {
        unsigned status;
        std::string error;
    };
    const std::vector<Case> cases{
        {500, "Tesselo returned an unknown error"}, {403, "Entity not found"}, {408, "Tesselo is unreachable"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        add_fault({{"method", "POST"}, {"path", "/devices"}, {"status", c.status}});
        const auto r = call(verb::put, kConnected);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, message("Connected to device. Not registered in Tesselo"));
        // Each round must replace the text of the one before: after the 403 the device shows
        // "Entity not found", no longer the unknown error of the 500.
        EXPECT_EQ(cloud_status_of(kDeviceId), tesselo_status(false, c.error));
        EXPECT_TRUE(remembered_devices_are(1));

        // Not registered, so nothing to deregister.
        const auto since = cloud_request_count();
        const auto d = call(verb::delete_, kConnected + "?mode=KEEP_DATA");
        EXPECT_EQ(d.status, 200u);
        EXPECT_EQ(d.body, message("Not connected to device. Not registered in Tesselo"));
        EXPECT_TRUE(device_requests("DELETE", since).empty());
        EXPECT_TRUE(remembered_devices_are(0));
    }
    // The device keeps the last refusal until a registration goes through: one does, so that no
    // recorded answer is left to the next test.
    connect_registered();
    EXPECT_EQ(call(verb::delete_, kConnected + "?mode=KEEP_DATA").status, 200u);
    EXPECT_EQ(cloud_status_of(kDeviceId), tesselo_status(false, ""));
    EXPECT_TRUE(remembered_devices_are(0));
}

TEST_F(E2eDeviceCloud, RefusedDeregistrationStillDisconnectsAndTheNextOneIsSentAgain) {
    for (unsigned refusal : {500u, 403u}) {
        SCOPED_TRACE(refusal);
        connect_registered();
        add_fault({{"method", "DELETE"}, {"path", "/devices"}, {"status", refusal}});
        // One mark serves both disconnects below: the refused DELETE makes the count 1, the
        // repeated one makes it 2.
        const auto since = cloud_request_count();
        const auto r = call(verb::delete_, kConnected + "?mode=KEEP_DATA");
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, message("Not connected to device. Not registered in Tesselo"));
        EXPECT_EQ(device_requests("DELETE", since).size(), 1u);
        EXPECT_TRUE(remembered_devices_are(0));

        // The account still holds the device: the periodic refresh shows it registered again, and
        // disconnecting the no longer connected device deregisters it.
        EXPECT_TRUE(cloud_status_becomes(kDeviceId, tesselo_status(true, "")));
        const auto again = call(verb::delete_, kConnected + "?mode=KEEP_DATA");
        EXPECT_EQ(again.status, 200u);
        EXPECT_EQ(device_requests("DELETE", since).size(), 2u);
        EXPECT_EQ(cloud_status_of(kDeviceId), tesselo_status(false, ""));
    }
}

TEST_F(E2eDeviceCloud, UnsentImagesAreKeptRefusedOnOrDeletedByTheDisconnectMode) {
    DevicePeer peer{hub_->bed().device()};
    std::vector<std::string> files;
    // Numbers images by files.size(), so names stay unique across calls: after two images the next
    // one ends in 000000000002. It returns void because the fatal assertions need that, and they
    // leave only the lambda.
    auto send_images = [&](int count) {
        for (int i = 0; i < count; ++i) {
            // 24 characters of prefix, 12 digits and the terminating zero.
            char uuid[37];
            std::snprintf(uuid, sizeof uuid, "7a2d3c4b-5e6f-4a70-8b8c-%012zu", files.size());
            // The fill byte is the image's number, so contents differ; the first two bytes are
            // then set to the JPEG start marker.
            Bytes data(48, static_cast<std::uint8_t>(files.size()));
            data[0] = 0xFF;
            data[1] = 0xD8;
            ASSERT_TRUE(peer.send(DevicePeer::image_message(uuid, data))) << "the hub never connected to the device";
            files.push_back(std::string{uuid} + ".jpg");
        }
        // Expects the total of all images sent so far, not just those of this call. It therefore
        // also fails if an earlier disconnect lost a kept image, and cannot be used once images
        // were deleted.
        ASSERT_TRUE(wait_until([&] { return hub_->query(kUnsentRows) == std::vector{std::to_string(files.size())}; }))
            << hub_->query(kUnsentRows)[0];
    };

    connect_registered();
    // An image that another device uploaded through this one: never the disconnected device's.
    const std::string foreign = "7a2d3c4b-5e6f-4a70-8b8c-0000000000ff";
    ASSERT_TRUE(peer.send(DevicePeer::image_message(foreign, Bytes{0xFF, 0xD8, 0x01}, kOtherSerial)));
    // Has no status condition, unlike kUnsentRows, so the row is found whatever becomes of its
    // upload.
    const std::string foreign_rows =
        std::string{"SELECT COUNT(*) FROM image_data WHERE uploader_serial_number = '"} + kOtherSerial + "'";
    ASSERT_TRUE(wait_until([&] { return hub_->query(foreign_rows) == std::vector<std::string>{"1"}; }));
    send_images(2);
    const auto kept = call(verb::delete_, kConnected + "?mode=KEEP_DATA");
    EXPECT_EQ(kept.status, 200u) << kept.body;

    // Back again, with one more image: the two kept ones are still waiting.
    connect_registered();
    send_images(1);
    for (const auto& f : files) EXPECT_TRUE(std::filesystem::exists(hub_->images_dir() / f)) << f;

    auto since = cloud_request_count();
    // Three images wait, so the disconnect is refused as a whole: nothing is sent to the cloud,
    // and the device stays registered, remembered and connected.
    const auto refused = call(verb::delete_, kConnected + "?mode=FAIL_ON_UNSENT_DATA");
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(refused.body, message("Device has unsent messages"));
    EXPECT_TRUE(device_requests("DELETE", since).empty());
    EXPECT_EQ(cloud_status_of(kDeviceId), tesselo_status(true, ""));
    EXPECT_TRUE(remembered_devices_are(1));
    EXPECT_EQ(hub_->query(kUnsentRows), std::vector<std::string>{"3"});
    send_images(1);  // still connected

    // A session the cloud stops accepting: not Connected, so the delete mode keeps the images, and
    // the registered device is still deregistered.
    add_fault({{"method", "GET"}, {"path", "/devices"}, {"status", 401}});
    // The refresh has to be refused too, or the hub could renew its session and stay Connected.
    add_fault({{"method", "POST"}, {"path", "/auth/refresh"}, {"status", 401}});
    ASSERT_TRUE(wait_until([] {
        return nlohmann::json::parse(call(verb::get, "/api/tesselo/status").body)["connection"] ==
               nlohmann::json{{"status", "Disconnected"}, {"details", "Tesselo credentials are missing or invalid"}};
    }));
    since = cloud_request_count();
    const auto not_connected = call(verb::delete_, kConnected + "?mode=DELETE_DATA");
    EXPECT_EQ(not_connected.status, 200u);
    EXPECT_EQ(not_connected.body, message("Not connected to device. Not registered in Tesselo"));
    EXPECT_EQ(device_requests("DELETE", since).size(), 1u);
    EXPECT_TRUE(remembered_devices_are(0));
    connect_registered();  // the accepted requests made the service Connected again
    send_images(1);
    // 2 + 1 + 1 images from before and the new one make 5. Had the disconnect while Disconnected
    // deleted the waiting four, only 1 would be left.
    EXPECT_EQ(hub_->query(kUnsentRows), std::vector<std::string>{"5"});

    since = cloud_request_count();
    const auto deleted = call(verb::delete_, kConnected + "?mode=DELETE_DATA");
    EXPECT_EQ(deleted.status, 200u);
    EXPECT_EQ(deleted.body, message("Not connected to device. Not registered in Tesselo"));
    EXPECT_EQ(device_requests("DELETE", since).size(), 1u);
    EXPECT_TRUE(remembered_devices_are(0));
    // Rows and files are waited for, so the test does not depend on the deletion being finished
    // when the reply arrives.
    EXPECT_TRUE(wait_until([] { return hub_->query(kUnsentRows) == std::vector<std::string>{"0"}; }));
    EXPECT_TRUE(wait_until([&] {
        // Holds all five names, so images kept from earlier connections must go as well.
        for (const auto& f : files)
            if (std::filesystem::exists(hub_->images_dir() / f)) return false;
        return true;
    })) << "the deleted images' files are still there";
    EXPECT_EQ(hub_->query(foreign_rows), std::vector<std::string>{"1"});
    EXPECT_TRUE(std::filesystem::exists(hub_->images_dir() / (foreign + ".jpg")));
}

TEST_F(E2eDeviceCloud, DeviceOfAnotherHubIsNeitherConnectedNorDisconnectedNorSentToTheCloud) {
    const auto since = cloud_request_count();
    const std::string other = "/api/devices/connected/" + kOtherId;
    const auto connect = call(verb::put, other);
    EXPECT_EQ(connect.status, 500u);
    EXPECT_EQ(connect.body, message("Not connected to device. Not registered in Tesselo"));
    // The reply to the connect does not say why it failed; the reason is found only in the log.
    // The disconnects below name it in their reply.
    EXPECT_TRUE(wait_until([] {
        return hub_->log().find("ERROR Device is already connected to a Kestrino") != std::string::npos;
    }));
    for (const char* mode : {"FAIL_ON_UNSENT_DATA", "KEEP_DATA", "DELETE_DATA"}) {
        SCOPED_TRACE(mode);
        const auto r = call(verb::delete_, other + "?mode=" + mode);
        EXPECT_EQ(r.status, 500u);
        EXPECT_EQ(r.body, message("Device is connected to different Kestrino"));
    }
    EXPECT_TRUE(device_requests("POST", since).empty());
    EXPECT_TRUE(device_requests("DELETE", since).empty());
    EXPECT_EQ(cloud_status_of(kOtherId), tesselo_status(false, ""));
    EXPECT_TRUE(remembered_devices_are(0));
    // The hub was given this password at the login in SetUpTestSuite.
    EXPECT_THAT(hub_->log(), Not(HasSubstr(kPassword)));
}

}  // namespace
}  // namespace kestrino::e2e
