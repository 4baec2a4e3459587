/*
 * Ties the route groups to the router and to the API document through one list. each_group hands
 * its visitor a group's declaration together with a function that picks that group's services out
 * of Given. api_router calls the function and mounts the group with the result, while api_document
 * leaves it uncalled, so the document can be built without any running service. A group added to
 * the list therefore reaches both.
 */
#include "service/web/routes/api_router.hpp"

#include "service/web/routes/app_routes.hpp"
#include "service/web/routes/backup_routes.hpp"
#include "service/web/routes/device_routes.hpp"
#include "service/web/routes/image_routes.hpp"
#include "service/web/routes/model_routes.hpp"
#include "service/web/routes/tesselo_routes.hpp"

#include <utility>
#include <vector>

namespace kestrino::service::web::routes {

namespace {

// What the groups' services are taken from.
struct Given {
    // A reference to the caller's state: mount keeps the services built from it and not the Given,
    // which lives only as long as the api_router call.
    const ApiState& state;
    StatusWsTimings ws_timings;
    std::shared_ptr<StatusSessions> ws_sessions;
};

// The one list of route groups, in mounting order, each beside the services it is given: the
// router and the API document both read it. `visit(group, services_of)` is called once a group.
template <class Visit>
void each_group(Visit&& visit) {
    // The StatusText is made when the services are, once for each api_router call, so the handlers
    // mounted by that call share one.
    visit(app_routes(), [](const Given& g) {
        return AppServices{.config = g.state.config,
                           .status = g.state.status,
                           .status_text = std::make_shared<StatusText>(),
                           .status_ws = {.status = g.state.status,
                                         .blocking = g.state.blocking,
                                         .log = g.state.log,
                                         .timings = g.ws_timings,
                                         .sessions = g.ws_sessions}};
    });
    visit(tesselo_routes(),
          [](const Given& g) { return TesseloServices{.config = g.state.config, .tesselo = g.state.tesselo}; });
    visit(backup_routes(), [](const Given& g) {
        return BackupServices{.config = g.state.config,
                              .backup = g.state.backup,
                              .tesselo = g.state.tesselo,
                              .blocking = g.state.blocking,
                              .log = g.state.log};
    });
    visit(device_routes(), [](const Given& g) {
        return DeviceServices{.device = g.state.device,
                              .discovery = g.state.discovery,
                              .gateway = g.state.gateway,
                              .tesselo = g.state.tesselo,
                              .db = g.state.db,
                              .blocking = g.state.blocking,
                              .log = g.state.log};
    });
    visit(image_routes(), [](const Given& g) {
        return ImageServices{
            .db = g.state.db, .storage = g.state.storage, .blocking = g.state.blocking, .log = g.state.log};
    });
    visit(model_routes(), [](const Given& g) {
        return ModelServices{.config = g.state.config, .tesselo = g.state.tesselo, .blocking = g.state.blocking};
    });
}

}  // namespace

void api_router(Router& router, const ApiState& state, StatusWsTimings ws_timings,
                std::shared_ptr<StatusSessions> ws_sessions) {
    const Given given{.state = state, .ws_timings = ws_timings, .ws_sessions = std::move(ws_sessions)};
    // The services are built while `given` is alive and moved into mount's shared copy, which the
    // handlers then hold.
    each_group([&](const auto& group, const auto& services_of) { mount(router, group, services_of(given)); });
}

nlohmann::ordered_json api_document() {
    std::vector<openapi::PathOperation> operations;
    std::vector<openapi::Tag> tags;
    // Operations and tags are appended in list order; a group without a tag description, such as
    // backup, adds its operations but no entry in the tag list.
    each_group([&](const auto& group, const auto&) { document(group, operations, tags); });
    return openapi::api_document(operations, tags);
}

}  // namespace kestrino::service::web::routes
