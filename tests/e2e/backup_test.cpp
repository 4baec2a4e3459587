// Backups of the whole hub, driven over HTTP as the browser drives them: exports while a device
// streams images through the real gateway, imports of the hub's own archives and of a hostile one.
#include "e2e/backup_calls.hpp"
#include "e2e/hub_test.hpp"

#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kestrino::e2e {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using verb = http::verb;

const std::string kConnected = std::string{"/api/devices/connected/"} + kDeviceId;

// What a command prints on its standard output; empty when it fails.
std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    return ::pclose(pipe) == 0 ? out : std::string{};
}

// The rows of a query on a database file, one text per row, columns joined by "|".
std::vector<std::string> query(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                std::string row;
                for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                    const auto* text = sqlite3_column_text(stmt, i);
                    row += (i > 0 ? "|" : "") + std::string{text != nullptr ? reinterpret_cast<const char*>(text) : ""};
                }
                rows.push_back(std::move(row));
            }
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
}

// The image file names that the rows of a database name (every image here is a JPG).
const std::string kFileNames =
    "SELECT lower(substr(hex(uuid), 1, 8) || '-' || substr(hex(uuid), 9, 4) || '-' || substr(hex(uuid), 13, 4) || "
    "'-' || substr(hex(uuid), 17, 4) || '-' || substr(hex(uuid), 21)) || '.jpg' FROM image_data ORDER BY id;";

// One hub for the whole program, with the cloud service off.
class E2eBackup : public HubTest {
protected:
    static void SetUpTestSuite() { start_hub(); }

    static nlohmann::json finished(const std::string& operation) { return backup_finished(*hub_, operation); }
    static HttpReply upload(const std::string& archive) { return backup_upload(*hub_, archive); }

    static std::vector<fs::path> archives() {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator{hub_->data_dir() / "backups"}) out.push_back(e.path());
        return out;
    }
};

// Exports while the device sends images as fast as the gateway takes them: every export ends
// Complete, the archive passes unzip's test, and every row of its database has its file in it.
TEST_F(E2eBackup, ExportsWhileADeviceStreamsHoldEveryArchivedRowsFile) {
    // The simulated device answers the hub's reachability check in the bed: a device that stays
    // unreachable is a fault of the bed or of the hub.
    ASSERT_TRUE(wait_until(
        [] { return nlohmann::json::parse(call(verb::get, "/api/devices").body)[0]["isAccessible"] == true; }))
        << "the simulated device never became reachable";
    ASSERT_EQ(call(verb::put, kConnected).status, 200u) << hub_->log();

    DevicePeer peer{hub_->bed().device()};
    Bytes data(48 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7919 >> 3);
    data[0] = 0xFF;
    data[1] = 0xD8;
    ImageStream stream{peer, std::move(data)};
    ASSERT_TRUE(wait_until([] { return hub_->query("SELECT COUNT(*) > 50 FROM image_data") == std::vector<std::string>{"1"}; }))
        << "no images arrived";

    test::TempDir work;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (const auto& old : archives()) fs::remove(old);
        const auto started = call(verb::post, "/api/backup/export", R"({"deleteData":false})");
        ASSERT_EQ(started.status, 200u) << started.body;
        const auto status = finished("Export");
        ASSERT_EQ(status.value("status", ""), "Complete") << status.dump();
        const auto found = archives();
        ASSERT_EQ(found.size(), 1u);
        const auto archive = found.front().string();
        EXPECT_EQ(std::system(("unzip -tq " + archive + " >/dev/null").c_str()), 0);

        const auto listing = output_of("unzip -Z1 " + archive);
        std::set<std::string> entries;
        for (std::size_t from = 0, end; (end = listing.find('\n', from)) != std::string::npos; from = end + 1)
            entries.insert(listing.substr(from, end - from));
        const auto copy = work / "db.sqlite3";
        ASSERT_EQ(std::system(("unzip -p " + archive + " db.sqlite3 > " + copy.string()).c_str()), 0);
        const auto rows = query(copy, kFileNames);
        EXPECT_GT(rows.size(), 50u);
        for (const auto& name : rows) EXPECT_TRUE(entries.contains("images/" + name)) << name;
        // Nothing but the rows' files: no temporary file of a save in progress.
        EXPECT_EQ(entries.size(), rows.size() + 2) << listing.substr(0, 2000);
        fs::remove(copy);
    }
    stream.stop();
    EXPECT_GT(stream.sent(), 0);
    EXPECT_EQ(call(verb::delete_, kConnected + "?mode=KEEP_DATA").status, 200u);
}

// An archive whose counters table is an endless view is refused as a whole: the hub keeps its
// database, answers its status, and its counters are the real ones.
TEST_F(E2eBackup, HostileDatabaseIsRefusedAndTheHubKeepsAnswering) {
    test::TempDir work;
    const auto db_file = work / "db.sqlite3";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
        const char* sql =
            "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
            "INSERT INTO metadata VALUES ('app_version', 'unknown'), ('db_version', '1');"
            "CREATE TABLE image_data (id INTEGER PRIMARY KEY, status INTEGER NOT NULL DEFAULT 0, uuid BLOB NOT NULL, "
            "camera_article_number TEXT NOT NULL, camera_serial_number TEXT NOT NULL, uploader_article_number TEXT "
            "NOT NULL, uploader_serial_number TEXT NOT NULL, uploader_user_defined_name TEXT NOT NULL, "
            "target_dataset_id BLOB NOT NULL, tags TEXT NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL, "
            "channels INTEGER NOT NULL, data_format INTEGER NOT NULL, metadata TEXT NOT NULL);"
            "INSERT INTO image_data VALUES (1, 0, x'00112233445566778899aabbccddeeff', 'H', 'H', 'H', 'H', 'H', "
            "x'00', '[]', 1, 1, 1, 2, '[]');"
            "CREATE VIEW upload_device AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
            "SELECT 'X' AS article_number, 'Y' AS serial_number, i AS message_count, NULL AS "
            "last_image_received_by_kestrino, NULL AS last_data_exchanged_with_tesselo FROM n;";
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    const auto reply = upload(archive_of(work.path(), {{"db.sqlite3", db_file}}));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto status = finished("Import");
    EXPECT_EQ(status.value("status", ""), "Error") << status.dump();
    EXPECT_EQ(status.value("details", ""), "Failed to import database");
    EXPECT_THAT(hub_->log(), HasSubstr("Failed to import database: The archive's 'upload_device' is no ordinary table"));
    // Answers at once, and the live database is the hub's own.
    EXPECT_EQ(call(verb::get, "/api/app").status, 200u);
    EXPECT_EQ(hub_->query("SELECT type FROM sqlite_schema WHERE name = 'upload_device'"),
              std::vector<std::string>{"table"});
    EXPECT_EQ(hub_->query("SELECT COUNT(*) FROM image_data WHERE uploader_article_number = 'H'"),
              std::vector<std::string>{"0"});
}

// With the cloud service off, an import asks the cloud nothing and logs nothing about it.
TEST_F(E2eBackup, ImportWithTheCloudOffMakesNoCloudCall) {
    ASSERT_EQ(call(verb::post, "/api/backup/export", R"({"deleteData":false})").status, 200u);
    ASSERT_EQ(finished("Export").value("status", ""), "Complete");
    const auto found = archives();
    ASSERT_FALSE(found.empty());
    const auto log_before = hub_->log().size();

    const auto reply = upload(test::read_file(found.back()));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto status = finished("Import");
    EXPECT_EQ(status.value("status", ""), "Complete") << status.dump();
    EXPECT_EQ(status["info"], nlohmann::json::parse(R"({"canRegisterAllDevices":true,"unregisteredDevices":[]})"));
    ASSERT_TRUE(wait_until([&] { return hub_->log().find("Backup imported successfully", log_before) != std::string::npos; }));
    const auto during = hub_->log().substr(log_before);
    EXPECT_THAT(during, Not(HasSubstr("Tesselo"))) << during;
    EXPECT_THAT(during, Not(HasSubstr("ERROR"))) << during;
}

}  // namespace
}  // namespace kestrino::e2e
