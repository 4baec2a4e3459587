#pragma once

#include "service/web/api_state.hpp"
#include "service/web/router.hpp"
#include "service/web/status_ws.hpp"

#include <nlohmann/json.hpp>

#include <memory>

namespace kestrino::service::web::routes {

// Mounts every route group under "/api", in the order app, tesselo, backup, devices, images,
// models, each with the services that it uses, taken from `state`. The status sessions share
// `ws_sessions`.
void api_router(Router& router, const ApiState& state, StatusWsTimings ws_timings,
                std::shared_ptr<StatusSessions> ws_sessions);

// The OpenAPI 3.1 document of those routes, served at "/docs/openapi.json": built from the same
// declarations, so that every route is documented where it is declared. The status WebSocket is
// not documented.
nlohmann::ordered_json api_document();

}  // namespace kestrino::service::web::routes
