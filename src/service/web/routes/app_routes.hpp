#pragma once

#include "service/web/router.hpp"
#include "service/web/status_ws.hpp"

namespace kestrino::service::web::routes {

// The /api/app group: GET "/" (the whole status), GET "/ws" (the status WebSocket), PUT "/theme",
// PUT "/language".
void app_routes(Router& router, StatusWsTimings ws_timings = {});

}  // namespace kestrino::service::web::routes
