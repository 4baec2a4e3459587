#include "service/storage/storage_service.hpp"

#include "core/app_paths.hpp"
#include "platform/fs.hpp"
#include "platform/memory.hpp"
#include "platform/volumes.hpp"
#include "service/config/config_service.hpp"
#include "service/db/database.hpp"
#include "service/db/image_queries.hpp"
#include "service/db/upload_device.hpp"
#include "service/storage/images_mount.hpp"
#include "service/storage/image_saving.hpp"
#include "util/blocking.hpp"
#include "util/notify.hpp"
#include "util/race.hpp"
#include "util/task.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>

namespace kestrino::service::storage {

namespace {

// How long saving must rest before freed memory goes back to the system.
constexpr std::chrono::seconds kMemoryReturnRest{1};

// The saving task's counting permits: a save holds one from its start to its end.
class PermitPool {
public:
    explicit PermitPool(std::size_t count) : free_{count}, total_{count} {}

    bool try_acquire() {
        std::lock_guard lock{mutex_};
        if (free_ == 0) return false;
        --free_;
        return true;
    }
    void release() {
        {
            std::lock_guard lock{mutex_};
            ++free_;
        }
        returned_.notify_one();
    }
    bool all_free() {
        std::lock_guard lock{mutex_};
        return free_ == total_;
    }
    // Completes after a release since the last wait (or at once when one is pending).
    asio::awaitable<void> returned() { return returned_.notified(); }

private:
    std::mutex mutex_;
    std::size_t free_;
    const std::size_t total_;
    util::Notify returned_;
};

// One taken permit, given back exactly once when the save that holds it ends in any way (also
// when the pool drops the job unrun).
class Permit {
public:
    explicit Permit(std::shared_ptr<PermitPool> pool) : pool_{std::move(pool)} {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
        if (pool_) pool_->release();
    }

private:
    std::shared_ptr<PermitPool> pool_;
};

std::size_t save_concurrency(std::uint64_t configured) {
    if (configured != 0) return static_cast<std::size_t>(configured);
    return std::max(1u, std::thread::hardware_concurrency());
}

StorageCheck check_of(const config::ConfigService& config) {
    return config.cli_args.skip_storage_check ? StorageCheck::skip : StorageCheck::enforce;
}

// Removes the files of deleted rows; with `removed_before`, those already gone are no failure.
void remove_files(const db::DeletedImages& deleted, const std::filesystem::path& images_dir, spdlog::logger& log,
                  bool removed_before = false) {
    core::AppPaths paths;
    paths.images_dir = images_dir;
    for (const auto& image : deleted.files) {
        const auto file = core::image_file_path(paths, image.uuid, image.data_format);
        auto removed = platform::remove_file(file);
        std::error_code ec;
        if (!removed && (!removed_before || std::filesystem::exists(file, ec)))
            log.error("Failed to remove '{}': {}", file.string(), removed.error().message());
    }
    // Their files, if any, have no row now: the next start removes them.
    if (const auto& unnamed = deleted.unnamed; unnamed.count > 0)
        log.warn("Deleted {} image rows whose file could not be named, the first is row {}: {}", unnamed.count,
                 unnamed.first_id, unnamed.first_error);
}

// Whether the database's volume has too little room to log a deletion of all rows: less than the
// database file itself, the most that such a deletion can write.
bool no_room_for_deletion(const core::AppPaths& paths) {
    const auto volume = platform::volume_at(paths.data_dir);
    std::error_code ec;
    const auto size = std::filesystem::file_size(paths.db_file, ec);
    return volume && volume->available_bytes <= (ec ? 0 : size);
}

// While nothing saves or imports: removes what an interrupted run left in the images folder.
// Image files without a row are kept beside a database made at this start (the rows that named
// them may be in the one moved aside) and whenever the rows cannot be read.
void clean_images_folder(const std::filesystem::path& images_dir, db::Database& db, spdlog::logger& log,
                         const util::CancellationToken& stop) {
    std::vector<db::ImageFileKey> named;
    auto unnamed = db.origin() == db::DbOrigin::opened ? UnnamedImages::remove : UnnamedImages::keep;
    if (auto files = db::image_data_select_files(db)) {
        named = std::move(*files);
    } else {
        log.error("{}", files.error().chain());
        unnamed = UnnamedImages::keep;
    }
    const auto cleaning = remove_files_without_rows(images_dir, std::move(named), unnamed, log, stop);
    if (cleaning.removed > 0) log.warn("Removed {} image files without a database row", cleaning.removed);
    if (cleaning.kept > 0) log.warn("Kept {} image files without a database row: the database is new", cleaning.kept);
}

}  // namespace

StorageService::StorageService(std::filesystem::path mount_point, std::shared_ptr<config::ConfigService> config,
                               std::shared_ptr<db::Database> db, asio::thread_pool& blocking,
                               StorageServiceStatus first_status, std::shared_ptr<spdlog::logger> log,
                               std::chrono::milliseconds status_period, std::chrono::milliseconds loss_report_period)
    : mount_point_{std::move(mount_point)},
      config_{std::move(config)},
      db_{std::move(db)},
      blocking_{blocking},
      log_{std::move(log)},
      status_period_{status_period},
      loss_report_period_{loss_report_period},
      save_queue_{util::make_broadcast<ImageMessage>(kSaveQueueCapacity).first},
      deletions_{log_},
      space_{std::make_shared<SaveSpace>(mount_point_, config_ ? check_of(*config_) : StorageCheck::enforce,
                                         first_status)} {
    if (!config_ || !db_) throw std::invalid_argument{"storage service needs the settings and the database"};
}

StorageServiceStatus StorageService::storage_status() const { return space_->status(); }

bool StorageService::storage_queue_image(std::span<const std::uint8_t> message) {
    if (save_queue_.send(ImageMessage::copy_of(message)) == 0) {
        log_->error("Failed to queue image data for saving");
        return false;
    }
    return true;
}

asio::awaitable<void> StorageService::run(util::CancellationToken stop) {
    // Closed before anything else here, so that no save and no import comes before the clean-up.
    auto cleaning_hold = gate_->close();
    log_->info("Storage service started");
    auto ex = co_await asio::this_coro::executor;
    auto cleaning = util::spawn(ex, clean_up_task(stop, std::move(cleaning_hold)));
    auto saving = util::spawn(ex, image_saving_task(stop));
    auto status = util::spawn(ex, status_update_task(stop));
    auto losses = util::spawn(ex, loss_report_task(stop));
    auto memory = util::spawn(ex, memory_return_task(stop));
    try {
        co_await status.join();
    } catch (const std::exception& e) {
        log_->error("Failed to await storage status update task: {}", e.what());
    }
    try {
        co_await saving.join();
    } catch (const std::exception& e) {
        log_->error("Failed to await storage image saving task: {}", e.what());
    }
    try {
        co_await cleaning.join();
    } catch (const std::exception& e) {
        log_->error("Failed to await images folder clean-up: {}", e.what());
    }
    co_await losses.join();
    co_await deletions_.join();
    co_await memory.join();
    log_->info("Storage service stopped");
}

asio::awaitable<void> StorageService::image_saving_task(util::CancellationToken stop) {
    auto permits = std::make_shared<PermitPool>(save_concurrency(config_->cli_args.storage_concurrency));
    auto queue = save_queue_.subscribe();

    for (;;) {
        auto received = co_await util::until_cancelled(stop, queue.recv());
        if (!received) break;
        if (std::holds_alternative<util::Closed>(*received)) {
            co_await stop.wait();  // nothing more can arrive; the task still lives to the stop
            break;
        }
        if (auto* lagged = std::get_if<util::Lagged>(&*received)) {
            // Fell behind: the overwritten items are gone. The gateway never waits for saving, so
            // the loss is only counted, for the loss report.
            lost_ += lagged->missed;
            lost_more_.notify_one();
            continue;
        }
        auto& item = std::get<ImageMessage>(*received);

        // Holds the item and reads nothing more until a save slot is free.
        bool cancelled = false;
        while (!permits->try_acquire()) {
            if (!co_await util::until_cancelled(stop, permits->returned())) {
                cancelled = true;
                break;
            }
        }
        if (cancelled) break;
        Permit permit{permits};

        // Holds the item while the clean-up or an import has the store: it is saved afterwards,
        // into the database the import leaves.
        auto pass = gate_->try_pass();
        while (!pass) {
            if (!co_await util::until_cancelled(stop, gate_->reopened())) break;
            pass = gate_->try_pass();
        }
        if (!pass) break;

        if (space_->status().is_above_safety_limit) {
            space_->refuse(*log_);
            continue;  // the permit and the pass go back here
        }
        ++activity_->running;
        auto save = [permit = std::move(permit), pass = std::move(*pass), message = std::move(item),
                     images = config_->paths.images_dir, db = db_, log = log_, space = space_,
                     activity = activity_]() mutable {
            try {
                // Every failure is logged where it happens.
                (void)storage_save_image(images, *db, message.bytes(), *log, space.get());
            } catch (const std::exception& e) {
                log->error("{}", e.what());
            }
            message = {};
            if (activity->running.fetch_sub(1) == 1) activity->drained.notify_one();
        };
        util::post_blocking(blocking_, std::move(save), "image save");
    }

    // Saves already started run to their end; the task ends after them.
    while (!permits->all_free()) co_await permits->returned();
}

asio::awaitable<void> StorageService::loss_report_task(util::CancellationToken stop) {
    // The first loss is reported at once; later ones wait out the period, so that a lasting
    // overload gives one line a period with the count since the line before.
    const auto report = [this] {
        if (const auto lost = lost_.exchange(0); lost > 0) {
            log_->warn("Dropped {} images: saving cannot keep up", lost);
            return true;
        }
        return false;  // counted in the line before
    };
    while (co_await util::until_cancelled(stop, lost_more_.notified())) {
        if (report() && !co_await util::sleep_for(loss_report_period_, stop)) break;
    }
    report();
}

asio::awaitable<void> StorageService::memory_return_task(util::CancellationToken stop) {
    // A burst of images leaves its buffers' memory with the allocator; once saving has rested for
    // a moment it goes back to the system, so that an idle hub is as small after work as before.
    while (co_await util::until_cancelled(stop, activity_->drained.notified())) {
        if (!co_await util::sleep_for(kMemoryReturnRest, stop)) break;
        if (activity_->running.load() != 0) continue;  // its end signals again
        co_await util::spawn_blocking(blocking_, [] { platform::release_free_memory(); });
    }
}

asio::awaitable<void> StorageService::status_update_task(util::CancellationToken stop) {
    const auto check = check_of(*config_);
    while (co_await util::sleep_for(status_period_, stop)) {
        // Named: GCC 12 destroys a capturing lambda temporary twice beside a co_await.
        auto compute = [mount = mount_point_, check] { return storage_status_compute(mount, check); };
        auto computed = co_await util::spawn_blocking(blocking_, std::move(compute), "storage status");
        if (!computed) {
            // The computation's own message is this line's text; its causes follow.
            const auto& error = computed.error();
            log_->error("Failed to get storage service status: {}",
                        error.causes().empty() ? error.message() : fmt::format("{}", fmt::join(error.causes(), ": ")));
            continue;
        }
        space_->set_status(*computed);
    }
}

asio::awaitable<void> StorageService::clean_up_task(util::CancellationToken stop, StoreGate::Hold hold) {
    auto job = [hold = std::move(hold), images = config_->paths.images_dir, db = db_, log = log_, stop]() mutable {
        hold.wait_for_store();
        try {
            clean_images_folder(images, *db, *log, stop);
        } catch (const std::exception& e) {
            log->error("Failed to clean the images folder: {}", e.what());
        }
    };
    // Saving goes on once the job, and with it the hold, has ended.
    co_await util::spawn_blocking(blocking_, std::move(job), "images folder clean-up");
}

util::Result<void> StorageService::storage_delete_all_images() {
    const auto& images_dir = config_->paths.images_dir;
    auto deleted = db::image_data_delete_all(*db_);
    const bool files_first = !deleted && no_room_for_deletion(config_->paths);
    if (files_first) {
        // The database cannot log the deletion on a full volume: the image files, which go anyway,
        // make the room. Should the deletion fail again, their rows stay without files until the
        // next one.
        log_->warn("Removing the image files before their rows: the database's volume is full");
        if (auto named = db::image_data_select_files(*db_))
            remove_files(db::DeletedImages{.files = std::move(*named), .unnamed = {}}, images_dir, *log_, true);
        deleted = db::image_data_delete_all(*db_);
    }
    if (!deleted) return deleted.error();
    remove_files(*deleted, images_dir, *log_, files_first);
    return {};
}

void StorageService::start_device_data_deletion(std::string article_number, std::string serial_number) {
    auto job = [db = db_, images_dir = config_->paths.images_dir, log = log_, article = std::move(article_number),
                serial = std::move(serial_number)] {
        try {
            if (auto deleted = delete_device_ready_images(*db, images_dir, article, serial, *log); !deleted)
                log->error("Failed to delete device data: {}", deleted.error().chain());
        } catch (const std::exception& e) {
            log->error("Failed to delete device data: {}", e.what());
        }
    };
    deletions_.post_blocking(blocking_, std::move(job), "device data deletion");
}

util::Result<std::shared_ptr<StorageService>> storage_service_new(std::shared_ptr<config::ConfigService> config,
                                                                  std::shared_ptr<db::Database> db,
                                                                  asio::thread_pool& blocking,
                                                                  std::shared_ptr<spdlog::logger> log,
                                                                  std::optional<StorageServiceStatus> first_status) {
    auto mount = find_images_mount(config->paths.images_dir);
    if (!mount) return mount.error();
    if (!first_status) {
        auto measured = storage_status_compute(*mount, check_of(*config));
        if (!measured) return measured.error();
        first_status = *measured;
    }
    return std::make_shared<StorageService>(std::move(*mount), std::move(config), std::move(db), blocking,
                                            *first_status, std::move(log));
}

util::Result<void> delete_device_ready_images(db::Database& db, const std::filesystem::path& images_dir,
                                              std::string_view article_number, std::string_view serial_number,
                                              spdlog::logger& log) {
    const auto deleted = db::image_data_delete_by_device(db, article_number, serial_number);
    if (!deleted) return deleted.error();
    remove_files(*deleted, images_dir, log);
    return {};
}

util::Result<bool> upload_device_has_unsent(db::Database& db, std::string_view article_number,
                                            std::string_view serial_number) {
    const auto device = db::upload_device_get(db, article_number, serial_number);
    if (!device) return device.error();
    return *device && (*device)->message_count != 0;
}

}  // namespace kestrino::service::storage
