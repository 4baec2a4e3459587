#pragma once

#include "service/service_fwd.hpp"
#include "service/storage/image_message.hpp"
#include "service/storage/save_space.hpp"
#include "service/storage/storage_status.hpp"
#include "service/storage/store_gate.hpp"
#include "util/broadcast.hpp"
#include "util/cancellation.hpp"
#include "util/error.hpp"
#include "util/notify.hpp"
#include "util/task_group.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace kestrino::service::storage {

namespace asio = boost::asio;

// How often the volume's usage is measured again.
inline constexpr std::chrono::milliseconds kStatusPeriod{5000};
// Images lost to a lagging saving task are reported at most once a period.
inline constexpr std::chrono::milliseconds kLossReportPeriod{1000};

// The sink of received images: saves each queued message as a file and a database row, at most
// `storage_concurrency` saves at a time on the blocking pool, and refuses every save that would
// take the images volume past its free-space safety limit, whose status it also measures every few
// seconds. Saving waits while the store gate is closed: first for the clean-up of the images
// folder that the service runs at its start, then for any database import.
class StorageService {
public:
    // Checks and stores; storage_service_new finds the mount point and the first status. Saves,
    // measurements and deletions run on `blocking`.
    StorageService(std::filesystem::path mount_point, std::shared_ptr<config::ConfigService> config,
                   std::shared_ptr<db::Database> db, asio::thread_pool& blocking, StorageServiceStatus first_status,
                   std::shared_ptr<spdlog::logger> log, std::chrono::milliseconds status_period = kStatusPeriod,
                   std::chrono::milliseconds loss_report_period = kLossReportPeriod);
    StorageService(const StorageService&) = delete;
    StorageService& operator=(const StorageService&) = delete;

    // The service's task: first the clean-up of the images folder, in the background, with the
    // store gate closed (what an interrupted run left: files without a row, one WARN with the
    // count; temporary and partial files); the image saving task and the status update task until
    // `stop`; then waits for the saves already started (they are never cut short), for the
    // clean-up (which ends early at the stop) and for the device data deletions (up to the
    // shut-down grace). Images that the queue overwrote before the saving task read them (it reads
    // nothing while it waits at the gate) are counted in a WARN "Dropped N images: saving cannot
    // keep up", at most one a loss report period.
    asio::awaitable<void> run(util::CancellationToken stop);

    // Queues one image message (a whole device envelope, copied once) for saving; never waits. A
    // message that no saving task is subscribed for is dropped with an ERROR line; false then.
    bool storage_queue_image(std::span<const std::uint8_t> message);

    // The sending end of the save queue, for a producer that builds the shared buffer itself.
    util::BroadcastSender<ImageMessage> save_queue() const { return save_queue_; }

    // The last measured status of the images volume.
    StorageServiceStatus storage_status() const;

    // Deletes every stored image: all rows in one statement, then each row's file (a file that
    // cannot be removed is logged and skipped; rows whose file cannot be named are counted in a
    // WARN). When the statement fails on a database volume too full to log it, the files go
    // first, with a WARN, and the statement is run once more. Blocking. Error: the delete's
    // ("Failed to delete image data" over the cause).
    [[nodiscard]] util::Result<void> storage_delete_all_images();

    // Starts delete_device_ready_images for the device on the blocking pool and returns at once;
    // a failure is logged. The service's task waits for it at its stop.
    void start_device_data_deletion(std::string article_number, std::string serial_number);

    const std::filesystem::path& mount_point() const noexcept { return mount_point_; }

    // The gate that keeps saving away from the store; a database import holds it.
    const std::shared_ptr<StoreGate>& store_gate() const noexcept { return gate_; }

private:
    asio::awaitable<void> clean_up_task(util::CancellationToken stop, StoreGate::Hold hold);
    asio::awaitable<void> image_saving_task(util::CancellationToken stop);
    asio::awaitable<void> status_update_task(util::CancellationToken stop);
    asio::awaitable<void> loss_report_task(util::CancellationToken stop);
    asio::awaitable<void> memory_return_task(util::CancellationToken stop);

    const std::filesystem::path mount_point_;
    const std::shared_ptr<config::ConfigService> config_;
    const std::shared_ptr<db::Database> db_;
    asio::thread_pool& blocking_;
    const std::shared_ptr<spdlog::logger> log_;
    const std::chrono::milliseconds status_period_;
    const std::chrono::milliseconds loss_report_period_;
    util::BroadcastSender<ImageMessage> save_queue_;
    std::atomic<std::uint64_t> lost_{0};  // images lost since the last report
    util::Notify lost_more_;              // signalled after each loss
    util::TaskGroup deletions_;           // device data deletions, joined at the stop
    // Saves under way; the last one to end signals `drained`. Shared with the save jobs.
    struct SaveActivity {
        std::atomic<int> running{0};
        util::Notify drained;
    };
    const std::shared_ptr<SaveActivity> activity_ = std::make_shared<SaveActivity>();
    const std::shared_ptr<StoreGate> gate_ = std::make_shared<StoreGate>();
    const std::shared_ptr<SaveSpace> space_;  // the room of the saves and the last measured status
};

// Finds the volume of the images folder and its first status (unless `first_status` gives it); the
// folder is cleaned when the service runs. Errors: "Failed to find mount point for the image
// filesystem" or "Failed to get storage service status", over the cause.
util::Result<std::shared_ptr<StorageService>> storage_service_new(
    std::shared_ptr<config::ConfigService> config, std::shared_ptr<db::Database> db, asio::thread_pool& blocking,
    std::shared_ptr<spdlog::logger> log, std::optional<StorageServiceStatus> first_status = std::nullopt);

// Deletes the device's images that wait for upload: its Ready rows, then their files. Blocking.
// Error: the delete's; no file is removed then.
[[nodiscard]] util::Result<void> delete_device_ready_images(db::Database& db, const std::filesystem::path& images_dir,
                                                            std::string_view article_number,
                                                            std::string_view serial_number, spdlog::logger& log);

// Whether the device has images waiting for upload. Blocking. Error: the read's.
[[nodiscard]] util::Result<bool> upload_device_has_unsent(db::Database& db, std::string_view article_number,
                                                          std::string_view serial_number);

}  // namespace kestrino::service::storage
