#pragma once

#include "service/service_fwd.hpp"
#include "service/tesselo/upload/amqp_settings.hpp"
#include "service/tesselo/upload/upload_queue.hpp"
#include "util/blocking.hpp"
#include "util/cancellation.hpp"
#include "util/error.hpp"
#include "util/notify.hpp"
#include "util/task_group.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kestrino::service::tesselo::upload {

// The owner of the one image upload publisher, part of the cloud service: it logs on the cloud
// service's log. The publisher blocks on its AMQP connection, so it runs on threads of its own
// ("AMQP publisher", and the watchdog, TLS pump and feed it starts), which the service counts by
// name. Restarts and stops are serialised and wait for the old publisher's threads without holding
// an io thread, at most the shut-down grace: those still running then are named in one WARN line
// and left to end on their own. The connection string holds the upload account's password: it is
// never logged.
class UploadService {
public:
    UploadService(std::shared_ptr<config::ConfigService> config, std::shared_ptr<db::Database> db,
                  std::shared_ptr<device::DeviceRegistry> registry, std::shared_ptr<spdlog::logger> log);
    UploadService(const UploadService&) = delete;
    UploadService& operator=(const UploadService&) = delete;

    // Stops the running publisher and, unless the string is empty, starts one with it.
    boost::asio::awaitable<util::Result<void>> restart(std::string connection_string);
    // Stops the running publisher, if any, and waits for its threads, at most `grace`.
    boost::asio::awaitable<void> stop(std::chrono::steady_clock::duration grace = util::kShutdownGrace);

    ~UploadService();

private:
    // One publisher: its token, the group that counts its threads and the publisher's own thread.
    struct Running {
        Running(util::CancellationToken token, std::shared_ptr<util::TaskGroup> threads, std::thread thread)
            : token{std::move(token)}, threads{std::move(threads)}, thread{std::move(thread)} {}
        Running(Running&&) = default;
        Running& operator=(Running&&) = delete;
        // A thread that a stop gave up on (or whose stop never ended) ends on its own.
        ~Running() {
            if (thread.joinable()) thread.detach();
        }

        util::CancellationToken token;
        std::shared_ptr<util::TaskGroup> threads;
        std::thread thread;
    };

    boost::asio::awaitable<void> stop_running(std::chrono::steady_clock::duration grace);
    void spawn_publisher(AmqpSettings settings);

    UploadHandles handles_;
    util::Notify free_;  // the asynchronous lock over `running_`: its one permit is kept while free
    std::optional<Running> running_;
};

std::shared_ptr<UploadService> upload_service_new(std::shared_ptr<config::ConfigService> config,
                                                  std::shared_ptr<db::Database> db,
                                                  std::shared_ptr<device::DeviceRegistry> registry,
                                                  std::shared_ptr<spdlog::logger> log);

}  // namespace kestrino::service::tesselo::upload
