// The backup upload route through the web service on loopback, over the real backup service,
// database and (switched off) cloud service: archives of several pieces arrive whole, one upload
// is received at a time, and the refusal of a second one says so.

#include "service/backup/backup_service.hpp"
#include "service/db/image_data.hpp"
#include "service/db/image_queries.hpp"
#include "service/web/web_fixture.hpp"

#include <boost/uuid/uuid_io.hpp>

#include <fstream>
#include <random>

namespace kestrino::service::web::test {
namespace {

constexpr const char* kMultipart = "Content-Type: multipart/form-data; boundary=BoUnD";

std::string multipart_body(const std::string& content) {
    return "--BoUnD\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n"
           "Content-Type: application/zip\r\n\r\n" +
           content + "\r\n--BoUnD--\r\n";
}

class BackupUploadTest : public WebFixture {
protected:
    void SetUp() override {
        WebFixture::SetUp();
        ASSERT_TRUE(core::app_paths_create_dirs(config_->paths));
    }

    bool backup_ended(backup::BackupOperation operation) {
        return eventually([&] {
            const auto status = backup_->status();
            return status.operation == operation && status.status != backup::BackupStatus::Running;
        });
    }

    std::size_t lines_with(const std::string& text) {
        std::size_t n = 0;
        for (const auto& line : sink_->lines()) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
};

// An archive of several megabytes, more than one piece of the route's writer, comes back byte for
// byte; with the cloud service off the import asks it nothing and logs nothing about it.
TEST_F(BackupUploadTest, ALargeArchiveArrivesWholeAndTheCloudIsNotAsked) {
    db::ImageData record;
    record.uuid = boost::uuids::uuid{{0x6b, 0x1c, 0x2a, 0x3b, 0x4d, 0x5e, 0x4f, 0x60, 0x8a, 0x7b, 1, 2, 3, 4, 5, 6}};
    record.uploader_article_number = "A";
    record.uploader_serial_number = "1";
    db::image_data_insert(*db_, record).value();
    std::string pixels(5'500'000, '\0');
    std::mt19937 gen{7};
    for (auto& c : pixels) c = static_cast<char>(gen());
    const auto image = core::image_file_path(config_->paths, record.uuid, 0);
    std::ofstream{image, std::ios::binary} << pixels;

    ASSERT_EQ(send("POST", "/api/backup/export", {"Content-Type: application/json"}, R"({"deleteData":true})")
                  .response.result_int(),
              200);
    ASSERT_TRUE(backup_ended(backup::BackupOperation::Export));
    ASSERT_EQ(backup_->status().status, backup::BackupStatus::Complete) << backup_->status().details;
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(image); }));
    const auto archive = std::filesystem::directory_iterator{config_->paths.backups_dir}->path();
    const std::string bytes = kestrino::test::read_file(archive);
    ASSERT_GT(bytes.size(), 5'000'000u);

    const auto reply = send("PUT", "/api/backup/import", {kMultipart}, multipart_body(bytes));
    EXPECT_EQ(reply.response.body(), R"({"message":"Success"})");
    ASSERT_TRUE(backup_ended(backup::BackupOperation::Import));
    const auto status = backup_->status();
    EXPECT_EQ(status.status, backup::BackupStatus::Complete) << status.details;
    EXPECT_EQ(status.info, (backup::BackupImportInfo{.can_register_all_devices = true, .unregistered_devices = {}}));
    EXPECT_EQ(kestrino::test::read_file(image), pixels);
    EXPECT_EQ(db::image_data_select_page(*db_, 0, 10).value().total, 1u);
    EXPECT_TRUE(eventually([&] { return sink_->has("Backup imported successfully"); }));
    EXPECT_EQ(lines_with("Tesselo"), 0u);
    EXPECT_EQ(lines_with("error"), 0u);
}

// While one upload streams, a second is refused for what it is: no backup operation runs, and no
// import failed. The first one is then received and imported as usual.
TEST_F(BackupUploadTest, ASecondUploadWhileOneStreamsIsRefusedAsSuch) {
    const auto body = multipart_body(std::string(1'000'000, 'z'));
    asio::io_context io;
    asio::ip::tcp::socket first{io};
    first.connect({asio::ip::address_v4::loopback(), port_});
    const std::string head = "PUT /api/backup/import HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
                             kMultipart + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    asio::write(first, asio::buffer(head + body.substr(0, 300'000)));
    const auto uploading = [&] {
        for (const auto& e : std::filesystem::directory_iterator{config_->paths.temp_dir})
            if (e.path().filename().string().starts_with("kestrino_")) return true;
        return false;
    };
    ASSERT_TRUE(eventually(uploading));

    const auto second = send("PUT", "/api/backup/import", {kMultipart}, multipart_body("PK"));
    EXPECT_EQ(second.response.result_int(), 500);
    EXPECT_EQ(second.response.body(), R"({"message":"Another backup upload is in progress"})");
    EXPECT_EQ(backup_->status().operation, backup::BackupOperation::None);
    EXPECT_EQ(lines_with("Failed to start backup import"), 0u);
    EXPECT_EQ(lines_with("error"), 0u);

    asio::write(first, asio::buffer(body.substr(300'000)));
    beast::flat_buffer buffer;
    http::response<http::string_body> reply;
    http::read(first, buffer, reply);
    EXPECT_EQ(reply.body(), R"({"message":"Success"})");
    ASSERT_TRUE(backup_ended(backup::BackupOperation::Import));
    EXPECT_EQ(backup_->status().details, "Failed to decode backup file");
}

}  // namespace
}  // namespace kestrino::service::web::test
