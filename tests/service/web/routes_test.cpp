// The image, cloud, login, backup and model routes through the web service on loopback, with the
// real database and a real HTTPS stand-in of the cloud.

#include "service/db/image_data.hpp"
#include "service/db/image_queries.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "service/tesselo/upload/upload_service.hpp"
#include "service/tesselo/cloud_standin.hpp"
#include "util/uuid_text.hpp"
#include "web_fixture.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace kestrino::service::web::test {
namespace {

// One stand-in for the whole program.
kestrino::test::CloudStandin& cloud() {
    // Built on the first call and shared by the tests that follow, so whatever one test sets or
    // requests is still there until reset() is called.
    static kestrino::test::CloudStandin standin;
    return standin;
}

// Both are written in lower case with hyphens, since the tests compare them as text with requests
// and replies.
constexpr const char* kDataset = "5d2a0f3e-8c1b-4a6e-9f70-1b2c3d4e5f60";
constexpr const char* kModel = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";

// The UUID is the bytes 10 to 1E in hex followed by n, so the same n gives the same UUID each
// time. The tests rely on this: they call image(2) again to find the file of the second image
// instead of remembering it.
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
        args_hook_ = [](core::CliArgs& args) {
            args.tesselo_url = cloud().website();
            args.tesselo_cert_path = cloud().ca_file();
        };
    }

    // The base class goes first, as the paths are read from config_ afterwards. The folders have
    // to exist before store_images() writes into them; if they cannot be made, the assertion keeps
    // the test body from running.
    void SetUp() override {
        WebFixture::SetUp();
        ASSERT_TRUE(core::app_paths_create_dirs(config_->paths));
    }

    // A body that is not JSON makes the parser throw, which fails the test, so this also checks
    // that there is a JSON body at all.
    nlohmann::json json_of(const RawReply& reply) { return nlohmann::json::parse(reply.response.body()); }

    RawReply send_json(const std::string& method, const std::string& target, const std::string& body) {
        return send(method, target, {"Content-Type: application/json"}, body);
    }

    RawReply log_in(const std::string& password = "secret-pass") {
        return send_json("POST", "/api/tesselo/auth/login",
                         nlohmann::json{{"email", "user@example.com"}, {"password", password}}.dump());
    }

    // Inserts the images in order into a fresh table, and the tests take the row ids to be 1 to
    // count, equal to n. The number becomes one byte of the UUID, so more than 255 images would
    // repeat a UUID.
    void store_images(int count) {
        for (int n = 1; n <= count; ++n) {
            auto record = image(static_cast<std::uint8_t>(n));
            // The temporary stream closes at the end of the statement, so the file is complete
            // before its row is stored. The content is a mere placeholder, not an image.
            std::ofstream{core::image_file_path(config_->paths, record.uuid, 0)} << "png";
            db::image_data_insert(*db_, record).value();
        }
    }
};

TEST_F(RoutesTest, ImagePagesAtBothEndsAndPastTheEnd) {
    store_images(5);
    // Gives row 3 another status than its neighbours, for the case below that asks for exactly
    // that row.
    db_->with_connection([](db::Connection& conn) { conn.exec("UPDATE image_data SET status = 2 WHERE id = 3"); });
    struct Case {
        const char* query;
        std::vector<int> ids;
    };
    // With five rows, an offset of 4 leaves one however large the limit is, and an offset of 5
    // leaves none. The largest limit is the top value of a signed 64-bit integer.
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
        // The total counts the stored images, not those on the page, so it stays 5 even for an
        // empty page.
        EXPECT_EQ(body["total"], 5) << c.query;
        std::vector<int> ids;
        for (const auto& item : body["items"]) ids.push_back(item["id"].get<int>());
        EXPECT_EQ(ids, c.ids) << c.query;
    }

    // The capture has to begin before the request and ends with GetCapturedStderr(), so each start
    // needs its own matching read.
    testing::internal::CaptureStderr();
    // One more than the largest signed 64-bit value. It gets past the parsing of the query, which
    // would have answered 400, and fails in the selection, hence 500. The missing limit further
    // down is the 400 case.
    const auto too_large = send("GET", "/api/images?offset=0&limit=9223372036854775808");
    // The failure's whole text goes to standard error; the reply carries the outer message only.
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("Failed to failed to select image data: limit out of range"));
    EXPECT_EQ(too_large.response.result_int(), 500);
    EXPECT_EQ(too_large.response.body(), R"({"message":"Failed to await async task"})");
    EXPECT_EQ(send("GET", "/api/images?offset=0").response.result_int(), 400);
}

TEST_F(RoutesTest, DeleteAllRemovesRowsAndFiles) {
    // Deleting from an empty store is a success as well.
    EXPECT_EQ(send("DELETE", "/api/images").response.body(), R"({"message":"Success"})");
    store_images(3);
    // One file is removed by hand first, to show that a missing file does not turn the deletion
    // into a failure or stop it before the third image.
    std::filesystem::remove(core::image_file_path(config_->paths, image(2).uuid, 0));  // gone beforehand

    const auto reply = send("DELETE", "/api/images");
    EXPECT_EQ(reply.response.result_int(), 200);
    EXPECT_EQ(reply.response.body(), R"({"message":"Success"})");
    EXPECT_EQ(send("GET", "/api/images?offset=0&limit=10").response.body(), R"({"items":[],"total":0})");
    for (std::uint8_t n = 1; n <= 3; ++n)
        EXPECT_FALSE(std::filesystem::exists(core::image_file_path(config_->paths, image(n).uuid, 0)));
}

// A deletion that the database refuses is no success: the rows and their files stay.
TEST_F(RoutesTest, RefusedDeleteAllAnswersTheFailureAndKeepsEverything) {
    store_images(2);
    db_->with_connection([](db::Connection& conn) {
        // SQLite runs the trigger before it deletes a row, and ABORT undoes the whole statement.
        // That lets the test make the database refuse without damaging it.
        conn.exec("CREATE TRIGGER refuse BEFORE DELETE ON image_data BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    });
    testing::internal::CaptureStderr();
    const auto reply = send("DELETE", "/api/images");
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("Failed to delete image data: refused"));
    EXPECT_EQ(reply.response.result_int(), 500);
    EXPECT_EQ(reply.response.body(), R"({"message":"Failed to await async task"})");
    // Rows and files have to agree after the failure. A file removed before the database had
    // accepted the deletion would leave a row without its image.
    EXPECT_EQ(json_of(send("GET", "/api/images?offset=0&limit=10"))["total"], 2);
    EXPECT_TRUE(std::filesystem::exists(core::image_file_path(config_->paths, image(1).uuid, 0)));
}

// Rows that do not read (written by hand or by another tool) cost the list only themselves, and
// the deletion deletes them with the rest.
TEST_F(RoutesTest, UnreadableRowsAreSkippedByTheListAndDeletedWithTheRest) {
    store_images(4);
    db_->with_connection([](db::Connection& conn) {
        // The two rows are broken in different ways: status 7 is a value that does not read,
        // though the UUID is intact, while a UUID of 3 bytes instead of 16 no longer leads to a
        // file name.
        conn.exec("UPDATE image_data SET status = 7 WHERE id = 2;"
                  "UPDATE image_data SET uuid = zeroblob(3) WHERE id = 3;");
    });

    const auto page = send("GET", "/api/images?offset=0&limit=10");
    ASSERT_EQ(page.response.result_int(), 200) << page.response.body();
    const auto body = json_of(page);
    std::vector<int> ids;
    for (const auto& item : body["items"]) ids.push_back(item["id"].get<int>());
    EXPECT_EQ(ids, (std::vector<int>{1, 4}));
    // The total still counts the two skipped rows, so it can be larger than the number of items a
    // client receives.
    EXPECT_EQ(body["total"], 4);
    // One warning covers the whole page: it gives the number of skipped rows and the reason for
    // the first one only.
    EXPECT_TRUE(
        sink_->has("warning Skipped 2 unreadable image rows, the first is row 2: Invalid value in column 'status'"));

    const auto deleted = send("DELETE", "/api/images");
    EXPECT_EQ(deleted.response.result_int(), 200);
    EXPECT_EQ(deleted.response.body(), R"({"message":"Success"})");
    EXPECT_EQ(send("GET", "/api/images?offset=0&limit=10").response.body(), R"({"items":[],"total":0})");
    // Image 2 is included because its UUID is intact and leads to the file despite the bad status.
    // Image 3 is left out: its row no longer names the file, which is what the warning checked
    // below reports.
    for (std::uint8_t n : {1, 2, 4})
        EXPECT_FALSE(std::filesystem::exists(core::image_file_path(config_->paths, image(n).uuid, 0))) << int{n};
    EXPECT_TRUE(sink_->has("warning Deleted 1 image rows whose file could not be named, the first is row 3: "));
}

TEST_F(RoutesTest, CloudSwitchStatusDetailsAndOption) {
    // The state before anything is switched on: disabled, no account, and deletion after upload
    // turned on by default. The text is compared whole, so the order of the members counts too.
    EXPECT_EQ(send("GET", "/api/tesselo/status").response.body(), R"({"isEnabled":false,"connection":{"status":"Disconnected","details":"Disabled"},)"
                             R"("email":"","deleteDataAfterUpload":true})");
    EXPECT_EQ(json_of(send("GET", "/api/tesselo/details")), (nlohmann::json{{"url", cloud().website()}}));

    // Starting works without an account. The switch is then on while the connection reports the
    // missing credentials, so isEnabled alone does not mean connected.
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
    // A body with the wrong member name is refused with 422. Its value would have been true, so
    // the false read back afterwards proves that the option was not touched.
    EXPECT_EQ(send_json("PUT", "/api/tesselo/delete-data-after-upload", R"({"val":true})").response.result_int(), 422);
    EXPECT_EQ(json_of(send("GET", "/api/tesselo/status"))["deleteDataAfterUpload"], false);

    EXPECT_EQ(send("POST", "/api/tesselo/stop").response.result_int(), 200);
    status = json_of(send("GET", "/api/tesselo/status"));
    EXPECT_EQ(status["isEnabled"], false);
    EXPECT_EQ(status["connection"]["details"], "Disabled");
}

TEST_F(RoutesTest, LoginSucceedsAndConnects) {
    // No start request comes first, so the login itself has to switch the cloud on.
    const auto reply = log_in();
    EXPECT_EQ(reply.response.result_int(), 200);
    EXPECT_TRUE(reply.response.body().empty());
    const auto status = json_of(send("GET", "/api/tesselo/status"));
    EXPECT_EQ(status["isEnabled"], true);
    EXPECT_EQ(status["email"], "user@example.com");
    EXPECT_EQ(status["connection"]["status"], "Connected");
    // Exactly one request may reach the login path, and it carries the query that marks the hub as
    // the caller.
    const auto logins = cloud().requests_to("/auth/login");
    ASSERT_EQ(logins.size(), 1U);
    EXPECT_EQ(logins[0]["query"], "isKestrino=true");
    // The password must not reach any log line, also when the login succeeds.
    for (const auto& line : sink_->lines()) EXPECT_EQ(line.find("secret-pass"), std::string::npos) << line;
}

TEST_F(RoutesTest, LoginFailuresAnswerTheirKindAndForgetTheAccount) {
    // A working login comes first, so that there is an account for the failure to forget.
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
    // The search includes the closing quote, as the password would stand in a JSON body, because
    // the bare word could appear in an ordinary message.
    for (const auto& line : sink_->lines()) EXPECT_EQ(line.find("wrong\""), std::string::npos) << line;
    EXPECT_EQ(send_json("POST", "/api/tesselo/auth/login", R"({"email":"a"})").response.result_int(), 422);
}

TEST_F(RoutesTest, LoginWhoseUploadChannelFailsKeepsTheAccount) {
    // The login itself succeeds and the request after it fails. The reply reports the error, but
    // the account is kept, unlike after a failed login, so the user need not enter it again.
    cloud().add_faults(nlohmann::json::array({{{"path", "/accounts/image-upload-details"}, {"status", 500}}}));
    const auto reply = log_in();
    EXPECT_EQ(json_of(reply), (nlohmann::json{{"message", "Tesselo returned an unknown error"}}));
    EXPECT_EQ(json_of(send("GET", "/api/tesselo/status"))["email"], "user@example.com");
}

TEST_F(RoutesTest, ModelIsFetchedIntoTheModelsFolder) {
    // Only the primary list has a model for the dataset, so the same dataset gives a success for
    // PRIMARY and a failure for LATEST.
    cloud().set_state({{"models", {{"primary", {{kDataset, {{"id", kModel}, {"name", "Front"}}}}}, {"latest", nlohmann::json::object()}}},
                       {"model_data", {{kModel, "bW9kZWwgYnl0ZXM="}}}});
    ASSERT_EQ(log_in().response.result_int(), 200);

    const auto reply = send("GET", std::string{"/api/models?datasetId="} + kDataset + "&variant=PRIMARY");
    ASSERT_EQ(reply.response.result_int(), 200) << reply.response.body();
    EXPECT_EQ(reply.response.body(), std::string{R"({"id":")"} + kModel + R"(","name":"Front"})");
    // Answered once the file is under its name.
    const auto file = core::model_file_path(config_->paths, *util::parse_uuid(kModel));
    ASSERT_TRUE(std::filesystem::exists(file));
    // The file is 11 bytes long, less than the 16 characters of text given under model_data, so it
    // holds the decoded content and not that text.
    EXPECT_EQ(std::filesystem::file_size(file), 11u);

    // LATEST asks its own path; the dataset has no latest model there.
    const auto latest = send("GET", std::string{"/api/models?datasetId="} + kDataset + "&variant=LATEST");
    EXPECT_EQ(latest.response.result_int(), 500);
    EXPECT_EQ(latest.response.body(), R"({"message":"Failed to download model"})");
    EXPECT_EQ(cloud().requests_to("/models/latest").at(0)["query"], std::string{"datasetId="} + kDataset);

    // The variant is compared with its case, so "primary" is refused as a bad query with 400
    // before any download.
    EXPECT_EQ(send("GET", std::string{"/api/models?datasetId="} + kDataset + "&variant=primary").response.result_int(),
              400);
    EXPECT_EQ(send("POST", "/api/models/open-dir").response.body(), R"({"message":"Success"})");
}

TEST_F(RoutesTest, BackupRoutesWithoutAnImport) {
    // With no import there are no devices waiting for registration. The route still answers 200,
    // and nothing is sent to the cloud.
    EXPECT_EQ(send("POST", "/api/backup/register-devices").response.result_int(), 200);
    EXPECT_TRUE(cloud().requests_to("/devices/bulk").empty());
    // The member is called deleteData; a body without it is refused rather than read as false.
    EXPECT_EQ(send_json("POST", "/api/backup/export", R"({"delete":true})").response.result_int(), 422);
    const auto open = send("POST", "/api/backup/export/open-dir");
    EXPECT_EQ(open.response.result_int(), 200);
    EXPECT_TRUE(open.response.body().empty());
}

TEST_F(RoutesTest, BackupExportStartsAndReportsItsEnd) {
    store_images(2);
    // Success here means that the export has started, not that it is done, so the test has to wait
    // for the status.
    EXPECT_EQ(send_json("POST", "/api/backup/export", R"({"deleteData":false})").response.body(),
              R"({"message":"Success"})");
    // The wait ends on any state other than Running, including an error, so the next check tells
    // the two apart and prints the details if it fails.
    ASSERT_TRUE(eventually([&] { return backup_->status().status != backup::BackupStatus::Running; }));
    EXPECT_EQ(backup_->status().status, backup::BackupStatus::Complete) << backup_->status().details;
    // Exactly one entry may remain in the folder, so a temporary file left beside the archive
    // would fail the test.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator{config_->paths.backups_dir},
                            std::filesystem::directory_iterator{}),
              1);
}

// Frames one file part. An empty line separates the part's headers from the content, and the line
// ends must be CRLF. The delimiter is the boundary with two dashes in front, and two more behind
// it close the body, so the boundary here and in kMultipart must stay the same.
std::string multipart_body(const std::string& name, const std::string& content) {
    return "--BoUnD\r\nContent-Disposition: form-data; name=\"" + name +
           "\"; filename=\"b.zip\"\r\nContent-Type: application/zip\r\n\r\n" + content + "\r\n--BoUnD--\r\n";
}

const std::string kMultipart = "Content-Type: multipart/form-data; boundary=BoUnD";

// The upload files left in the temporary folder.
std::size_t upload_files(const std::filesystem::path& dir) {
    // Counts only names with this prefix, so other files in the folder do not disturb the tests.
    // It has to match the prefix uploads are saved under, or a check for zero would pass whatever
    // is left behind.
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator{dir})
        if (entry.path().filename().string().starts_with("kestrino_")) ++n;
    return n;
}

TEST_F(RoutesTest, ExportedArchiveUploadedBackIsImported) {
    store_images(2);
    ASSERT_EQ(send_json("POST", "/api/backup/export", R"({"deleteData":true})").response.result_int(), 200);
    ASSERT_TRUE(eventually([&] { return backup_->status().status != backup::BackupStatus::Running; }));
    ASSERT_EQ(backup_->status().status, backup::BackupStatus::Complete) << backup_->status().details;
    // The export has removed the images, so the two found after the import can only have come from
    // the archive.
    EXPECT_EQ(json_of(send("GET", "/api/images?offset=0&limit=10"))["total"], 0);
    // Takes the first entry of the folder, which is the archive because this test exports only
    // once.
    const auto archive = std::filesystem::directory_iterator{config_->paths.backups_dir}->path();
    // Binary mode keeps the bytes as they are; a translated line end would damage the archive.
    std::ifstream in{archive, std::ios::binary};
    const std::string bytes{std::istreambuf_iterator<char>{in}, {}};

    const auto reply = send("PUT", "/api/backup/import", {kMultipart}, multipart_body("file", bytes));
    EXPECT_EQ(reply.response.body(), R"({"message":"Success"})");
    // The operation has to be checked as well: until the import begins, the status is still the
    // Complete of the export, and waiting for anything but Running would end at once.
    ASSERT_TRUE(eventually([&] {
        const auto status = backup_->status();
        return status.operation == backup::BackupOperation::Import && status.status != backup::BackupStatus::Running;
    }));
    EXPECT_EQ(backup_->status().status, backup::BackupStatus::Complete) << backup_->status().details;
    EXPECT_EQ(json_of(send("GET", "/api/images?offset=0&limit=10"))["total"], 2);
    EXPECT_TRUE(std::filesystem::exists(core::image_file_path(config_->paths, image(1).uuid, 0)));
    EXPECT_EQ(upload_files(config_->paths.temp_dir), 0U);
}

TEST_F(RoutesTest, HostileArchiveIsRefusedAndTheStoreKept) {
    store_images(1);
    // The content begins like a zip file and then breaks off. The reply is still Success because
    // the upload itself worked; the import that runs afterwards reports the failure through its
    // status.
    const auto reply = send("PUT", "/api/backup/import", {kMultipart}, multipart_body("file", "PK\x03\x04 not a zip"));
    EXPECT_EQ(reply.response.body(), R"({"message":"Success"})");
    ASSERT_TRUE(eventually([&] {
        const auto status = backup_->status();
        return status.operation == backup::BackupOperation::Import && status.status != backup::BackupStatus::Running;
    }));
    EXPECT_EQ(backup_->status().status, backup::BackupStatus::Error);
    // The image stored beforehand is still there, so the archive was refused before the store was
    // replaced.
    EXPECT_EQ(json_of(send("GET", "/api/images?offset=0&limit=10"))["total"], 1);
}

TEST_F(RoutesTest, UploadRefusalsLeaveNoFile) {
    struct Case {
        const char* what;
        std::vector<std::string> headers;
        std::string body;
        int status;
        std::string reply;
    };
    const std::string failed = R"({"message":"Failed to download the backup archive"})";
    // A request that is not multipart is refused with 400 and a text of its own, while the
    // multipart ones fail with 500 and one shared message. The part's name is compared with its
    // case, so "File" is not "file". The last body stops after 100 bytes, which is still inside
    // the headers of the part.
    const Case cases[] = {
        {"raw archive", {"Content-Type: application/zip"}, "PK", 400,
         "Invalid `boundary` for `multipart/form-data` request"},
        {"first part not file", {kMultipart},
         "--BoUnD\r\nContent-Disposition: form-data; name=\"archive\"\r\n\r\nx\r\n" + multipart_body("file", "PK").substr(2),
         500, failed},
        {"capital name", {kMultipart}, multipart_body("File", "PK"), 500, failed},
        {"no part", {kMultipart}, "--BoUnD--\r\n", 500, failed},
        {"part never closed", {kMultipart}, multipart_body("file", "PKPKPK").substr(0, 100), 500, failed},
    };
    for (const auto& c : cases) {
        const auto reply = send("PUT", "/api/backup/import", c.headers, c.body);
        EXPECT_EQ(reply.response.result_int(), c.status) << c.what;
        EXPECT_EQ(reply.response.body(), c.reply) << c.what;
        EXPECT_EQ(upload_files(config_->paths.temp_dir), 0U) << c.what;
    }
    // None of the refused uploads may have begun an import, so the operation is still the one from
    // start-up.
    EXPECT_EQ(backup_->status().operation, backup::BackupOperation::None);
    EXPECT_TRUE(sink_->has("Failed to download backup: No file was provided"));
}

TEST_F(RoutesTest, UploadCutOffMidStreamLeavesNoFile) {
    const auto body = multipart_body("file", std::string(100'000, 'z'));
    // The request is written by hand because it has to promise more than it delivers:
    // Content-Length states the full body of over 100,000 bytes, but only 60,000 follow. The cut
    // lies well inside the file content, so the upload is under way when the data ends.
    std::string raw = "PUT /api/backup/import HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + kMultipart +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 60'000);
    asio::io_context io;
    asio::ip::tcp::socket socket{io};
    socket.connect({asio::ip::address_v4::loopback(), port_});
    asio::write(socket, asio::buffer(raw));
    // Closes only the sending side. The service sees the end of the data, while the reply can
    // still be read on the same socket.
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    beast::flat_buffer buffer;
    http::response<http::string_body> reply;
    beast::error_code ec;
    http::read(socket, buffer, reply, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(reply.body(), R"({"message":"Failed to download the backup archive"})");
    EXPECT_EQ(upload_files(config_->paths.temp_dir), 0U);
    // The client gets the same message as for a missing file, and only the log tells the two
    // causes apart.
    EXPECT_TRUE(sink_->has("Failed to download backup: Failed to save file"));
    EXPECT_EQ(backup_->status().operation, backup::BackupOperation::None);
}

}  // namespace
}  // namespace kestrino::service::web::test
