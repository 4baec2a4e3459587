#pragma once

#include "service/service_fwd.hpp"
#include "service/web/routes/api_group.hpp"

#include <boost/asio/thread_pool.hpp>

#include <memory>

namespace kestrino::service::web::routes {

// What the /api/models routes use.
struct ModelServices {
    std::shared_ptr<config::ConfigService> config;
    std::shared_ptr<tesselo::TesseloService> tesselo;
    boost::asio::thread_pool* blocking = nullptr;  // never null
};

// /api/models: fetching a dataset's model file from the cloud into the models folder, and
// opening that folder.
ApiGroup<ModelServices> model_routes();

}  // namespace kestrino::service::web::routes
