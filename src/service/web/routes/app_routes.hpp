#pragma once

#include "service/web/router.hpp"
#include "service/web/status_ws.hpp"

namespace kestrino::service::web::routes {

// The /api/app group: GET "/" (the whole status), GET "/ws" (the status WebSocket), PUT "/theme",
// PUT "/language". The status sessions share `ws_sessions`.
void app_routes(Router& router, StatusWsTimings ws_timings, std::shared_ptr<StatusSessions> ws_sessions);

}  // namespace kestrino::service::web::routes
