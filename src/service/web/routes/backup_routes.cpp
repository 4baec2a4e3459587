/*
 * Starts backup exports and imports, opens the backups folder and registers devices left over from
 * an import in the cloud. For export and import a success answer means that the backup service
 * accepted the job, not that the job has finished. An import first receives its archive into a
 * temporary file, holding a slot that admits one upload at a time, and only then gives the path to
 * the service. Opening the folder and removing a failed upload run on the blocking pool while the
 * handler waits.
 */
#include "service/web/routes/backup_routes.hpp"

#include "service/backup/backup_schema.hpp"
#include "service/backup/backup_service.hpp"
#include "service/config/config_service.hpp"
#include "service/tesselo/api/endpoints.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "service/web/decode/request_types.hpp"
#include "service/web/extract.hpp"
#include "core/app_paths.hpp"
#include "platform/fs.hpp"
#include "service/web/multipart/multipart.hpp"
#include "service/web/openapi/record_schemas.hpp"
#include "service/web/openapi/small_schemas.hpp"
#include "service/web/routes/upload_file.hpp"
#include "util/blocking.hpp"

#include <boost/uuid/random_generator.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace kestrino::service::web::routes {

namespace {

using openapi::NamedSchemas;
using openapi::Schema;

asio::awaitable<Response> backup_export(const BackupServices& services, Call&, BackupExportOptions body) {
    // Not awaited: the call itself tells whether the export was accepted, and a refusal is
    // answered with the service's own error.
    auto started = services.backup->export_start(body.delete_data);
    if (!started) co_return message_response_into_response(api_error_from(started.error()));
    co_return message_response_into_response(api_message_ok("Success"));
}

asio::awaitable<Response> backup_open_export_dir(const BackupServices& services, Call&) {
    // Starting the opener forks a process: kept off the io threads.
    auto open = [config = services.config] { config->open_backups_dir(); };
    // The job holds its own reference to the config service, so on the pool thread it uses nothing
    // from this coroutine's frame.
    co_await util::spawn_blocking(*services.blocking, std::move(open), "open backups folder");
    co_return status_response(http::status::ok);
}

asio::awaitable<Response> backup_register_devices(const BackupServices& services, Call&) {
    // The list is copied under the status lock, which is not held across the cloud request.
    auto info = services.backup->status().info;
    // Without info from an import there is nothing to register, which counts as success: 200 and
    // no cloud request.
    if (!info) co_return status_response(http::status::ok);
    // `info` is a local copy, so its device list can be moved out without changing the status that
    // the backup service holds.
    auto done = co_await tesselo::api::tesselo_service_register_devices(*services.tesselo,
                                                                       std::move(info->unregistered_devices));
    // The caller learns only whether the registration worked, 200 or 500; no error text goes with
    // it.
    co_return status_response(done ? http::status::ok : http::status::internal_server_error);
}

// The largest accepted upload: the whole request body, multipart framing included.
constexpr std::uint64_t kImportBodyLimit = 2'147'483'648;

// Only one upload is received at a time: each may be up to 2 GiB on disk.
struct UploadSlot {
    // Set by the request that takes the slot and cleared by its Release; atomic because handlers
    // run on the io threads and two uploads may arrive at the same moment.
    std::atomic<bool> busy{false};
};

// The order of the steps matters: boundary, slot, file, import. A request without a usable
// boundary gets its 400 even while another upload runs, and it neither takes the slot nor creates
// a file. `slot` refers to the object that the route's handler lambda keeps alive.
asio::awaitable<Response> backup_import(const BackupServices& services, Call& call, UploadSlot& slot) {
    auto boundary = multipart::form_data_boundary(call.request[http::field::content_type]);
    if (!boundary)
        co_return text_response(http::status::bad_request, "Invalid `boundary` for `multipart/form-data` request");
    // Not a backup operation yet: the backup service is asked once the upload is stored.
    if (slot.busy.exchange(true))
        co_return message_response_into_response(api_error_from(util::Error{"Another backup upload is in progress"}));
    // From here on each way out frees the slot, be it a return, an exception or the destruction of
    // a suspended coroutine. The guard has to come after the exchange: placed before it, a request
    // that was turned away would free the slot of the upload still running.
    struct Release {
        UploadSlot& slot;
        ~Release() { slot.busy = false; }
    } release{slot};

    // A random UUID for each upload keeps its file apart from that of an earlier one, which an
    // import may still be reading although the slot is free again.
    const auto path = core::temp_archive_path(services.config->paths, boost::uuids::random_generator{}());
    // body_stream is set only for routes of BodyKind::stream, so this handler depends on the
    // options in its declaration. The archive is taken off the connection as it arrives and never
    // held in memory as a request body, which is what makes a limit of 2 GiB workable.
    auto stored = co_await stream_field_to_file(*services.blocking, *call.body_stream, *boundary, path);
    if (!stored) {
        // Nothing of a failed upload is kept.
        auto remove = [path] { (void)platform::remove_file(path); };
        // Awaited before the answer, so the slot stays taken until the removal has run; whether
        // the removal worked makes no difference to the answer.
        co_await util::spawn_blocking(*services.blocking, std::move(remove), "upload removal");
        // The cause goes to the log, while the caller gets one general text for all download
        // failures.
        services.log->error("Failed to download backup: {}", stored.error().message());
        co_return message_response_into_response(api_error_from(util::Error{"Failed to download the backup archive"}));
    }
    auto started = services.backup->import_start(path);
    if (!started) {
        // Unlike a failed download, a refused import tells the caller the service's own reason as
        // well as the log.
        services.log->error("Failed to start backup import: {}", started.error().message());
        co_return message_response_into_response(api_error_from(started.error()));
    }
    co_return message_response_into_response(api_message_ok("Success"));
}

}  // namespace

ApiGroup<BackupServices> backup_routes() {
    // One upload at a time among the routes mounted from this declaration.
    auto slot = std::make_shared<UploadSlot>();
    const RouteOptions json{.body = BodyKind::json};
    return {
        .prefix = "/backup",
        .tag = "backup",
        .routes = {
            {.method = http::verb::post,
             .path = "/export",
             .handler = with_json_body(parse_backup_export_options, backup_export),
             .options = json,
             .operation = {.summary = "Start backup export.",
                           .operation_id = "backup_export",
                           .request_body = openapi::json_body(Schema::ref("BackupExportOptions")),
                           .responses = {{"200", openapi::message_response()}}},
             .components =
                 [](NamedSchemas& schemas) {
                     // Defines the schema that the request body refers to; the name has to be the
                     // same in both places.
                     schemas.push_back({"BackupExportOptions", backup::backup_export_options_schema()});
                     openapi::message_response_component(schemas);
                 }},
            {.method = http::verb::post,
             .path = "/export/open-dir",
             .handler = backup_open_export_dir,
             .operation = {.summary = "Open backup export directory.", .operation_id = "backup_open_export_dir"}},
            {.method = http::verb::put,
             .path = "/import",
             .handler = [slot](const BackupServices& services, Call& call) {
                 // The lambda owns a share of the slot, so the reference it passes on stays valid
                 // while the mounted handler exists. No JSON wrapper is put around it, because the
                 // body has to reach backup_import unread.
                 return backup_import(services, call, *slot);
             },
             .options = {.body = BodyKind::stream, .body_limit = kImportBodyLimit},
             .operation = {.summary = "Start backup import.",
                           .operation_id = "backup_import",
                           .request_body =
                               openapi::RequestBody{.content = {{"multipart/form-data", Schema::ref("MultipartFile")}}},
                           .responses = {{"200", openapi::message_response()}}},
             .components =
                 [](NamedSchemas& schemas) {
                     // Defines the form that the request body names under "multipart/form-data";
                     // the answer is still an ordinary message.
                     schemas.push_back({"MultipartFile", openapi::records::multipart_file_schema()});
                     openapi::message_response_component(schemas);
                 }},
            {.method = http::verb::post,
             .path = "/register-devices",
             .handler = backup_register_devices,
             .operation = {.summary = "Register devices from the import archive.",
                           .operation_id = "backup_register_devices",
                           .responses = {{"200", openapi::empty_response("All devices were registered successfully.")},
                                         {"500", openapi::empty_response("An unknown error occurred.")}}}},
        },
    };
}

}  // namespace kestrino::service::web::routes
