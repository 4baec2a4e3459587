#include "service/db/database.hpp"

#include "service/config/config_service.hpp"
#include "service/db/db_backup.hpp"
#include "service/db/page_counts.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace kestrino::service::db {

namespace {

constexpr const char* kInitScript =
    "CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID; "
    "INSERT INTO metadata (key, value) VALUES ('app_version', 'unknown'), ('db_version', '0') "
    "ON CONFLICT (key) DO NOTHING;";

// Migration 1. Databases travel between installations inside backups, so the tables, columns and
// trigger bodies are fixed; a later change is a new migration.
constexpr const char* kMigration1 = R"sql(
-- Stores image metadata.
CREATE TABLE image_data (
    id INTEGER PRIMARY KEY,
    status INTEGER NOT NULL DEFAULT 0,
    uuid BLOB NOT NULL,
    camera_article_number TEXT NOT NULL,
    camera_serial_number TEXT NOT NULL,
    uploader_article_number TEXT NOT NULL,
    uploader_serial_number TEXT NOT NULL,
    uploader_user_defined_name TEXT NOT NULL,
    target_dataset_id BLOB NOT NULL,
    tags TEXT NOT NULL,
    width INTEGER NOT NULL,
    height INTEGER NOT NULL,
    channels INTEGER NOT NULL,
    data_format INTEGER NOT NULL,
    metadata TEXT NOT NULL
);
-- For querying images that are ready for upload.
CREATE INDEX idx_image_data_status ON image_data (status);
-- For querying images that are from registered devices.
CREATE INDEX idx_image_data_device ON image_data (uploader_article_number, uploader_serial_number);
-- Keeps track of device statistics.
CREATE TABLE upload_device (
    article_number TEXT NOT NULL,
    serial_number TEXT NOT NULL,
    message_count INTEGER NOT NULL DEFAULT 0,
    last_image_received_by_kestrino DATETIME DEFAULT NULL,
    last_data_exchanged_with_tesselo DATETIME DEFAULT NULL,
    CONSTRAINT unique_id UNIQUE (article_number, serial_number)
);
-- Increase the message count when images are inserted.
CREATE TRIGGER upload_device_on_insert_image_data BEFORE INSERT ON image_data FOR EACH ROW BEGIN
    INSERT INTO upload_device (article_number, serial_number, message_count, last_image_received_by_kestrino)
    VALUES (NEW.uploader_article_number, NEW.uploader_serial_number, 1, CURRENT_TIMESTAMP)
    ON CONFLICT (article_number, serial_number) DO UPDATE SET
        message_count = message_count + 1, last_image_received_by_kestrino = CURRENT_TIMESTAMP;
END;
-- Decrease the message count when images are hard-deleted.
CREATE TRIGGER upload_device_on_delete_image_data BEFORE DELETE ON image_data FOR EACH ROW BEGIN
    UPDATE upload_device SET message_count = message_count - 1
    WHERE OLD.status = 0 AND article_number = OLD.uploader_article_number
        AND serial_number = OLD.uploader_serial_number;
END;
-- Decrease the message count when images are soft-deleted.
CREATE TRIGGER upload_device_on_update_image_data AFTER UPDATE ON image_data FOR EACH ROW BEGIN
    UPDATE upload_device SET message_count = message_count - 1
    WHERE OLD.status = 0 AND NEW.status != 0 AND article_number = OLD.uploader_article_number
        AND serial_number = OLD.uploader_serial_number;
END;
)sql";

constexpr const char* kMigrations[kKnownMigrations] = {kMigration1};

// A narrow index of the ids alone: finding the row at a page's offset skips along it instead of
// the wide rows. Not part of the versioned schema: it changes no result, an older hub ignores
// it, and every opening adds it where it is missing.
constexpr const char* kPageIndex = "CREATE INDEX IF NOT EXISTS idx_image_data_id ON image_data (id);";

util::Error sql_error(const char* message, const std::string& cause) { return util::Error{message, {cause}}; }

std::optional<std::uint64_t> parse_version(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

util::Result<Connection> open_connection(const std::filesystem::path& path) {
    auto opened = db_open_connection(path);
    if (!opened) return sql_error("Failed to open database", opened.error().message());
    return Connection{opened->release()};
}

std::string broken_suffix() {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return fmt::format(".broken-{:%Y%m%dT%H%M%SZ}", now);
}

// Moves the database file and its journal companions aside under one time stamp.
void move_aside(const std::filesystem::path& path, spdlog::logger& log) {
    const auto suffix = broken_suffix();
    for (const char* companion : {"", "-wal", "-shm", "-journal"}) {
        std::filesystem::path from = path;
        from += companion;
        std::error_code ec;
        if (!std::filesystem::exists(from, ec)) continue;
        std::filesystem::path to = from;
        to += suffix;
        std::filesystem::rename(from, to, ec);
        if (ec) {
            log.error("Failed to move '{}' aside: {}", from.string(), ec.message());
        } else if (*companion == '\0') {
            log.warn("Moved the unusable database to '{}'", to.string());
        }
    }
}

}  // namespace

util::Error operation_failure(const char* message, std::string cause, util::ErrorKind kind) {
    util::Error failure{message, {std::move(cause)}, kind};
    fmt::print(stderr, "{}\n", failure.chain());
    return failure;
}

util::Result<Connection> db_migrate(const std::filesystem::path& path, spdlog::logger& log) {
    auto opened = open_connection(path);
    if (!opened) return opened.error();
    Connection conn = std::move(*opened);

    try {
        conn.exec(std::string{"BEGIN; "} + kInitScript + " COMMIT;");
    } catch (const SqlError& e) {
        return sql_error("Failed to run init migration", e.what());
    }

    std::string version_text;
    try {
        auto stmt = conn.prepare("SELECT value FROM metadata WHERE key = 'db_version';");
        Stmt query{conn.get(), stmt.get()};
        if (!query.step()) return sql_error("Failed to query db version", "Query returned no rows");
        auto text = column_text(stmt.get(), 0);
        if (!text) return sql_error("Failed to query db version", "db_version is not a text");
        version_text = std::move(*text);
    } catch (const SqlError& e) {
        return sql_error("Failed to query db version", e.what());
    }

    const auto version = parse_version(version_text);
    if (!version) return sql_error("Failed to parse db version", "invalid digit found in string");
    if (*version > kKnownMigrations) return util::Error{"Db format is too new", util::ErrorKind::invalid_input};

    try {
        // Write-ahead logging: a save commits with one append instead of rewriting pages, and
        // readers never wait for the writer's fsync. Every commit is synced (FULL): a row is
        // inserted only after its image file is durable, and must be as durable as the file, or
        // a power loss leaves files without rows. Set only on a database this hub can use, so
        // that a file it refuses stays exactly as it was. A page cache of up to 32 MB keeps the
        // narrow id index of a million images in memory, so finding a page of the image list reads
        // no file pages.
        conn.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA cache_size = -32768;");
    } catch (const SqlError& e) {
        return sql_error("Failed to open database", e.what());
    }

    for (auto i = *version + 1; i <= kKnownMigrations; ++i) {
        log.info("Running  migration {} out of {}", i, kKnownMigrations);
        try {
            conn.exec(fmt::format("BEGIN; {} UPDATE metadata SET value = '{}' WHERE key = 'db_version'; COMMIT;",
                                  kMigrations[i - 1], i));
        } catch (const SqlError& e) {
            return sql_error(fmt::format("Failed to run migration {}", i).c_str(), e.what());
        }
    }

    try {
        conn.exec(kPageIndex);
        page_counts_ensure(conn);
    } catch (const SqlError& e) {
        return sql_error("Failed to open database", e.what());
    }
    return conn;
}

namespace {

// db_open, telling whether the database was opened as it was or made anew.
util::Result<std::pair<Connection, DbOrigin>> open_or_create(const std::filesystem::path& path, spdlog::logger& log) {
    std::error_code ec;
    const auto origin = std::filesystem::exists(path, ec) ? DbOrigin::opened : DbOrigin::created;
    auto first = db_migrate(path, log);
    if (first) return std::pair{std::move(*first), origin};
    // Left in place: a newer hub wrote it, and it is not broken.
    if (first.error().kind() == util::ErrorKind::invalid_input) return first.error();

    log.error("Database is missing or corrupted: {}", first.error().message());
    log.info("Creating a fresh database...");
    move_aside(path, log);
    auto second = db_migrate(path, log);
    if (!second) return second.error();
    return std::pair{std::move(*second), DbOrigin::created};
}

}  // namespace

util::Result<Connection> db_open(const std::filesystem::path& path, spdlog::logger& log) {
    auto opened = open_or_create(path, log);
    if (!opened) return opened.error();
    return std::move(opened->first);
}

util::Result<std::shared_ptr<Database>> db_new(std::shared_ptr<config::ConfigService> config, spdlog::logger& log) {
    auto opened = open_or_create(config->paths.db_file, log);
    if (!opened) return opened.error();
    return std::make_shared<Database>(std::move(config), std::move(opened->first), opened->second);
}

}  // namespace kestrino::service::db
