#include "service/web/routes/api_router.hpp"

#include "service/web/routes/app_routes.hpp"
#include "service/web/routes/backup_routes.hpp"
#include "service/web/routes/device_routes.hpp"
#include "service/web/routes/image_routes.hpp"
#include "service/web/routes/model_routes.hpp"
#include "service/web/routes/tesselo_routes.hpp"

namespace kestrino::service::web::routes {

void api_router(Router& router, StatusWsTimings ws_timings, std::shared_ptr<StatusSessions> ws_sessions) {
    app_routes(router, ws_timings, std::move(ws_sessions));
    tesselo_routes(router);
    backup_routes(router);
    device_routes(router);
    image_routes(router);
    model_routes(router);
}

}  // namespace kestrino::service::web::routes
