#include "service/status/status_service.hpp"

#include "service/config/config_service.hpp"
#include "service/device/device_registry.hpp"
#include "service/backup/backup_service.hpp"
#include "service/db/upload_device.hpp"
#include "service/storage/storage_service.hpp"
#include "service/discovery/discovery_service.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "util/blocking.hpp"
#include "util/race.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kestrino::service::status {

namespace {

constexpr std::chrono::seconds kPeriod{1};

}  // namespace

// The upload counters as last read, with the database's generation from before that read: while
// the generation stays the same, nothing can have changed them.
struct UploadCountersCache {
    std::mutex mutex;
    std::uint64_t generation = 0;
    std::optional<std::vector<db::UploadDevice>> rows;
};

// The device records of the last snapshot, in id order.
struct DeviceRecordCache {
    std::mutex mutex;
    std::vector<DeviceRecord> records;
};

namespace {

// The records of the registry's devices (in id order): those that have not changed since the last
// snapshot are that snapshot's, the others new.
std::vector<DeviceRecord> share_records(std::vector<device::Device> devices, DeviceRecordCache& cache) {
    std::vector<DeviceRecord> records;
    records.reserve(devices.size());
    std::lock_guard lock{cache.mutex};
    auto known = cache.records.begin();
    for (auto& d : devices) {
        while (known != cache.records.end() && (*known)->id < d.id) ++known;
        if (known != cache.records.end() && **known == d) {
            records.push_back(*known);
        } else {
            records.push_back(std::make_shared<const device::Device>(std::move(d)));
        }
    }
    cache.records = records;
    return records;
}

// The upload counters: as last read while the database has not changed since, else read on the
// blocking pool. A failed read is logged and gives none.
asio::awaitable<std::vector<db::UploadDevice>> upload_counters(std::shared_ptr<db::Database> db,
                                                               UploadCountersCache& cache, asio::thread_pool& blocking,
                                                               spdlog::logger& log) {
    const auto generation = db->generation();
    {
        std::lock_guard lock{cache.mutex};
        if (cache.rows && cache.generation == generation) co_return *cache.rows;
    }
    std::vector<db::UploadDevice> counters;
    // Named: GCC 12 destroys a capturing lambda temporary twice beside a co_await.
    auto read_counters = [db] { return db::upload_device_get_all(*db); };
    try {
        auto read = co_await util::spawn_blocking(blocking, std::move(read_counters), "upload counters read");
        if (read) {
            counters = std::move(*read);
            std::lock_guard lock{cache.mutex};
            cache.generation = generation;
            cache.rows = counters;
        } else {
            log.error("{}", read.error().chain());
        }
    } catch (const std::exception& e) {
        log.error("{}", e.what());
    }
    co_return counters;
}

}  // namespace

StatusService::StatusService(std::shared_ptr<config::ConfigService> config,
                             std::shared_ptr<device::DeviceRegistry> device,
                             std::shared_ptr<storage::StorageService> storage,
                             std::shared_ptr<backup::BackupService> backup,
                             std::shared_ptr<tesselo::TesseloService> tesselo,
                             std::shared_ptr<discovery::DiscoveryService> discovery, std::shared_ptr<db::Database> db,
                             util::BroadcastSender<SharedSnapshot> sender, asio::thread_pool& blocking,
                             std::shared_ptr<spdlog::logger> log)
    : config_{std::move(config)},
      device_{std::move(device)},
      storage_{std::move(storage)},
      backup_{std::move(backup)},
      tesselo_{std::move(tesselo)},
      discovery_{std::move(discovery)},
      db_{std::move(db)},
      sender_{std::move(sender)},
      blocking_{blocking},
      log_{std::move(log)},
      counters_{std::make_unique<UploadCountersCache>()},
      records_{std::make_unique<DeviceRecordCache>()} {
    if (!config_ || !device_ || !storage_ || !backup_ || !tesselo_ || !discovery_ || !db_ || !log_) {
        throw std::invalid_argument{"status service needs every source and a logger"};
    }
}

StatusService::~StatusService() = default;

util::BroadcastReceiver<SharedSnapshot> StatusService::subscribe() { return sender_.subscribe(); }

asio::awaitable<StatusSnapshot> StatusService::status_snapshot() const {
    auto counters = co_await upload_counters(db_, *counters_, blocking_, *log_);
    auto settings = config_->config_snapshot();

    // The registry mirrors the upload counters' times, so the devices below carry them.
    for (auto& row : counters) {
        device_->set_activity(device::device_id_from_key(row.article_number, row.serial_number),
                              std::move(row.last_image_received_by_kestrino),
                              std::move(row.last_data_exchanged_with_tesselo));
    }

    StatusSnapshot snapshot;
    snapshot.theme = settings.theme;
    snapshot.language = std::move(settings.language);
    snapshot.languages.assign(config::kLanguages.begin(), config::kLanguages.end());
    snapshot.version = std::string{kVersion};
    snapshot.devices = share_records(device_->list(), *records_);
    snapshot.storage = storage_->storage_status();
    snapshot.backup = backup::backup_status_get(*backup_);
    snapshot.tesselo = tesselo::tesselo_service_status(*tesselo_);
    snapshot.auto_scanner = discovery_->auto_scanner_status();
    snapshot.nics = discovery_->nic_list();
    snapshot.notifications = discovery_->take_notifications();
    snapshot.protocol_state = discovery_->protocol_state();
    co_return snapshot;
}

asio::awaitable<void> StatusService::run(util::CancellationToken stop) {
    log_->info("Status service started");
    // The timer starts afresh after each send, so slow gathering stretches the period instead of
    // piling up snapshots.
    for (;;) {
        const bool slept = co_await util::sleep_for(kPeriod, stop);
        if (!slept) break;
        sender_.send(std::make_shared<const StatusSnapshot>(co_await status_snapshot()));
    }
    log_->info("Status service stopped");
}

}  // namespace kestrino::service::status
