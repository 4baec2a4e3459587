#include "service/web/routes/backup_routes.hpp"

#include "service/backup/backup_service.hpp"
#include "service/config/config_service.hpp"
#include "service/tesselo/api/endpoints.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "service/web/decode/request_types.hpp"
#include "service/web/extract.hpp"
#include "util/blocking.hpp"

namespace kestrino::service::web::routes {

namespace {

asio::awaitable<Response> backup_export(Call& call) {
    auto body = json_body(call, parse_backup_export_options);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    auto started = call.state.backup->export_start(std::get<BackupExportOptions>(body).delete_data);
    if (!started) co_return message_response_into_response(api_error_from(started.error()));
    co_return message_response_into_response(api_message_ok("Success"));
}

asio::awaitable<Response> backup_open_export_dir(Call& call) {
    // Starting the opener forks a process: kept off the io threads.
    auto open = [config = call.state.config] { config->open_backups_dir(); };
    co_await util::spawn_blocking(*call.state.blocking, std::move(open), "open backups folder");
    co_return status_response(http::status::ok);
}

asio::awaitable<Response> backup_register_devices(Call& call) {
    // The list is copied under the status lock, which is not held across the cloud request.
    auto info = call.state.backup->status().info;
    if (!info) co_return status_response(http::status::ok);
    auto done = co_await tesselo::api::tesselo_service_register_devices(*call.state.tesselo,
                                                                       std::move(info->unregistered_devices));
    co_return status_response(done ? http::status::ok : http::status::internal_server_error);
}

}  // namespace

void backup_routes(Router& router) {
    const RouteOptions json{.body = BodyKind::json};
    router.group("/api/backup")
        .post("/export", backup_export, json)
        .post("/export/open-dir", backup_open_export_dir)
        .post("/register-devices", backup_register_devices);
}

}  // namespace kestrino::service::web::routes
