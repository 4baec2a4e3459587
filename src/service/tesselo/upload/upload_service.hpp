#pragma once

#include "service/service_fwd.hpp"
#include "service/tesselo/upload/amqp_settings.hpp"
#include "util/cancellation.hpp"
#include "util/error.hpp"
#include "util/notify.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kestrino::service::tesselo::upload {

// The owner of the one image upload publisher. The publisher blocks on its AMQP connection, so it
// runs on a thread of its own; restarts and stops are serialised and wait for the old publisher
// to close its connection without holding an io thread. The connection string holds the upload
// account's password: it is never logged.
class UploadService {
public:
    UploadService(std::shared_ptr<config::ConfigService> config, std::shared_ptr<db::Database> db,
                  std::shared_ptr<device::DeviceRegistry> registry);

    // Stops the running publisher and, unless the string is empty, starts one with it.
    boost::asio::awaitable<util::Result<void>> restart(std::string connection_string);
    // Stops the running publisher, if any, and waits for it.
    boost::asio::awaitable<void> stop();

    ~UploadService();

private:
    struct Running {
        util::CancellationToken token;
        std::shared_ptr<util::Notify> finished;  // signalled by the publisher's thread as it ends
        std::thread thread;
    };

    boost::asio::awaitable<void> stop_running();
    void spawn_publisher(AmqpSettings settings);

    std::shared_ptr<config::ConfigService> config_;
    std::shared_ptr<db::Database> db_;
    std::shared_ptr<device::DeviceRegistry> registry_;
    util::Notify free_;  // the asynchronous lock over `running_`: its one permit is kept while free
    std::optional<Running> running_;
};

std::shared_ptr<UploadService> upload_service_new(std::shared_ptr<config::ConfigService> config,
                                                  std::shared_ptr<db::Database> db,
                                                  std::shared_ptr<device::DeviceRegistry> registry);

}  // namespace kestrino::service::tesselo::upload
