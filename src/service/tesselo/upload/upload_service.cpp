#include "service/tesselo/upload/upload_service.hpp"

#include "service/config/config_service.hpp"
#include "service/tesselo/upload/amqp_publisher.hpp"
#include "service/tesselo/upload/amqp_settings.hpp"

#include <exception>
#include <stdexcept>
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
                             std::shared_ptr<device::DeviceRegistry> registry, std::shared_ptr<spdlog::logger> log)
    : handles_{std::move(config), std::move(db), std::move(registry), std::move(log)} {
    if (!handles_.config || !handles_.db || !handles_.registry || !handles_.log)
        throw std::invalid_argument{"the upload needs the settings, the database, the registry and a logger"};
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
    auto settings =
        amqp_settings_from_connection_string(connection_string, handles_.config->cli_args.tesselo_cert_path);
    if (!settings) co_return settings.error();
    co_await free_.notified();
    LockGuard guard{free_};
    co_await stop_running(util::kShutdownGrace);
    if (*settings) spawn_publisher(std::move(**settings));
    co_return util::Result<void>{};
}

boost::asio::awaitable<void> UploadService::stop(std::chrono::steady_clock::duration grace) {
    co_await free_.notified();
    LockGuard guard{free_};
    co_await stop_running(grace);
}

boost::asio::awaitable<void> UploadService::stop_running(std::chrono::steady_clock::duration grace) {
    if (!running_) co_return;
    auto running = std::move(*running_);
    running_.reset();
    running.token.cancel();
    // The publisher ends within its close grace of the cancel, whatever the broker does, unless a
    // blocking step (a file, the database) holds one of its threads.
    co_await running.threads->join(grace);
    // The group counts the publisher's thread to the end of its work: once it counts nothing, the
    // join returns at once. Otherwise the thread is left to end on its own.
    if (running.threads->running() == 0) running.thread.join();
}

void UploadService::spawn_publisher(AmqpSettings settings) {
    util::CancellationToken token;
    auto threads = std::make_shared<util::TaskGroup>(handles_.log);
    auto publish = [settings = std::move(settings), handles = handles_, threads, token]() mutable {
        try {
            upload_publisher_run(std::move(settings), handles, *threads, token);
        } catch (const std::exception& e) {
            handles.log->error("Failed to await Tesselo upload task: {}", e.what());
        }
    };
    auto thread = threads->start_thread(std::move(publish), "AMQP publisher");
    running_.emplace(std::move(token), std::move(threads), std::move(thread));
}

std::shared_ptr<UploadService> upload_service_new(std::shared_ptr<config::ConfigService> config,
                                                  std::shared_ptr<db::Database> db,
                                                  std::shared_ptr<device::DeviceRegistry> registry,
                                                  std::shared_ptr<spdlog::logger> log) {
    return std::make_shared<UploadService>(std::move(config), std::move(db), std::move(registry), std::move(log));
}

}  // namespace kestrino::service::tesselo::upload
