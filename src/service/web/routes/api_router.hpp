#pragma once

#include "service/web/router.hpp"
#include "service/web/status_ws.hpp"

namespace kestrino::service::web::routes {

// Registers every route group under "/api", in the order app, tesselo, backup, devices, images,
// models. A new group is one file here with one registration function, called from api_router.
void api_router(Router& router, StatusWsTimings ws_timings, std::shared_ptr<StatusSessions> ws_sessions);

}  // namespace kestrino::service::web::routes
