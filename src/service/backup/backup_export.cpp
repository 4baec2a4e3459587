#include "service/backup/backup_service.hpp"

#include "service/backup/zip/zip_writer.hpp"
#include "util/debug_form.hpp"

#include <chrono>
#include <set>
#include <span>
#include <string_view>

namespace kestrino::service::backup {

namespace fs = std::filesystem;

namespace {

// A failed write into the archive: the cause (a full volume, most often) is the one the user can
// act on, so the message carries it.
util::Error write_failure(const util::Error& error, std::string_view message) {
    return util::Error{std::string{message} + ": " + error.chain(), error.kind()};
}

}  // namespace

util::Result<void> BackupService::export_body(const fs::path& archive, std::vector<fs::path>& archived,
                                              std::int64_t& max_id) {
    if (auto r = store_->copy_database(paths_.temp_db_file); !r) return r;
    // The images are the files that the copy's rows name, and nothing else of the images folder:
    // not the temporary files of saves in progress, nor files whose rows the copy does not hold.
    auto rows = db::db_image_files(paths_.temp_db_file);
    if (!rows) return std::move(rows.error()).context("Failed to backup database");
    // Only what the copy holds may be deleted afterwards: rows that arrive later stay.
    max_id = rows->max_id;

    auto writer = zip::ZipWriter::create(archive);
    if (!writer) return std::move(writer.error()).context("Failed to create backup file '" + archive.string() + "'");
    writer->set_time(zip::dos_time_from(std::chrono::system_clock::now()));

    {
        auto db = platform::open_file(paths_.temp_db_file, platform::OpenFor::read);
        if (!db) return std::move(db.error()).context("Failed to open DB file");
        if (auto r = writer->check_entry("db.sqlite3"); !r) return std::move(r.error()).context("Failed to create DB file");
        if (auto r = writer->add_file("db.sqlite3", db->get()); !r) return write_failure(r.error(), "Failed to archive DB file");
    }
    if (auto r = writer->add_directory("images/"); !r)
        return std::move(r.error()).context("Failed to create images directory");

    std::vector<zip::FileItem> items;
    std::set<fs::path> named;  // two rows of one image name one file
    items.reserve(rows->files.size());
    for (const auto& row : rows->files) {
        auto path = core::image_file_path(paths_, row.uuid, row.data_format);
        if (!named.insert(path).second) continue;
        items.push_back({"images/" + path.filename().string(), std::move(path)});
    }
    rows->files = {};
    std::size_t missing = 0;
    for (std::span<const zip::FileItem> rest{items}; !rest.empty();) {
        auto added = writer->add_files(rest, workers_);
        if (added) {
            for (const auto& item : rest) archived.push_back(item.path);
            break;
        }
        const auto failure = *added.error().detail<zip::ItemFailure>();
        for (const auto& item : rest.first(failure.index)) archived.push_back(item.path);
        const auto& path = rest[failure.index].path;
        // Deleted since the copy was taken (uploaded and deleted, or all images deleted): its row
        // goes without it, as the row of an image deleted after the export would.
        if (failure.stage == zip::ItemStage::open && added.error().kind() == util::ErrorKind::not_found) {
            ++missing;
            rest = rest.subspan(failure.index + 1);
            continue;
        }
        switch (failure.stage) {
        case zip::ItemStage::open:
            return std::move(added.error()).context("Failed to open image file '" + path.string() + "'");
        case zip::ItemStage::create: return std::move(added.error()).context("Failed to create image file");
        case zip::ItemStage::archive: return write_failure(added.error(), "Failed to archive image file");
        }
    }
    if (missing > 0) log_->warn("Archived {} image rows without their files", missing);
    if (auto r = writer->finish(); !r) return write_failure(r.error(), "Failed to write backup file");
    return {};
}

void BackupService::delete_archived(std::int64_t max_id, const std::vector<fs::path>& archived) {
    const std::set<fs::path> kept_in_archive{archived.begin(), archived.end()};
    try {
        auto deleted = store_->delete_images_up_to(max_id);
        if (!deleted) {
            log_->error("Failed to delete the exported images: {}", deleted.error().chain());
            return;
        }
        for (const auto& row : *deleted) {
            const auto file = core::image_file_path(paths_, row.uuid, row.data_format);
            // A file that did not make it into the archive is not deleted with its row.
            if (kept_in_archive.contains(file)) core::remove_file_logged(file, *log_);
        }
    } catch (const std::exception& e) {
        log_->error("Failed to delete the exported images: {}", e.what());
    }
}

void BackupService::export_run(const fs::path& archive, bool delete_data) {
    remove_leftovers_once();
    std::vector<fs::path> archived;
    std::int64_t max_id = 0;
    util::Result<void> outcome;
    try {
        outcome = export_body(archive, archived, max_id);
    } catch (const std::exception& e) {
        outcome = util::Error{e.what()};
    }
    if (outcome) {
        log_->info("Backup exported successully");
        finish(BackupStatus::Complete, {}, std::nullopt);
        if (delete_data) delete_archived(max_id, archived);
    } else {
        const auto message = outcome.error().message();
        log_->error("Failed to export backup: {}", util::debug_escaped(message));
        // The unfinished archive went with its writer; a file under the archive's name is an
        // earlier export's of the same second, and stays.
        finish(BackupStatus::Error, message, std::nullopt);
    }
    core::remove_file_logged(paths_.temp_db_file, *log_);
}

}  // namespace kestrino::service::backup
