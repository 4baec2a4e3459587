#include "service/backup/backup_service.hpp"

#include "service/backup/entry_path.hpp"
#include "service/backup/zip/zip_writer.hpp"
#include "util/debug_form.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

namespace kestrino::service::backup {

namespace {

namespace fs = std::filesystem;

// Every entry below the images folder whose name has an extension, in the walk's order; links
// are not followed and what cannot be read is passed over.
std::vector<fs::path> collect_images(const fs::path& images) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::recursive_directory_iterator it{images, fs::directory_options::skip_permission_denied, ec};
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (has_extension(it->path().filename().string())) out.push_back(it->path());
    }
    return out;
}

}  // namespace

util::Result<void> BackupService::export_body(const fs::path& archive, bool delete_data,
                                              std::vector<fs::path>& archived, std::int64_t& max_id) {
    if (auto r = store_->copy_database(paths_.temp_db_file); !r) return r;
    if (delete_data) {
        // Only what the copy holds may be deleted afterwards: rows that arrive later stay.
        auto id = db::db_max_image_id(paths_.temp_db_file);
        if (!id) return std::move(id.error()).context("Failed to backup database");
        max_id = *id;
    }

    auto writer = zip::ZipWriter::create(archive);
    if (!writer) return std::move(writer.error()).context("Failed to create backup file '" + archive.string() + "'");
    writer->set_time(zip::dos_time_from(std::chrono::system_clock::now()));

    {
        auto db = platform::open_file(paths_.temp_db_file, O_RDONLY);
        if (!db) return std::move(db.error()).context("Failed to open DB file");
        if (auto r = writer->check_entry("db.sqlite3"); !r) return std::move(r.error()).context("Failed to create DB file");
        if (auto r = writer->add_file("db.sqlite3", db->get()); !r)
            return std::move(r.error()).context("Failed to archive DB file");
    }
    if (auto r = writer->add_directory("images/"); !r)
        return std::move(r.error()).context("Failed to create images directory");

    const auto images = collect_images(paths_.images_dir);
    std::vector<zip::FileItem> items;
    items.reserve(images.size());
    for (const auto& path : images) items.push_back({"images/" + path.filename().string(), path});
    if (auto failure = writer->add_files(items, workers_)) {
        const auto& path = items[failure->index].path;
        switch (failure->stage) {
        case zip::ItemStage::open:
            return std::move(failure->error).context("Failed to open image file '" + path.string() + "'");
        case zip::ItemStage::create: return std::move(failure->error).context("Failed to create image file");
        case zip::ItemStage::archive: return std::move(failure->error).context("Failed to archive image file");
        }
    }
    if (auto r = writer->finish(); !r) return std::move(r.error()).context("Failed to write backup file");
    archived = images;
    return {};
}

void BackupService::delete_archived(std::int64_t max_id, const std::vector<fs::path>& archived) {
    const std::set<fs::path> kept_in_archive{archived.begin(), archived.end()};
    try {
        for (const auto& row : store_->delete_images_up_to(max_id)) {
            const auto file = app::image_file_path(paths_, row.uuid, row.data_format);
            // A file that did not make it into the archive is not deleted with its row.
            if (kept_in_archive.contains(file)) app::remove_file_logged(file, *log_);
        }
    } catch (const std::exception& e) {
        log_->error("Failed to delete the exported images: {}", e.what());
    }
}

void BackupService::export_run(const fs::path& archive, bool delete_data) {
    std::vector<fs::path> archived;
    std::int64_t max_id = 0;
    util::Result<void> outcome;
    try {
        outcome = export_body(archive, delete_data, archived, max_id);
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
        finish(BackupStatus::Error, message, std::nullopt);
        std::error_code ec;
        if (!fs::remove(archive, ec) && ec && ec != std::errc::no_such_file_or_directory)
            log_->error("Failed to delete file '{}': {}", archive.string(), ec.message());
    }
    app::remove_file_logged(paths_.temp_db_file, *log_);
}

}  // namespace kestrino::service::backup
