#pragma once

#include "service/service_fwd.hpp"
#include "service/web/routes/api_group.hpp"
#include "service/web/routes/status_text.hpp"
#include "service/web/status_ws.hpp"

#include <memory>

namespace kestrino::service::web::routes {

// What the /api/app routes use.
struct AppServices {
    std::shared_ptr<config::ConfigService> config;
    std::shared_ptr<status::StatusService> status;
    std::shared_ptr<StatusText> status_text;  // the last status a GET wrote, with its text
    StatusWsServices status_ws;  // what the status WebSocket's sessions use
};

// The /api/app group: GET "/" (the whole status), GET "/ws" (the status WebSocket, which the
// document leaves out), PUT "/theme", PUT "/language".
ApiGroup<AppServices> app_routes();

}  // namespace kestrino::service::web::routes
