#pragma once

#include "service/web/router.hpp"

namespace kestrino::service::web::routes {

// /api/backup: export, opening the backups folder, and the cloud registration of the devices
// that the last import found unregistered.
void backup_routes(Router& router);

}  // namespace kestrino::service::web::routes
