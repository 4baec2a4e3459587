#include "service/web/routes/api_router.hpp"

#include "service/web/routes/app_routes.hpp"
#include "service/web/routes/device_routes.hpp"

namespace kestrino::service::web::routes {

void api_router(Router& router, StatusWsTimings ws_timings) {
    app_routes(router, ws_timings);
    device_routes(router);
}

}  // namespace kestrino::service::web::routes
