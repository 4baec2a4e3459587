#pragma once

#include "service/web/router.hpp"

namespace kestrino::service::web::routes {

// GET /api/images (one page of the stored records and their count), DELETE /api/images (every
// record and file).
void image_routes(Router& router);

}  // namespace kestrino::service::web::routes
