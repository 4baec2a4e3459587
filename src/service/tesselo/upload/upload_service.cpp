#include "service/tesselo/upload/upload_service.hpp"

#include <utility>

namespace kestrino::service::tesselo::upload {

UploadService::UploadService(std::shared_ptr<config::ConfigService> config, std::shared_ptr<db::Database> db,
                             std::shared_ptr<device::DeviceRegistry> registry)
    : config_{std::move(config)}, db_{std::move(db)}, registry_{std::move(registry)} {}

boost::asio::awaitable<util::Result<void>> UploadService::restart(std::string /*connection_string*/) {
    co_return util::Result<void>{};
}

boost::asio::awaitable<void> UploadService::stop() { co_return; }

std::shared_ptr<UploadService> upload_service_new(std::shared_ptr<config::ConfigService> config,
                                                  std::shared_ptr<db::Database> db,
                                                  std::shared_ptr<device::DeviceRegistry> registry) {
    return std::make_shared<UploadService>(std::move(config), std::move(db), std::move(registry));
}

}  // namespace kestrino::service::tesselo::upload
