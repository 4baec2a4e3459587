#pragma once

#include "service/service_fwd.hpp"
#include "service/web/routes/api_group.hpp"

#include <memory>

namespace kestrino::service::web::routes {

// What the /api/tesselo routes use.
struct TesseloServices {
    std::shared_ptr<config::ConfigService> config;
    std::shared_ptr<tesselo::TesseloService> tesselo;
};

// /api/tesselo: switching the cloud service on and off, its status and website, the option that
// deletes uploaded images, and the account login.
ApiGroup<TesseloServices> tesselo_routes();

}  // namespace kestrino::service::web::routes
