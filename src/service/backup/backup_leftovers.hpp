#pragma once

#include "core/app_paths.hpp"

#include <spdlog/logger.h>

#include <filesystem>
#include <string_view>

namespace kestrino::service::backup {

// Where an import keeps the archive's database while it checks it, and the database it builds from
// it, beside the live one (on its file system, since the built one is renamed over it); and where
// it keeps the archive's images until that database is accepted, beside the images folder.
std::filesystem::path import_archive_db(const core::AppPaths& paths);
std::filesystem::path import_incoming_db(const core::AppPaths& paths);
std::filesystem::path import_staging_dir(const core::AppPaths& paths);
// The start of the name of the temporary file, in the data folder, that an import extracts the
// archive's database into before it is complete.
inline constexpr std::string_view kImportExtractPrefix = "db.sqlite3.import";

// Whether a file name of the backups folder is that of an archive still being written: the
// export writes ".<archive name>.<unique part>.tmp" and renames it when it is complete.
bool is_unfinished_archive(std::string_view name);

// Removes what a hub killed during an export or an import left: unfinished archives, the import's
// database files (with SQLite's journals beside them) and its staging folder. Logs one WARN with
// the count when it removed anything, and each removal that failed. Blocking; only while no
// export or import runs.
void remove_backup_leftovers(const core::AppPaths& paths, spdlog::logger& log);

}  // namespace kestrino::service::backup
