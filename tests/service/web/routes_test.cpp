// The image, cloud, login, backup and model routes through the web service on loopback, with the
// real database and a real HTTPS stand-in of the cloud.

#include "service/db/image_data.hpp"
#include "service/db/image_queries.hpp"
#include "service/tesselo/api/records.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "service/tesselo/upload/upload_service.hpp"
#include "service/tesselo/cloud_standin.hpp"
#include "web_fixture.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace kestrino::service::web::test {
namespace {

// One stand-in for the whole program.
kestrino::test::CloudStandin& cloud() {
    static kestrino::test::CloudStandin standin;
    return standin;
}

constexpr const char* kDataset = "5d2a0f3e-8c1b-4a6e-9f70-1b2c3d4e5f60";
constexpr const char* kModel = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";

db::ImageData image(std::uint8_t n) {
    db::ImageData record;
    for (std::size_t i = 0; i < 16; ++i) record.uuid.data[i] = static_cast<std::uint8_t>(0x10 + i);
    record.uuid.data[15] = n;
    record.camera_article_number = "CAM";
    record.camera_serial_number = "1";
    record.uploader_article_number = "QRTX550";
    record.uploader_serial_number = "60097";
    record.uploader_user_defined_name = "Line";
    record.width = 1;
    record.height = 1;
    record.channels = 1;
    return record;
}

class RoutesTest : public WebFixture {
protected:
    RoutesTest() {
        cloud().reset();
        args_hook_ = [](app::CliArgs& args) {
            args.tesselo_url = cloud().website();
            args.tesselo_cert_path = cloud().ca_file();
        };
    }

    void SetUp() override {
        WebFixture::SetUp();
        ASSERT_TRUE(app::app_paths_create_dirs(config_->paths));
    }

    nlohmann::json json_of(const RawReply& reply) { return nlohmann::json::parse(reply.response.body()); }

    RawReply send_json(const std::string& method, const std::string& target, const std::string& body) {
        return send(method, target, {"Content-Type: application/json"}, body);
    }

    RawReply log_in(const std::string& password = "secret-pass") {
        return send_json("POST", "/api/tesselo/auth/login",
                         nlohmann::json{{"email", "user@example.com"}, {"password", password}}.dump());
    }

    void store_images(int count) {
        for (int n = 1; n <= count; ++n) {
            auto record = image(static_cast<std::uint8_t>(n));
            std::ofstream{app::image_file_path(config_->paths, record.uuid, 0)} << "png";
            db::image_data_insert(*db_, record);
        }
    }
};

TEST_F(RoutesTest, ImagePagesAtBothEndsAndPastTheEnd) {
    store_images(5);
    db_->with_connection([](db::Connection& conn) { conn.exec("UPDATE image_data SET status = 2 WHERE id = 3"); });
    struct Case {
        const char* query;
        std::vector<int> ids;
    };
    const Case cases[] = {
        {"offset=0&limit=2", {1, 2}},
        {"offset=4&limit=10", {5}},
        {"offset=5&limit=10", {}},
        {"offset=0&limit=0", {}},
        {"offset=2&limit=1", {3}},  // every status is listed
        {"offset=0&limit=9223372036854775807", {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        const auto reply = send("GET", std::string{"/api/images?"} + c.query);
        ASSERT_EQ(reply.response.result_int(), 200) << c.query;
        const auto body = json_of(reply);
        EXPECT_EQ(body["total"], 5) << c.query;
        std::vector<int> ids;
        for (const auto& item : body["items"]) ids.push_back(item["id"].get<int>());
        EXPECT_EQ(ids, c.ids) << c.query;
    }

    const auto too_large = send("GET", "/api/images?offset=0&limit=9223372036854775808");
    EXPECT_EQ(too_large.response.result_int(), 500);
    EXPECT_EQ(too_large.response.body(), R"({"message":"Failed to await async task"})");
    EXPECT_EQ(send("GET", "/api/images?offset=0").response.result_int(), 400);
}

TEST_F(RoutesTest, DeleteAllRemovesRowsAndFiles) {
    EXPECT_EQ(send("DELETE", "/api/images").response.body(), R"({"message":"Success"})");
    store_images(3);
    std::filesystem::remove(app::image_file_path(config_->paths, image(2).uuid, 0));  // gone beforehand

    const auto reply = send("DELETE", "/api/images");
    EXPECT_EQ(reply.response.result_int(), 200);
    EXPECT_EQ(reply.response.body(), R"({"message":"Success"})");
    EXPECT_EQ(send("GET", "/api/images?offset=0&limit=10").response.body(), R"({"items":[],"total":0})");
    for (std::uint8_t n = 1; n <= 3; ++n)
        EXPECT_FALSE(std::filesystem::exists(app::image_file_path(config_->paths, image(n).uuid, 0)));
}

TEST_F(RoutesTest, CloudSwitchStatusDetailsAndOption) {
    EXPECT_EQ(send("GET", "/api/tesselo/status").response.body(), R"({"isEnabled":false,"connection":{"status":"Disconnected","details":"Disabled"},)"
                             R"("email":"","deleteDataAfterUpload":true})");
    EXPECT_EQ(json_of(send("GET", "/api/tesselo/details")), (nlohmann::json{{"url", cloud().website()}}));

    const auto started = send("POST", "/api/tesselo/start");
    nlohmann::json status;
    EXPECT_EQ(started.response.result_int(), 200);
    EXPECT_TRUE(started.response.body().empty());
    status = json_of(send("GET", "/api/tesselo/status"));
    EXPECT_EQ(status["isEnabled"], true);
    EXPECT_EQ(status["connection"]["details"], "Tesselo credentials are missing or invalid");

    EXPECT_EQ(send_json("PUT", "/api/tesselo/delete-data-after-upload", R"({"value":false})").response.body(),
              R"({"message":"Success"})");
    EXPECT_EQ(json_of(send("GET", "/api/tesselo/status"))["deleteDataAfterUpload"], false);
    EXPECT_EQ(send_json("PUT", "/api/tesselo/delete-data-after-upload", R"({"val":true})").response.result_int(), 422);
    EXPECT_EQ(json_of(send("GET", "/api/tesselo/status"))["deleteDataAfterUpload"], false);

    EXPECT_EQ(send("POST", "/api/tesselo/stop").response.result_int(), 200);
    status = json_of(send("GET", "/api/tesselo/status"));
    EXPECT_EQ(status["isEnabled"], false);
    EXPECT_EQ(status["connection"]["details"], "Disabled");
}

TEST_F(RoutesTest, LoginSucceedsAndConnects) {
    const auto reply = log_in();
    EXPECT_EQ(reply.response.result_int(), 200);
    EXPECT_TRUE(reply.response.body().empty());
    const auto status = json_of(send("GET", "/api/tesselo/status"));
    EXPECT_EQ(status["isEnabled"], true);
    EXPECT_EQ(status["email"], "user@example.com");
    EXPECT_EQ(status["connection"]["status"], "Connected");
    const auto logins = cloud().requests_to("/auth/login");
    ASSERT_EQ(logins.size(), 1U);
    EXPECT_EQ(logins[0]["query"], "isKestrino=true");
    for (const auto& line : sink_->lines()) EXPECT_EQ(line.find("secret-pass"), std::string::npos) << line;
}

TEST_F(RoutesTest, LoginFailuresAnswerTheirKindAndForgetTheAccount) {
    ASSERT_EQ(log_in().response.result_int(), 200);
    struct Case {
        nlohmann::json fault;  // for the login path, or null for a wrong password
        const char* text;
    };
    const Case cases[] = {
        {nullptr, "Tesselo credentials are missing or invalid"},
        {{{"path", "/auth/login"}, {"delay_ms", 4000}}, "Tesselo is unreachable"},  // past the client's limit
        {{{"path", "/auth/login"}, {"status", 404}}, "Entity not found"},
        {{{"path", "/auth/login"}, {"status", 500}}, "Tesselo returned an unknown error"},
    };
    for (const auto& c : cases) {
        if (!c.fault.is_null()) cloud().add_faults(nlohmann::json::array({c.fault}));
        const auto reply = log_in(c.fault.is_null() ? "wrong" : "secret-pass");
        EXPECT_EQ(reply.response.result_int(), 500) << c.text;
        EXPECT_EQ(json_of(reply), (nlohmann::json{{"message", c.text}}));
        EXPECT_EQ(json_of(send("GET", "/api/tesselo/status"))["email"], "") << c.text;
    }
    for (const auto& line : sink_->lines()) EXPECT_EQ(line.find("wrong\""), std::string::npos) << line;
    EXPECT_EQ(send_json("POST", "/api/tesselo/auth/login", R"({"email":"a"})").response.result_int(), 422);
}

TEST_F(RoutesTest, LoginWhoseUploadChannelFailsKeepsTheAccount) {
    cloud().add_faults(nlohmann::json::array({{{"path", "/accounts/image-upload-details"}, {"status", 500}}}));
    const auto reply = log_in();
    EXPECT_EQ(json_of(reply), (nlohmann::json{{"message", "Tesselo returned an unknown error"}}));
    EXPECT_EQ(json_of(send("GET", "/api/tesselo/status"))["email"], "user@example.com");
}

TEST_F(RoutesTest, ModelIsFetchedIntoTheModelsFolder) {
    cloud().set_state({{"models", {{"primary", {{kDataset, {{"id", kModel}, {"name", "Front"}}}}}, {"latest", nlohmann::json::object()}}},
                       {"model_data", {{kModel, "bW9kZWwgYnl0ZXM="}}}});
    ASSERT_EQ(log_in().response.result_int(), 200);

    const auto reply = send("GET", std::string{"/api/models?datasetId="} + kDataset + "&variant=PRIMARY");
    ASSERT_EQ(reply.response.result_int(), 200) << reply.response.body();
    EXPECT_EQ(reply.response.body(), std::string{R"({"id":")"} + kModel + R"(","name":"Front"})");
    const auto file = app::model_file_path(config_->paths, *tesselo::api::parse_uuid(kModel));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); }));
    ASSERT_TRUE(eventually([&] { return std::filesystem::file_size(file) == 11; }));

    // LATEST asks its own path; the dataset has no latest model there.
    const auto latest = send("GET", std::string{"/api/models?datasetId="} + kDataset + "&variant=LATEST");
    EXPECT_EQ(latest.response.result_int(), 500);
    EXPECT_EQ(latest.response.body(), R"({"message":"Failed to download model"})");
    EXPECT_EQ(cloud().requests_to("/models/latest").at(0)["query"], std::string{"datasetId="} + kDataset);

    EXPECT_EQ(send("GET", std::string{"/api/models?datasetId="} + kDataset + "&variant=primary").response.result_int(),
              400);
    EXPECT_EQ(send("POST", "/api/models/open-dir").response.body(), R"({"message":"Success"})");
}

TEST_F(RoutesTest, BackupRoutesWithoutAnImport) {
    EXPECT_EQ(send("POST", "/api/backup/register-devices").response.result_int(), 200);
    EXPECT_TRUE(cloud().requests_to("/devices/bulk").empty());
    EXPECT_EQ(send_json("POST", "/api/backup/export", R"({"delete":true})").response.result_int(), 422);
    const auto open = send("POST", "/api/backup/export/open-dir");
    EXPECT_EQ(open.response.result_int(), 200);
    EXPECT_TRUE(open.response.body().empty());
}

TEST_F(RoutesTest, BackupExportStartsAndReportsItsEnd) {
    store_images(2);
    EXPECT_EQ(send_json("POST", "/api/backup/export", R"({"deleteData":false})").response.body(),
              R"({"message":"Success"})");
    ASSERT_TRUE(eventually([&] { return backup_->status().status != backup::BackupStatus::Running; }));
    EXPECT_EQ(backup_->status().status, backup::BackupStatus::Complete) << backup_->status().details;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator{config_->paths.backups_dir},
                            std::filesystem::directory_iterator{}),
              1);
}

}  // namespace
}  // namespace kestrino::service::web::test
