#include "service/status/status_service.hpp"

#include "service/config/config_service.hpp"
#include "service/device/device_registry.hpp"
#include "service/stubs/backup_service.hpp"
#include "service/stubs/database.hpp"
#include "service/stubs/discovery_service.hpp"
#include "service/stubs/storage_service.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "util/race.hpp"

#include <chrono>
#include <utility>

namespace kestrino::service::status {

namespace {

constexpr std::chrono::seconds kPeriod{1};

}  // namespace

StatusSnapshot status_snapshot(const StatusService& service) {
    auto settings = service.config->config_snapshot();

    // The registry mirrors the upload counters' times, so the devices below carry them.
    for (auto& row : db::upload_device_get_all(*service.db)) {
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
    snapshot.storage = storage::storage_service_status(*service.storage);
    snapshot.backup = backup::backup_status_get(*service.backup);
    snapshot.tesselo = tesselo::tesselo_service_status(*service.tesselo);
    auto& finder = *service.discovery;
    snapshot.auto_scanner = discovery::auto_scanner_status(finder);
    snapshot.nics = discovery::nic_list(finder);
    snapshot.notifications = discovery::take_notifications(finder);
    snapshot.protocol_state = discovery::protocol_state(finder);
    return snapshot;
}

boost::asio::awaitable<void> status_service_run(std::shared_ptr<StatusService> service, util::CancellationToken stop) {
    service->log->info("Status service started");
    // The timer starts afresh after each send, so slow gathering stretches the period instead of
    // piling up snapshots.
    for (;;) {
        const bool slept = co_await util::sleep_for(kPeriod, stop);
        if (!slept) break;
        service->sender.send(status_snapshot(*service));
    }
    service->log->info("Status service stopped");
}

}  // namespace kestrino::service::status
