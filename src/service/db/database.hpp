#pragma once

#include "service/db/sqlite.hpp"
#include "service/service_fwd.hpp"
#include "util/error.hpp"

#include <spdlog/logger.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kestrino::service::db {

// Whether the database file was there, sound, when the hub opened it, or was made at that start
// (none was there, or an unusable one was moved aside): the image files of a new database may
// belong to rows that it does not hold.
enum class DbOrigin { opened, created };

// What a job on the database does: anything (the default), or only read.
enum class Access { write, read };

// The image database: one SQLite connection behind one lock, shared by handle. Every operation
// holds the lock for its whole duration, so two never overlap.
class Database {
public:
    Database(std::shared_ptr<config::ConfigService> config, Connection conn, DbOrigin origin = DbOrigin::opened)
        : config_{std::move(config)}, origin_{origin}, conn_{std::move(conn)} {}
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The settings handle, for the database paths (read without the settings lock).
    const std::shared_ptr<config::ConfigService>& config() const noexcept { return config_; }

    // How the database came to be at the start of this run.
    DbOrigin origin() const noexcept { return origin_; }

    // Runs `job` with the connection under the lock. When the job throws, a transaction it left
    // open is rolled back before the lock is released, so the next job starts clean. Blocking:
    // call from the blocking pool (or the few places that are allowed to wait on the database).
    // A job that only reads may say so (`Access::read`): it leaves the generation as it is.
    template <class F>
    std::invoke_result_t<F&, Connection&> with_connection(F&& job, Access access = Access::write) {
        std::lock_guard lock{mutex_};
        // Counted when the job ends, whichever way, before the lock goes.
        const GenerationStep step{access == Access::write ? &generation_ : nullptr};
        try {
            return job(conn_);
        } catch (...) {
            conn_.rollback_if_open();
            throw;
        }
    }

    // Goes up with every job that may have changed the database: a value read before a read of
    // the database and seen again later means that what was read is still current.
    std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

private:
    struct GenerationStep {
        std::atomic<std::uint64_t>* generation;
        ~GenerationStep() {
            if (generation != nullptr) generation->fetch_add(1, std::memory_order_release);
        }
    };

    std::shared_ptr<config::ConfigService> config_;
    const DbOrigin origin_;
    std::mutex mutex_;
    Connection conn_;  // under mutex_; replaced whole by a database import
    std::atomic<std::uint64_t> generation_{0};
};

// The failure of an operation: `message` ("Failed to ...") over the cause, of `kind`. The chain is
// also written to standard error, since the owner of the job it ends may show only its own outer
// message (the image list answers "Failed to await async task").
util::Error operation_failure(const char* message, std::string cause, util::ErrorKind kind);

// Runs one operation on the image or device tables under the lock: the body's value, or its
// failure (a SqlError, or a util::ErrorException from a value read) as operation_failure's error.
// The lock is released and any open transaction rolled back by then.
template <class F>
auto run_operation(Database& db, const char* message, F&& body, Access access = Access::write)
    -> util::Result<std::invoke_result_t<F&, Connection&>> {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&, Connection&>>) {
            db.with_connection(std::forward<F>(body), access);
            return {};
        } else {
            return db.with_connection(std::forward<F>(body), access);
        }
    } catch (const SqlError& e) {
        return operation_failure(message, e.what(), e.kind());
    } catch (const util::ErrorException& e) {
        return operation_failure(message, e.error().message(), e.error().kind());
    }
}

// Opens `path` with the hub's connection settings, creates or completes the schema and runs the
// migrations it lacks. Errors: "Failed to open database", "Failed to run init migration",
// "Failed to query db version", "Failed to parse db version", "Db format is too new",
// "Failed to run migration {i}", each over SQLite's cause; the connection is closed on error.
// Only the too-new format has the kind invalid_input: the file is sound, this hub cannot read it.
util::Result<Connection> db_migrate(const std::filesystem::path& path, spdlog::logger& log);

// db_migrate, and when that fails (a too-new format aside, which is kept for a newer hub) moves the
// unusable file aside as "<name>.broken-<UTC time>", so its rows stay recoverable, and makes a
// fresh database in its place; one retry.
util::Result<Connection> db_open(const std::filesystem::path& path, spdlog::logger& log);

// The shared handle over the settings' database file, with its origin.
util::Result<std::shared_ptr<Database>> db_new(std::shared_ptr<config::ConfigService> config, spdlog::logger& log);

// The number of schema migrations this hub knows; a database at this version is current.
inline constexpr unsigned kKnownMigrations = 1;

}  // namespace kestrino::service::db
