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
#include <exception>
#include <utility>
#include <vector>

namespace kestrino::service::status {

namespace {

constexpr std::chrono::seconds kPeriod{1};

}  // namespace

boost::asio::awaitable<StatusSnapshot> status_snapshot(const StatusService& service,
                                                       boost::asio::thread_pool& blocking) {
    std::vector<db::UploadDevice> counters;
    // Named: GCC 12 destroys a capturing lambda temporary twice beside a co_await.
    auto read_counters = [db = service.db] { return db::upload_device_get_all(*db); };
    try {
        counters = co_await util::spawn_blocking(blocking, std::move(read_counters));
    } catch (const std::exception& e) {
        service.log->error("{}", e.what());
    }

    auto settings = service.config->config_snapshot();

    // The registry mirrors the upload counters' times, so the devices below carry them.
    for (auto& row : counters) {
        service.device->set_activity(device::device_id_from_key(row.article_number, row.serial_number),
                                     std::move(row.last_image_received_by_kestrino),
                                     std::move(row.last_data_exchanged_with_tesselo));
    }

    StatusSnapshot snapshot;
    snapshot.theme = settings.theme;
    snapshot.language = std::move(settings.language);
    snapshot.languages.assign(config::kLanguages.begin(), config::kLanguages.end());
    snapshot.version = std::string{kVersion};
    snapshot.devices = service.device->list();
    snapshot.storage = service.storage->storage_status();
    snapshot.backup = backup::backup_status_get(*service.backup);
    snapshot.tesselo = tesselo::tesselo_service_status(*service.tesselo);
    auto& finder = *service.discovery;
    snapshot.auto_scanner = discovery::auto_scanner_status(finder);
    snapshot.nics = discovery::nic_list(finder);
    snapshot.notifications = discovery::take_notifications(finder);
    snapshot.protocol_state = discovery::protocol_state(finder);
    co_return snapshot;
}

boost::asio::awaitable<void> status_service_run(std::shared_ptr<StatusService> service, util::CancellationToken stop,
                                               boost::asio::thread_pool& blocking) {
    service->log->info("Status service started");
    // The timer starts afresh after each send, so slow gathering stretches the period instead of
    // piling up snapshots.
    for (;;) {
        const bool slept = co_await util::sleep_for(kPeriod, stop);
        if (!slept) break;
        service->sender.send(co_await status_snapshot(*service, blocking));
    }
    service->log->info("Status service stopped");
}

}  // namespace kestrino::service::status
