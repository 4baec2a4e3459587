/*
 * SqliteStore implements BackupStore over a single connection, guarded by a mutex, and lets a test
 * steer it through public fields: hooks around the copy, an injected error, the registered devices
 * and the free space. The free function migrate opens the store's file and is also handed to the
 * import and rebuild, so files from both paths get the same treatment. Tests typically change the
 * data with save_image or run and compare what rows() returns before and after.
 */
#pragma once

// A backup store over a real SQLite file with the hub's schema, for the backup tests: the same
// connection settings, migrations and statements that the database service uses.

#include "core/app_paths.hpp"
#include "service/backup/backup_store.hpp"
#include "service/db/database.hpp"
#include "service/db/db_backup.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <sqlite3.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrino::test {

// Runs the statements in `sql` one after another and stops at the first that fails; rows they
// produce are discarded. The message is copied before SQLite's buffer is freed, with "error"
// standing in when there is none.
inline util::Result<void> exec(sqlite3* conn, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return {};
    std::string text = err != nullptr ? err : "error";
    sqlite3_free(err);
    return util::Error{text};
}

// The hub's migration of a database file, without recovery. The file is then put back in rollback
// journal mode, so that the databases these tests build and compare are single files.
inline util::Result<service::db::SqliteConnection> migrate(const std::filesystem::path& path) {
    // One logger serves all calls, and its null sink drops what the migration writes.
    static const auto log = std::make_shared<spdlog::logger>("migrate", std::make_shared<spdlog::sinks::null_sink_mt>());
    auto conn = service::db::db_migrate(path, *log);
    if (!conn) return std::move(conn.error());
    // release() gives up the handle so that `raw` is its one owner, also on the error return
    // below.
    service::db::SqliteConnection raw{conn->release()};
    if (auto r = exec(raw.get(), "PRAGMA journal_mode = DELETE;"); !r) return std::move(r.error());
    return raw;
}

// Equality covers the id as well, so comparing rows before and after an import also checks that
// the ids were kept.
struct ImageRow {
    std::int64_t id;
    // SQLite's hex() of the 16 bytes: 32 upper-case digits without dashes.
    std::string uuid;
    std::string article;
    std::string serial;
    int status;
    friend bool operator==(const ImageRow&, const ImageRow&) = default;
};

// The methods that use the connection take the mutex themselves, and it is not recursive. A method
// that holds it must therefore not call another that locks; schema() relies on this by leaving the
// lock to text().
class SqliteStore final : public service::backup::BackupStore {
public:
    SqliteStore(core::AppPaths paths, std::shared_ptr<spdlog::logger> log)
        : paths_{std::move(paths)}, log_{std::move(log)}, conn_{migrate(paths_.db_file).value()} {}

    // Test hooks.
    std::function<void()> after_copy;  // runs after the online copy, without the lock
    // Runs before the lock is taken, so it can call this store's own methods.
    std::function<void()> before_copy;
    std::function<util::Result<void>()> on_unsent;  // its error is unsent_devices' error
    // While unset, registered_devices() fails as unavailable. An empty list is different: it is a
    // valid answer that no device is registered.
    std::optional<std::vector<service::device::OwnedDeviceKey>> registered;
    std::uint64_t free_bytes = std::uint64_t{1} << 40;
    // What an import holds, as the storage service's gate; a save that the tests make as the
    // storage service would takes a pass of it first.
    const std::shared_ptr<service::storage::StoreGate> gate = std::make_shared<service::storage::StoreGate>();

    // Saves one image as the storage service does: its file, then its row; under `given` when set
    // (a device may send an image again).
    boost::uuids::uuid save_image(const std::string& article, const std::string& serial, const std::string& content,
                                  std::optional<boost::uuids::uuid> given = std::nullopt) {
        const auto id = given ? *given : boost::uuids::random_generator{}();
        // Written beside and renamed into place, as the storage service does.
        const auto path = core::image_file_path(paths_, id, 0);
        auto part = path;
        part += ".part";
        std::ofstream{part, std::ios::binary} << content;
        std::filesystem::rename(part, path);
        // Locked just for the row, after the file is in place. A copy taken in between sees a file
        // without a row, not a row without its file.
        std::lock_guard lock{mutex_};
        sqlite3_stmt* stmt = nullptr;
        // ?1 is used twice, so the image's uuid also serves as its target dataset id.
        sqlite3_prepare_v2(conn_.get(),
                           "INSERT INTO image_data (uuid, camera_article_number, camera_serial_number, "
                           "uploader_article_number, uploader_serial_number, uploader_user_defined_name, "
                           "target_dataset_id, tags, width, height, channels, data_format, metadata) "
                           "VALUES (?1, 'c', 'c', ?2, ?3, 'name', ?1, '[]', 1, 1, 1, 0, '[]');",
                           -1, &stmt, nullptr);
        sqlite3_bind_blob(stmt, 1, id.data, 16, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, article.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 3, serial.c_str(), -1, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(stmt);
        // Finalized before the throw so that the statement does not leak. sqlite3_finalize reports
        // the failed step's error again, so the message read next still belongs to it.
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) throw std::runtime_error{sqlite3_errmsg(conn_.get())};
        return id;
    }

    void run(const std::string& sql) {
        std::lock_guard lock{mutex_};
        exec(conn_.get(), sql).value();
    }

    std::vector<ImageRow> rows() {
        std::lock_guard lock{mutex_};
        std::vector<ImageRow> out;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(conn_.get(),
                           "SELECT id, hex(uuid), uploader_article_number, uploader_serial_number, status "
                           "FROM image_data ORDER BY id;",
                           -1, &stmt, nullptr);
        // SQLite's text pointers last until the next step, so each row is copied into strings
        // here.
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            out.push_back({sqlite3_column_int64(stmt, 0), reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                           reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)),
                           reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)), sqlite3_column_int(stmt, 4)});
        }
        sqlite3_finalize(stmt);
        return out;
    }

    // Every object of the live schema as "type name", in name order.
    std::vector<std::string> schema() {
        std::vector<std::string> out;
        const auto all = text("SELECT group_concat(type || ' ' || name, '|') FROM "
                              "(SELECT type, name FROM sqlite_schema ORDER BY name);");
        std::string::size_type from = 0;
        // Splits at "|": "index a|table b" gives two elements. An empty text gives one empty
        // element, because the loop runs once for it.
        while (from <= all.size()) {
            const auto bar = all.find('|', from);
            out.push_back(all.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
            if (bar == std::string::npos) break;
            from = bar + 1;
        }
        return out;
    }

    // The first column of the first row of a query, as text.
    std::string text(const std::string& sql) {
        std::lock_guard lock{mutex_};
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(conn_.get(), sql.c_str(), -1, &stmt, nullptr);
        std::string out;
        // No row and a NULL value both leave the text empty, so a caller cannot tell them apart.
        if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr)
            out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return out;
    }

    util::Result<void> copy_database(const std::filesystem::path& target) override {
        if (before_copy) before_copy();
        {
            // The lock ends with this block, so that after_copy can save an image that the
            // finished copy does not have; under the lock such a hook would block itself.
            std::lock_guard lock{mutex_};
            if (auto r = service::db::db_backup_to_temp(conn_.get(), target); !r) return r;
        }
        if (after_copy) after_copy();
        return {};
    }
    std::uint64_t schema_version() const override { return 1; }
    util::Result<void> rebuild_database(const std::filesystem::path& archive, std::uint64_t version,
                                        const std::filesystem::path& target) override {
        // Passing migrate here leaves the rebuilt file in rollback journal mode, like the live
        // one.
        return service::db::db_rebuild_import(archive, version, target, migrate);
    }
    util::Result<service::backup::ImportedImages> import_database(const service::db::DbImportFiles& files,
                                                                  const std::function<void()>& accepted) override {
        std::lock_guard lock{mutex_};
        // Read before the import, which replaces what conn_ refers to; afterwards the old images
        // could no longer be listed.
        auto replaced = service::db::db_image_files(conn_.get()).value();
        if (auto r = service::db::db_import_file(conn_, files, migrate, *log_); !r) return std::move(r.error());
        // Called with the mutex held, so the callback must not use this store. It runs after the
        // new file is in and not at all when the import fails.
        accepted();
        return service::backup::ImportedImages{.replaced = std::move(replaced.files),
                                               .imported = service::db::db_image_files(conn_.get()).value().files};
    }
    util::Result<std::vector<service::backup::DeletedImage>> delete_images_up_to(std::int64_t max_id) override {
        std::lock_guard lock{mutex_};
        std::vector<service::backup::DeletedImage> out;
        sqlite3_stmt* stmt = nullptr;
        // SQLite makes all the deletions of a RETURNING statement in its first step and then hands
        // out the rows, in no promised order.
        sqlite3_prepare_v2(conn_.get(), "DELETE FROM image_data WHERE id <= ?1 RETURNING uuid, data_format;", -1, &stmt,
                           nullptr);
        sqlite3_bind_int64(stmt, 1, max_id);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            service::backup::DeletedImage row;
            std::memcpy(row.uuid.data, sqlite3_column_blob(stmt, 0), 16);
            row.data_format = sqlite3_column_int(stmt, 1);
            out.push_back(row);
        }
        sqlite3_finalize(stmt);
        return out;
    }
    util::Result<std::vector<service::db::UploadDevice>> unsent_devices() override {
        if (on_unsent) {
            // The hook comes before the lock, and a success from it goes on to the real query.
            if (auto r = on_unsent(); !r) return r.error();
        }
        std::lock_guard lock{mutex_};
        std::vector<service::db::UploadDevice> out;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(conn_.get(),
                           "SELECT article_number, serial_number, message_count FROM upload_device "
                           "WHERE message_count > 0 ORDER BY article_number, serial_number;",
                           -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            out.push_back({.article_number = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                           .serial_number = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                           .message_count = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 2))});
        }
        sqlite3_finalize(stmt);
        return out;
    }
    boost::asio::awaitable<util::Result<std::vector<service::device::OwnedDeviceKey>>> registered_devices() override {
        if (!registered) co_return util::Error{"no registered devices set", util::ErrorKind::unavailable};
        // Returns a copy, so the list a test has set stays in place for further calls.
        co_return *registered;
    }
    std::uint64_t free_bytes_before_limit() override { return free_bytes; }
    service::storage::StoreGate::Hold hold_store() override { return gate->close(); }

private:
    core::AppPaths paths_;
    std::shared_ptr<spdlog::logger> log_;
    std::mutex mutex_;
    service::db::SqliteConnection conn_;
};

}  // namespace kestrino::test
