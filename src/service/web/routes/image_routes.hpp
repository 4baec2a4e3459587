#pragma once

#include "service/service_fwd.hpp"
#include "service/web/routes/api_group.hpp"

#include <boost/asio/thread_pool.hpp>
#include <spdlog/logger.h>

#include <memory>

namespace kestrino::service::web::routes {

// What the /api/images routes use.
struct ImageServices {
    std::shared_ptr<db::Database> db;
    std::shared_ptr<storage::StorageService> storage;
    boost::asio::thread_pool* blocking = nullptr;  // never null
    std::shared_ptr<spdlog::logger> log;
};

// GET /api/images (one page of the stored records and their count), DELETE /api/images (every
// record and file).
ApiGroup<ImageServices> image_routes();

}  // namespace kestrino::service::web::routes
