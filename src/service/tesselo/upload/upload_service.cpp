#include "service/tesselo/upload/upload_service.hpp"

#include "service/config/config_service.hpp"
#include "service/tesselo/upload/amqp_publisher.hpp"
#include "service/tesselo/upload/amqp_settings.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

namespace kestrino::service::tesselo::upload {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds time) {
    asio::steady_timer timer{co_await asio::this_coro::executor, time};
    co_await timer.async_wait(asio::use_awaitable);
}

// Holds the service's lock for one restart or stop; waiting suspends the coroutine only.
class LockGuard {
public:
    explicit LockGuard(std::atomic<bool>& busy) : busy_{busy} {}
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    ~LockGuard() { busy_.store(false); }

private:
    std::atomic<bool>& busy_;
};

asio::awaitable<void> lock(std::atomic<bool>& busy) {
    while (busy.exchange(true)) co_await pause(std::chrono::milliseconds{20});
}

}  // namespace

UploadService::UploadService(std::shared_ptr<config::ConfigService> config, std::shared_ptr<db::Database> db,
                             std::shared_ptr<device::DeviceRegistry> registry)
    : config_{std::move(config)}, db_{std::move(db)}, registry_{std::move(registry)} {}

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
    co_await lock(busy_);
    LockGuard guard{busy_};
    co_await stop_running();
    if (*settings) spawn_publisher(std::move(**settings));
    co_return util::Result<void>{};
}

boost::asio::awaitable<void> UploadService::stop() {
    co_await lock(busy_);
    LockGuard guard{busy_};
    co_await stop_running();
}

boost::asio::awaitable<void> UploadService::stop_running() {
    if (!running_) co_return;
    auto running = std::move(*running_);
    running_.reset();
    running.token.cancel();
    // The publisher ends within its close grace of the cancel, whatever the broker does.
    while (!running.finished->load()) co_await pause(std::chrono::milliseconds{20});
    running.thread.join();
}

void UploadService::spawn_publisher(AmqpSettings settings) {
    util::CancellationToken token;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread{[settings = std::move(settings), config = config_, db = db_, registry = registry_, token,
                        finished]() mutable {
        try {
            upload_publisher_run(std::move(settings), config, db, registry, token);
        } catch (const std::exception& e) {
            config->log().error("Failed to await Tesselo upload task: {}", e.what());
        }
        finished->store(true);
    }};
    running_.emplace(Running{std::move(token), std::move(finished), std::move(thread)});
}

std::shared_ptr<UploadService> upload_service_new(std::shared_ptr<config::ConfigService> config,
                                                  std::shared_ptr<db::Database> db,
                                                  std::shared_ptr<device::DeviceRegistry> registry) {
    return std::make_shared<UploadService>(std::move(config), std::move(db), std::move(registry));
}

}  // namespace kestrino::service::tesselo::upload
