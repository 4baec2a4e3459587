#include "service/tesselo/upload/upload_service.hpp"

#include "service/config/config_service.hpp"
#include "service/tesselo/upload/amqp_publisher.hpp"
#include "service/tesselo/upload/amqp_settings.hpp"

#include <utility>

namespace kestrino::service::tesselo::upload {

namespace {

// Holds the service's lock for one restart or stop; the permit goes back however the holder ends.
class LockGuard {
public:
    explicit LockGuard(util::Notify& free) : free_{free} {}
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    ~LockGuard() { free_.notify_one(); }

private:
    util::Notify& free_;
};

}  // namespace

UploadService::UploadService(std::shared_ptr<config::ConfigService> config, std::shared_ptr<db::Database> db,
                             std::shared_ptr<device::DeviceRegistry> registry)
    : config_{std::move(config)}, db_{std::move(db)}, registry_{std::move(registry)} {
    free_.notify_one();
}

UploadService::~UploadService() {
    // Normally stopped already; a service dropped while its publisher runs still ends it cleanly.
    if (running_) {
        running_->token.cancel();
        if (running_->thread.joinable()) running_->thread.join();
    }
}

boost::asio::awaitable<util::Result<void>> UploadService::restart(std::string connection_string) {
    auto settings = amqp_settings_from_connection_string(connection_string, config_->cli_args.tesselo_cert_path);
    if (!settings) co_return settings.error();
    co_await free_.notified();
    LockGuard guard{free_};
    co_await stop_running();
    if (*settings) spawn_publisher(std::move(**settings));
    co_return util::Result<void>{};
}

boost::asio::awaitable<void> UploadService::stop() {
    co_await free_.notified();
    LockGuard guard{free_};
    co_await stop_running();
}

boost::asio::awaitable<void> UploadService::stop_running() {
    if (!running_) co_return;
    auto running = std::move(*running_);
    running_.reset();
    running.token.cancel();
    // The publisher ends within its close grace of the cancel, whatever the broker does.
    co_await running.finished->notified();
    running.thread.join();
}

void UploadService::spawn_publisher(AmqpSettings settings) {
    util::CancellationToken token;
    auto finished = std::make_shared<util::Notify>();
    std::thread thread{[settings = std::move(settings), config = config_, db = db_, registry = registry_, token,
                        finished]() mutable {
        try {
            upload_publisher_run(std::move(settings), config, db, registry, token);
        } catch (const std::exception& e) {
            config->log().error("Failed to await Tesselo upload task: {}", e.what());
        }
        finished->notify_one();
    }};
    running_.emplace(Running{std::move(token), std::move(finished), std::move(thread)});
}

std::shared_ptr<UploadService> upload_service_new(std::shared_ptr<config::ConfigService> config,
                                                  std::shared_ptr<db::Database> db,
                                                  std::shared_ptr<device::DeviceRegistry> registry) {
    return std::make_shared<UploadService>(std::move(config), std::move(db), std::move(registry));
}

}  // namespace kestrino::service::tesselo::upload
