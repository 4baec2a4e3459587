#include "service/backup/backup_service.hpp"

#include "service/backup/backup_leftovers.hpp"
#include "service/backup/entry_path.hpp"
#include "service/backup/image_staging.hpp"
#include "service/backup/zip/zip_reader.hpp"
#include "platform/fs.hpp"
#include "util/debug_form.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <system_error>

namespace kestrino::service::backup {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoSpace = "not enough free space before the storage safety limit";

// How long saving waits at most while the replaced store's files are removed; it goes on between
// two such batches.
constexpr auto kRemovalBatch = std::chrono::milliseconds{50};

// Writes one entry into an open file, within what the volume may still take. Error: "Failed to
// extract file '<target>'", followed by kNoSpace when that limit stopped it, since that is the
// one cause the user can act on.
util::Result<void> extract_into(const zip::ZipReader& reader, const zip::OpenedEntry& entry, int fd,
                                std::uint64_t& budget, const fs::path& target) {
    const auto failed = "Failed to extract file '" + target.string() + "'";
    const auto no_space = [&] { return util::Error{failed + ": " + std::string{kNoSpace}, util::ErrorKind::io}; };
    if (entry.entry->size > budget) return no_space();
    bool out_of_space = false;
    auto done = reader.extract(entry, [&](std::span<const unsigned char> piece) -> util::Result<void> {
        if (piece.size() > budget) {
            out_of_space = true;
            return util::Error{std::string{kNoSpace}, util::ErrorKind::io};
        }
        budget -= piece.size();
        return platform::write_all(fd, std::as_bytes(piece));
    });
    if (out_of_space) return no_space();
    if (!done) return std::move(done.error()).context(failed);
    return {};
}

}  // namespace

util::Result<void> BackupService::import_body(const fs::path& archive) {
    remove_leftovers_once();
    if (auto file = platform::open_file(archive, platform::OpenFor::read); !file)
        return std::move(file.error()).context("Failed to open backup file");
    auto reader = zip::ZipReader::open(archive);
    if (!reader) return std::move(reader.error()).context("Failed to decode backup file");

    std::uint64_t budget = store_->free_bytes_before_limit();
    // Made at the first image; whatever it holds goes with it unless the database is accepted.
    std::optional<ImageStaging> staging;
    std::size_t skipped = 0;
    for (const auto& entry : reader->entries()) {
        const auto place = classify_entry_name(entry.name);
        if (place.place == EntryPlace::unsafe || (place.place == EntryPlace::image && entry.is_special())) {
            ++skipped;
            continue;
        }
        if (place.place != EntryPlace::image) continue;
        auto opened = reader->open_entry(entry);
        if (!opened) {
            ++skipped;  // damaged header, unknown method, encryption
            continue;
        }
        fs::path target = paths_.images_dir;
        for (const auto& part : place.components) target /= part;
        const auto cannot_create = "Failed to create output file '" + target.string() + "'";
        if (!staging) {
            auto made = ImageStaging::create(paths_.images_dir, import_staging_dir(paths_));
            if (!made) return std::move(made.error()).context(cannot_create);
            staging.emplace(std::move(*made));
        }
        auto out = staging->add(place.components);
        if (!out) return std::move(out.error()).context(cannot_create);
        if (auto r = extract_into(*reader, *opened, out->get(), budget, target); !r) return r;
        if (auto r = out->close(); !r) return std::move(r.error()).context("Failed to extract file '" + target.string() + "'");
    }
    if (skipped > 0) log_->warn("Skipped {} unsafe or unreadable archive entries", skipped);

    const auto* db_entry = reader->find("db.sqlite3");
    if (db_entry == nullptr) return util::Error{"Failed to extract DB file"};
    auto db_opened = reader->open_entry(*db_entry);
    if (!db_opened) return std::move(db_opened.error()).context("Failed to extract DB file");

    // The archive's database goes to a file of its own beside the live one and is checked there;
    // only its rows go into the database that replaces the live one, which the hub builds itself.
    const auto archive_db = import_archive_db(paths_);
    const db::DbImportFiles files{
        .db = paths_.db_file,
        .incoming = import_incoming_db(paths_),
        .previous = paths_.data_dir / "db.sqlite3.previous",
    };
    struct RemoveFiles {
        std::vector<fs::path> paths;
        ~RemoveFiles() {
            std::error_code ec;
            for (const auto& path : paths) fs::remove(path, ec);
        }
    } remove_files{{archive_db, files.incoming}};
    {
        auto temp = platform::TempFile::create(paths_.data_dir, kImportExtractPrefix, 0644);
        if (!temp) return std::move(temp.error()).context("Failed to create output file '" + paths_.db_file.string() + "'");
        if (auto r = extract_into(*reader, *db_opened, temp->fd(), budget, paths_.db_file); !r) return r;
        if (auto r = temp->commit(archive_db); !r)
            return std::move(r.error()).context("Failed to extract file '" + paths_.db_file.string() + "'");
    }
    auto version = db::db_check_import(archive_db, store_->schema_version());
    if (version) {
        if (auto r = store_->rebuild_database(archive_db, *version, files.incoming); !r) version = std::move(r.error());
    }
    if (!version) {
        // SQLite's own messages may quote names from the archive's schema.
        log_->error("Failed to import database: {}", util::debug_escaped(version.error().message()));
        return std::move(version.error()).context("Failed to import database");
    }
    // The images go in place with the accepted database, before anyone can read its rows.
    util::Result<void> moved;
    auto images = store_->import_database(files, [&] {
        if (!staging) return;
        std::lock_guard lock{unnamed_mutex_};
        for (const auto& place : staging->places()) unnamed_.erase(place);
        moved = staging->move_into_place();
    });
    if (!images) return std::move(images.error());
    queue_unnamed(*images);
    return moved;
}

void BackupService::queue_unnamed(const ImportedImages& images) {
    std::set<fs::path> named;
    for (const auto& file : images.imported) named.insert(core::image_file_path(paths_, file.uuid, file.data_format));
    std::lock_guard lock{unnamed_mutex_};
    for (const auto& file : images.replaced) {
        auto path = core::image_file_path(paths_, file.uuid, file.data_format);
        if (named.contains(path)) continue;
        if (const auto status = platform::path_status(path))
            unnamed_.insert_or_assign(std::move(path), UnnamedFile{status->device, status->inode});
    }
}

void BackupService::remove_unnamed() {
    std::size_t removed = 0;
    bool more = true;
    while (more && !stopping_) {
        // Saving waits while a batch goes: a device may send an image of the replaced store again,
        // and the file it saves under the old name between the look and the removal must stay.
        auto hold = store_->hold_store();
        hold.wait_for_store();
        const auto until = std::chrono::steady_clock::now() + kRemovalBatch;
        do {
            std::unique_lock lock{unnamed_mutex_};
            if (unnamed_.empty()) {
                more = false;
                break;
            }
            const auto node = unnamed_.extract(unnamed_.begin());
            lock.unlock();
            const auto now = platform::path_status(node.key());
            if (!now || now->device != node.mapped().device || now->inode != node.mapped().inode) continue;
            std::error_code ec;
            const bool gone = fs::remove(node.key(), ec);
            if (ec)
                log_->error("Failed to remove '{}': {}", node.key().string(), ec.message());
            else if (gone)
                ++removed;
        } while (!stopping_ && std::chrono::steady_clock::now() < until);
    }
    if (removed > 0) log_->info("Removed {} image files of the replaced database", removed);
}

asio::awaitable<util::Result<BackupImportInfo>> BackupService::import_check_devices() {
    BackupImportInfo info{.can_register_all_devices = true, .unregistered_devices = {}};
    // Without the cloud's list (switched off, or the request failed) there is nothing to check.
    auto registered = co_await store_->registered_devices();
    if (!registered) co_return info;
    std::stable_sort(registered->begin(), registered->end());
    auto read = [store = store_] { return store->unsent_devices(); };
    const auto unsent = co_await util::spawn_blocking(blocking_, std::move(read), "backup device check");
    // The import's status shows the message alone, so it carries the whole chain.
    if (!unsent) co_return util::Error{unsent.error().chain(), unsent.error().kind()};
    info.unregistered_devices = filter_unregistered_devices(*unsent, *registered);
    co_return info;
}

asio::awaitable<void> BackupService::import_run(std::shared_ptr<BackupService> self, fs::path archive,
                                               storage::StoreGate::Hold hold) {
    util::Result<BackupImportInfo> outcome;
    try {
        auto body = [&self, &archive, &hold] {
            hold.wait_for_store();
            auto done = self->import_body(archive);
            hold = {};  // saving goes on, into the database the import leaves
            return done;
        };
        auto done = co_await util::spawn_blocking(self->blocking_, std::move(body), "backup import");
        if (done)
            outcome = co_await self->import_check_devices();
        else
            outcome = std::move(done.error());
    } catch (const std::exception& e) {
        outcome = util::Error{e.what()};
    }
    auto end = [&self, &archive, &outcome] { self->import_end(archive, std::move(outcome)); };
    co_await util::spawn_blocking(self->blocking_, std::move(end), "backup import");
}

void BackupService::import_end(const fs::path& archive, util::Result<BackupImportInfo> outcome) {
    if (outcome) {
        finish(BackupStatus::Complete, {}, std::move(*outcome));
        log_->info("Backup imported successfully");
    } else {
        const auto message = outcome.error().message();
        finish(BackupStatus::Error, message, std::nullopt);
        log_->error("Failed to import backup: {}", util::debug_escaped(message));
    }
    std::error_code ec;
    if (!fs::remove(archive, ec) || ec)
        log_->error("Failed to remove backup file: {}",
                    ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message());
    remove_unnamed();
}

}  // namespace kestrino::service::backup
