#pragma once

#include "app/app.hpp"
#include "core/cli_args.hpp"
#include "service/status/app_status.hpp"
#include "service/storage/storage_status.hpp"
#include "service/web/web_service.hpp"
#include "util/broadcast.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace kestrino::test {

// What differs between the tests that need the hub's services.
struct ServiceSetOptions {
    // The scratch folder: the application's folders lie below it (the www, data and images folders
    // are made).
    std::filesystem::path root{};
    core::CliArgs cli_args{};
    // Every service logs here; the database's opening lines go to `db_log` when one is given.
    std::shared_ptr<spdlog::logger> log{};
    std::shared_ptr<spdlog::logger> db_log{};
    // Makes every application folder, not only www, data and images.
    bool all_folders = false;
    // The storage service's first status of the images volume, instead of a measurement.
    service::storage::StorageServiceStatus storage_status{};
    // Runs the gateway's model downloads and the backup's cloud requests; the blocking pool's
    // executor when empty.
    std::optional<boost::asio::any_io_executor> executor{};
    // The web service's limits, timings and browser opening.
    service::web::WebServiceOptions web{};
};

// The hub's services as app_new builds them over the real settings, database and registry, with
// the test options of app_new: the discovery service sees a fixed, empty adapter list instead of
// the host's, and the gateway is not connected to the test endpoint. No task is started.
struct ServiceSet {
    app::App app;
    // A sending end of the status channel, for a test that publishes snapshots of its own.
    util::BroadcastSender<service::status::SharedSnapshot> status_sender;
};

// Throws when a service cannot be built.
ServiceSet make_service_set(boost::asio::thread_pool& blocking, ServiceSetOptions options);

}  // namespace kestrino::test
