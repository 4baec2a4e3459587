#include "service/web/routes/backup_routes.hpp"

#include "service/backup/backup_service.hpp"
#include "service/config/config_service.hpp"
#include "service/tesselo/api/endpoints.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "service/web/decode/request_types.hpp"
#include "service/web/extract.hpp"
#include "core/app_paths.hpp"
#include "platform/fs.hpp"
#include "service/web/multipart/multipart.hpp"
#include "util/blocking.hpp"

#include <boost/uuid/random_generator.hpp>
#include <fcntl.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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

// The largest accepted upload: the whole request body, multipart framing included.
constexpr std::uint64_t kImportBodyLimit = 2'147'483'648;

// Stores the body's first part, which must be named "file", at `target`. The error's message is
// one of "Failed to read multipart field", "No file was provided", "Failed to create file",
// "Failed to save file"; the caller removes what was written.
asio::awaitable<util::Result<void>> stream_field_to_file(Call& call, const std::string& boundary,
                                                       const std::filesystem::path& target) {
    multipart::FirstPartReader reader{boundary};
    std::optional<platform::UniqueFd> file;
    std::string piece;
    std::string held;  // the part's data of one piece, written before the next is read
    bool at_end = false;
    bool write_failed = false;
    const auto sink = [&](std::string_view data) {
        held.append(data);
        return true;
    };
    for (;;) {
        auto step = reader.feed(piece, sink, at_end);
        piece.clear();
        if (step == multipart::FirstPartReader::Step::part_start) {
            if (reader.name() != "file") co_return util::Error{"No file was provided"};
            auto create = [target] { return platform::open_file(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); };
            auto created = co_await util::spawn_blocking(*call.state.blocking, std::move(create), "upload file");
            if (!created) co_return util::Error{"Failed to create file"};
            file.emplace(std::move(*created));
            continue;
        }
        if (!held.empty()) {
            auto write = [fd = file->get(), data = std::move(held)] { return platform::write_all(fd, data); };
            held.clear();
            if (!co_await util::spawn_blocking(*call.state.blocking, std::move(write), "upload write"))
                write_failed = true;
        }
        if (write_failed) co_return util::Error{"Failed to save file"};
        switch (step) {
            case multipart::FirstPartReader::Step::part_end: co_return util::Result<void>{};
            case multipart::FirstPartReader::Step::no_part: co_return util::Error{"No file was provided"};
            case multipart::FirstPartReader::Step::malformed:
                co_return util::Error{file ? "Failed to save file" : "Failed to read multipart field"};
            default: break;
        }
        if (at_end) co_return util::Error{file ? "Failed to save file" : "Failed to read multipart field"};
        if (auto ec = co_await call.body_stream->next(piece); ec)
            co_return util::Error{file ? "Failed to save file" : "Failed to read multipart field"};
        at_end = piece.empty();
    }
}

// Only one upload is received at a time: each may be up to 2 GiB on disk.
struct UploadSlot {
    std::atomic<bool> busy{false};
};

asio::awaitable<Response> backup_import(Call& call, UploadSlot& slot) {
    auto boundary = multipart::form_data_boundary(call.request[http::field::content_type]);
    if (!boundary)
        co_return text_response(http::status::bad_request, "Invalid `boundary` for `multipart/form-data` request");
    if (slot.busy.exchange(true)) {
        call.state.log->error("Failed to start backup import: {}", "A backup operation is already in progress");
        co_return message_response_into_response(
            api_error_from(util::Error{"A backup operation is already in progress"}));
    }
    struct Release {
        UploadSlot& slot;
        ~Release() { slot.busy = false; }
    } release{slot};

    const auto path = app::temp_archive_path(call.state.config->paths, boost::uuids::random_generator{}());
    auto stored = co_await stream_field_to_file(call, *boundary, path);
    if (!stored) {
        // Nothing of a failed upload is kept.
        auto remove = [path] { (void)platform::remove_file(path); };
        co_await util::spawn_blocking(*call.state.blocking, std::move(remove), "upload removal");
        call.state.log->error("Failed to download backup: {}", stored.error().message());
        co_return message_response_into_response(api_error_from(util::Error{"Failed to download the backup archive"}));
    }
    auto started = call.state.backup->import_start(path);
    if (!started) {
        call.state.log->error("Failed to start backup import: {}", started.error().message());
        co_return message_response_into_response(api_error_from(started.error()));
    }
    co_return message_response_into_response(api_message_ok("Success"));
}

}  // namespace

void backup_routes(Router& router) {
    auto slot = std::make_shared<UploadSlot>();
    const RouteOptions json{.body = BodyKind::json};
    router.group("/api/backup")
        .post("/export", backup_export, json)
        .post("/export/open-dir", backup_open_export_dir)
        .put("/import", [slot](Call& call) { return backup_import(call, *slot); },
             RouteOptions{.body = BodyKind::stream, .body_limit = kImportBodyLimit})
        .post("/register-devices", backup_register_devices);
}

}  // namespace kestrino::service::web::routes
