// The database file of a backup archive, as the import reads it: the checks of the file, then the
// rebuild that copies the rows of the hub's tables into a database of the hub's own making. Whatever
// the file holds, nothing may hang or crash, and a rebuilt database holds exactly the hub's schema.
#include "service/db/database.hpp"
#include "service/db/db_backup.hpp"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace db = kestrino::service::db;

namespace {

// Every object of a database's schema, "type name" each, in name order.
std::string schema_of(const fs::path& file) {
    auto conn = db::db_open_connection(file);
    if (!conn) return "<" + conn.error().message() + ">";
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(conn->get(), "SELECT type || ' ' || name FROM sqlite_schema ORDER BY name;", -1, &stmt,
                           nullptr) != SQLITE_OK)
        return "<unreadable>";
    while (sqlite3_step(stmt) == SQLITE_ROW) out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) + std::string{"\n"};
    sqlite3_finalize(stmt);
    return out;
}

struct Scratch {
    fs::path dir;
    fs::path archive;
    fs::path target;
    std::shared_ptr<spdlog::logger> log = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
    db::DbMigrate migrate;
    std::string hub_schema;

    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "kestrino-fuzz-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        archive = dir / "db.sqlite3.archive";
        target = dir / "db.sqlite3.incoming";
        migrate = [log = log](const fs::path& path) -> kestrino::util::Result<db::SqliteConnection> {
            auto conn = db::db_migrate(path, *log);
            if (!conn) return std::move(conn.error());
            return db::SqliteConnection{conn->release()};
        };
        { auto fresh = migrate(dir / "fresh.sqlite3"); }
        hub_schema = schema_of(dir / "fresh.sqlite3");
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Scratch scratch;
    std::ofstream{scratch.archive, std::ios::binary | std::ios::trunc}.write(reinterpret_cast<const char*>(data),
                                                                           static_cast<std::streamsize>(size));
    const auto version = db::db_check_import(scratch.archive, db::kKnownMigrations);
    if (!version) return 0;
    if (!db::db_rebuild_import(scratch.archive, *version, scratch.target, scratch.migrate)) return 0;
    if (fs::exists(scratch.archive.string() + "-wal") || fs::exists(scratch.archive.string() + "-shm")) {
        std::fprintf(stderr, "side files left beside the archive's database\n");
        std::abort();
    }
    const auto rebuilt = schema_of(scratch.target);
    if (rebuilt != scratch.hub_schema) {
        std::fprintf(stderr, "rebuilt schema:\n%s\nhub schema:\n%s\n", rebuilt.c_str(), scratch.hub_schema.c_str());
        std::abort();
    }
    return 0;
}
