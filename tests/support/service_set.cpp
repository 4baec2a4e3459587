/*
 * Builds the hub's services for a test below one scratch folder. The folders are made first, then
 * the paths move into the configuration, and app_new builds the services on top of it. A failed
 * folder or app result is thrown as an exception, so a caller that gets a ServiceSet back holds a
 * built app.
 */
#include "support/service_set.hpp"

#include "service/config/config_service.hpp"
#include "service/discovery/host_adapters.hpp"
#include "service/status/status_service.hpp"
#include "support/app_paths_under.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

namespace kestrino::test {

namespace service = kestrino::service;

ServiceSet make_service_set(boost::asio::thread_pool& blocking, ServiceSetOptions options) {
    if (!options.log) throw std::invalid_argument{"a service set needs a logger"};
    auto paths = app_paths_under(options.root);
    if (options.all_folders) {
        if (auto made = core::app_paths_create_dirs(paths); !made) throw std::runtime_error{made.error().chain()};
    } else {
        for (const auto& dir : {paths.www_dir, paths.data_dir, paths.images_dir}) std::filesystem::create_directories(dir);
    }

    auto config = service::config::config_service_new(std::move(options.cli_args), std::move(paths), options.log);
    // Only the sending end is kept: it is copied into the app's options and later moved into the
    // result, so the app and the test hold senders of one channel.
    auto sender =
        util::make_broadcast<service::status::SharedSnapshot>(service::status::kStatusChannelCapacity).first;
    auto built = app::app_new(
        std::move(config), options.executor.value_or(blocking.get_executor()), blocking,
        app::AppOptions{
            .loggers = [log = options.log, db_log = options.db_log](std::string_view target) {
                // Without a db_log the database target falls back to the main log too.
                return target == "kestrino::service::db" && db_log ? db_log : log;
            },
            .host_adapters = std::make_shared<service::discovery::FixedHostAdapters>(),
            .storage_status = options.storage_status,
            .status_channel = sender,
            .web = std::move(options.web),
        });
    if (!built) throw std::runtime_error{built.error().report()};
    return ServiceSet{.app = std::move(*built), .status_sender = std::move(sender)};
}

}  // namespace kestrino::test
