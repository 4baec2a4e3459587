#pragma once

#include "service/web/router.hpp"

namespace kestrino::service::web::routes {

// /api/models: fetching a dataset's model file from the cloud into the models folder, and
// opening that folder.
void model_routes(Router& router);

}  // namespace kestrino::service::web::routes
