#pragma once

#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace kestrino::service::config {
class ConfigService;
}
namespace kestrino::service::db {
class Database;
}
namespace kestrino::service::device {
class DeviceRegistry;
}

namespace kestrino::service::tesselo::upload {

// The owner of the image upload's publisher. Until the publisher arrives it runs nothing: a
// restart accepts every connection string and starts no publisher, a stop has nothing to stop.
// The connection string holds the upload account's password: it is never logged.
class UploadService {
public:
    UploadService(std::shared_ptr<config::ConfigService> config, std::shared_ptr<db::Database> db,
                  std::shared_ptr<device::DeviceRegistry> registry);

    // Stops the running publisher and, unless the string is empty, starts one with it.
    boost::asio::awaitable<util::Result<void>> restart(std::string connection_string);
    // Stops the running publisher, if any, and waits for it.
    boost::asio::awaitable<void> stop();

private:
    std::shared_ptr<config::ConfigService> config_;
    std::shared_ptr<db::Database> db_;
    std::shared_ptr<device::DeviceRegistry> registry_;
};

std::shared_ptr<UploadService> upload_service_new(std::shared_ptr<config::ConfigService> config,
                                                  std::shared_ptr<db::Database> db,
                                                  std::shared_ptr<device::DeviceRegistry> registry);

}  // namespace kestrino::service::tesselo::upload
