/*
 * Derives the paths of an import's temporary files from the application paths, and deletes what a
 * killed export or import left behind. The clean-up builds its paths with the same functions and
 * the same extraction prefix as the import, so a changed name stays in step on both sides. It
 * takes no lock and would delete the files of a running operation too, so it has to finish before
 * one starts.
 */
#include "service/backup/backup_leftovers.hpp"

#include "util/debug_form.hpp"

#include <cstdint>
#include <string>
#include <system_error>

namespace kestrino::service::backup {

namespace fs = std::filesystem;

fs::path import_archive_db(const core::AppPaths& paths) { return paths.data_dir / "db.sqlite3.archive"; }

fs::path import_incoming_db(const core::AppPaths& paths) { return paths.data_dir / "db.sqlite3.incoming"; }

fs::path import_staging_dir(const core::AppPaths& paths) {
    // Appending to the path's last name gives a sibling, "data/images.incoming" for "data/images";
    // with a trailing slash it would land inside the images folder instead.
    auto dir = paths.images_dir;
    dir += ".incoming";
    return dir;
}

bool is_unfinished_archive(std::string_view name) {
    // ".kestrino_2024-01-02_03-04-05.zip.ab12.tmp" matches; a completed
    // "kestrino_2024-01-02_03-04-05.zip" lacks the leading dot and is kept.
    return name.starts_with(".kestrino_") && name.find(".zip.") != std::string_view::npos && name.ends_with(".tmp");
}

void remove_backup_leftovers(const core::AppPaths& paths, spdlog::logger& log) {
    std::size_t removed = 0;
    const auto remove = [&](const fs::path& path) {
        std::error_code ec;
        // A path that does not exist counts 0 without an error, so a clean start logs nothing. A
        // folder counts with its contents: three files in it add 4.
        const auto count = fs::remove_all(path, ec);
        if (ec)
            log.error("Failed to remove '{}': {}", util::debug_escaped(path.string()), ec.message());
        else if (count != static_cast<std::uintmax_t>(-1))
            removed += count;
    };
    for (const auto& db : {import_archive_db(paths), import_incoming_db(paths)})
        for (const char* side : {"", "-wal", "-shm", "-journal"}) remove(db.string() + side);
    remove(import_staging_dir(paths));

    const auto remove_named = [&](const fs::path& dir, auto leftover) {
        std::error_code ec;
        // A folder that cannot be opened sets ec and ends the scan quietly; no exception leaves
        // the loop header.
        for (fs::directory_iterator it{dir, ec}; !ec && it != fs::directory_iterator{}; it.increment(ec)) {
            const auto name = it->path().filename().string();
            std::error_code type;
            if (leftover(name) && !it->is_directory(type)) remove(it->path());
        }
    };
    remove_named(paths.backups_dir, [](const std::string& name) { return is_unfinished_archive(name); });
    remove_named(paths.data_dir, [](const std::string& name) {
        return name.starts_with(kImportExtractPrefix) && name.ends_with(".tmp");
    });
    if (removed > 0) log.warn("Removed {} files left by an interrupted backup operation", removed);
}

}  // namespace kestrino::service::backup
