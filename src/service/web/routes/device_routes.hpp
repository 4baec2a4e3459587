#pragma once

#include "service/web/router.hpp"

namespace kestrino::service::web::routes {

// The /api/devices group: GET "/" (the device list), PUT and DELETE "/favorites/{device_id}",
// PATCH "/{device_id}" (configure), POST "/localize/{device_id}", PUT and DELETE
// "/connected/{device_id}".
void device_routes(Router& router);

}  // namespace kestrino::service::web::routes
