#pragma once

#include "service/web/router.hpp"

namespace kestrino::service::web::routes {

// /api/tesselo: switching the cloud service on and off, its status and website, the option that
// deletes uploaded images, and the account login.
void tesselo_routes(Router& router);

}  // namespace kestrino::service::web::routes
