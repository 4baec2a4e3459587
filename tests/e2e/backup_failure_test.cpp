// Backups that fail, driven as users and crashes would: an import that the hub refuses, and a hub
// killed in the middle of an export. Whatever fails, the stored data stays as it was, and what a
// killed hub left is gone after its next start.
#include "e2e/backup_calls.hpp"
#include "e2e/hub_test.hpp"

#include "service/db/database.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrino::e2e {
namespace {

namespace fs = std::filesystem;
using verb = http::verb;

const std::string kLiveUuid = "3c1d5e7a-9b2f-4a6c-8d0e-1f2a3b4c5d6e";

// A database file of the hub's own schema holding one JPG image row of `uuid` (hyphenated text).
std::string database_with_image(const fs::path& dir, const std::string& uuid) {
    const auto path = dir / "db.sqlite3";
    fs::remove(path);
    {
        spdlog::logger log{"migrate", std::make_shared<spdlog::sinks::null_sink_mt>()};
        auto conn = service::db::db_migrate(path, log).value();
        std::string hex;
        for (char c : uuid)
            if (c != '-') hex += c;
        conn.exec("INSERT INTO image_data (uuid, camera_article_number, camera_serial_number, uploader_article_number, "
                  "uploader_serial_number, uploader_user_defined_name, target_dataset_id, tags, width, height, channels, "
                  "data_format, metadata) VALUES (x'" + hex + "', 'c', 'c', 'A', '1', 'n', x'00', '[]', 1, 1, 1, 2, '[]');"
                  "PRAGMA journal_mode = DELETE;");
    }
    return test::read_file(path);
}

// A ZIP archive of the given entries (name, content).
std::string archive_of_texts(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& [name, content] : entries) {
        files.emplace_back(name, dir / ("entry" + std::to_string(files.size())));
        test::write_file(files.back().second, content);
    }
    return archive_of(dir, files);
}

// Every file of the store in the data folder, by path below it, with its content: all but the log
// files, the settings (which the hub writes on its own schedule) and SQLite's shared-memory index
// (which readers write).
std::map<std::string, std::string> data_files(const fs::path& data) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator{data}) {
        const auto name = fs::relative(e.path(), data).string();
        if (!e.is_regular_file() || name.starts_with("logs/") || name == "config.json" || name.ends_with("-shm"))
            continue;
        out[name] = test::read_file(e.path());
    }
    return out;
}

// The names of the files whose presence or content differs.
std::vector<std::string> differences(const std::map<std::string, std::string>& a,
                                     const std::map<std::string, std::string>& b) {
    std::vector<std::string> out;
    for (const auto& [name, content] : a)
        if (!b.contains(name) || b.at(name) != content) out.push_back(name);
    for (const auto& [name, _] : b)
        if (!a.contains(name)) out.push_back(name);
    return out;
}

// One hub without devices for the whole program; the cases run in order, and the second one
// kills and restarts it.
class E2eBackupFailure : public HubTest {
protected:
    static void SetUpTestSuite() { start_hub(HubOptions{.devices = {}}); }

    static nlohmann::json finished(const std::string& operation) { return backup_finished(*hub_, operation); }
    static HttpReply upload(const std::string& archive) { return backup_upload(*hub_, archive); }
    static fs::path backups() { return hub_->data_dir() / "backups"; }
};

// An archive whose database is refused, holding an image under the name of a live one: the
// import ends in Error and every live file is as it was, byte for byte.
TEST_F(E2eBackupFailure, ARefusedImportLeavesEveryLiveFileAsItWas) {
    test::TempDir work;
    const auto live_name = kLiveUuid + ".jpg";
    const auto accepted =
        upload(archive_of_texts(work.path(), {{"db.sqlite3", database_with_image(work.path(), kLiveUuid)},
                                              {"images/" + live_name, "the live image"}}));
    ASSERT_EQ(accepted.status, 200u) << accepted.body;
    ASSERT_EQ(finished("Import").value("status", ""), "Complete");
    ASSERT_EQ(test::read_file(hub_->images_dir() / live_name), "the live image");
    const auto before = data_files(hub_->data_dir());

    const auto refused =
        upload(archive_of_texts(work.path(), {{"images/" + live_name, "the archive's bytes"},
                                              {"images/0f0e0d0c-0b0a-4908-8706-050403020100.jpg", "new"},
                                              {"db.sqlite3", std::string(4096, 'n')}}));
    ASSERT_EQ(refused.status, 200u) << refused.body;
    const auto status = finished("Import");
    EXPECT_EQ(status.value("status", ""), "Error") << status.dump();
    EXPECT_EQ(status.value("details", ""), "Failed to import database");
    EXPECT_THAT(differences(before, data_files(hub_->data_dir())), testing::IsEmpty());
    EXPECT_EQ(hub_->query("SELECT COUNT(*) FROM image_data"), std::vector<std::string>{"1"});
}

// A hub killed with SIGKILL while it writes an archive leaves nothing under a backup's name that
// no tool can read; its next start removes the temporary archive, and what a killed import left.
TEST_F(E2eBackupFailure, AHubKilledMidExportLeavesNoBrokenBackup) {
    // A store large enough that the export is caught in the middle: 160 images of 1 MiB that
    // Deflate cannot shrink, put in place while the hub is stopped.
    ASSERT_EQ(hub_->interrupt(std::chrono::seconds{30}), 0);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(hub_->database_file().c_str(), &db), SQLITE_OK);
        const char* sql =
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 160) "
            "INSERT INTO image_data (uuid, camera_article_number, camera_serial_number, uploader_article_number, "
            "uploader_serial_number, uploader_user_defined_name, target_dataset_id, tags, width, height, channels, "
            "data_format, metadata) SELECT randomblob(16), 'c', 'c', 'A', '1', 'bulk', x'00', '[]', 1, 1, 1, 2, '[]' FROM n;";
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    std::mt19937_64 gen{7};
    std::string noise(1u << 20, '\0');
    const auto names = hub_->query(
        "SELECT lower(substr(hex(uuid), 1, 8) || '-' || substr(hex(uuid), 9, 4) || '-' || substr(hex(uuid), 13, 4) || "
        "'-' || substr(hex(uuid), 17, 4) || '-' || substr(hex(uuid), 21)) || '.jpg' FROM image_data "
        "WHERE uploader_user_defined_name = 'bulk';");
    ASSERT_EQ(names.size(), 160u);
    for (const auto& name : names) {
        for (auto& c : noise) c = static_cast<char>(gen());
        std::ofstream{hub_->images_dir() / name, std::ios::binary} << noise;
    }
    hub_->restart();

    ASSERT_EQ(call(verb::post, "/api/backup/export", R"({"deleteData":false})").status, 200u);
    // Killed as soon as the archive has grown past its first megabyte.
    const auto writing = [] {
        for (const auto& e : fs::directory_iterator{backups()})
            if (e.is_regular_file() && e.file_size() > (1u << 20)) return true;
        return false;
    };
    ASSERT_TRUE(wait_until(writing, std::chrono::seconds{60}));
    hub_->kill();

    std::vector<fs::path> partial;
    for (const auto& e : fs::directory_iterator{backups()}) {
        const auto name = e.path().filename().string();
        if (name.starts_with("kestrino_") && name.ends_with(".zip")) {
            EXPECT_EQ(std::system(("unzip -tq " + e.path().string() + " >/dev/null 2>&1").c_str()), 0)
                << name << " is no readable archive";
        } else {
            partial.push_back(e.path());
        }
    }
    ASSERT_FALSE(partial.empty()) << "the export ended before the hub was killed";

    // What a hub killed during an import leaves beside the database and the images folder.
    const std::vector<fs::path> import_left = {hub_->data_dir() / "db.sqlite3.archive",
                                               hub_->data_dir() / "db.sqlite3.incoming",
                                               hub_->data_dir() / "db.sqlite3.incoming-journal",
                                               hub_->data_dir() / "images.incoming" / "0"};
    fs::create_directories(hub_->data_dir() / "images.incoming");
    for (const auto& path : import_left) test::write_file(path, "left by a killed import");

    hub_->restart();
    const auto all_gone = [&] {
        for (const auto& path : partial)
            if (fs::exists(path)) return false;
        for (const auto& path : import_left)
            if (fs::exists(path)) return false;
        return !fs::exists(hub_->data_dir() / "images.incoming");
    };
    EXPECT_TRUE(wait_until(all_gone));
    EXPECT_EQ(call(verb::get, "/api/app").status, 200u);
    EXPECT_EQ(hub_->query("SELECT COUNT(*) FROM image_data WHERE uploader_user_defined_name = 'bulk'"),
              std::vector<std::string>{"160"});
}

}  // namespace
}  // namespace kestrino::e2e
