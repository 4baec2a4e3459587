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
#include "util/blocking.hpp"
#include "util/notify.hpp"

#include <boost/uuid/random_generator.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrino::service::web::routes {

namespace {

using openapi::NamedSchemas;
using openapi::Schema;

asio::awaitable<Response> backup_export(const BackupServices& services, Call&, BackupExportOptions body) {
    auto started = services.backup->export_start(body.delete_data);
    if (!started) co_return message_response_into_response(api_error_from(started.error()));
    co_return message_response_into_response(api_message_ok("Success"));
}

asio::awaitable<Response> backup_open_export_dir(const BackupServices& services, Call&) {
    // Starting the opener forks a process: kept off the io threads.
    auto open = [config = services.config] { config->open_backups_dir(); };
    co_await util::spawn_blocking(*services.blocking, std::move(open), "open backups folder");
    co_return status_response(http::status::ok);
}

asio::awaitable<Response> backup_register_devices(const BackupServices& services, Call&) {
    // The list is copied under the status lock, which is not held across the cloud request.
    auto info = services.backup->status().info;
    if (!info) co_return status_response(http::status::ok);
    auto done = co_await tesselo::api::tesselo_service_register_devices(*services.tesselo,
                                                                       std::move(info->unregistered_devices));
    co_return status_response(done ? http::status::ok : http::status::internal_server_error);
}

// The largest accepted upload: the whole request body, multipart framing included.
constexpr std::uint64_t kImportBodyLimit = 2'147'483'648;

// The part's data reaches the file in writes of this size (the last one smaller); up to
// kQueuedWrites of them wait while one is written, so that the body is read on while the disk is
// slow for a moment. A buffer holds a write and the piece that passes its size (the body arrives
// in pieces far smaller than that).
constexpr std::size_t kWriteSize = 1u << 20;
constexpr std::size_t kQueuedWrites = 3;
constexpr std::size_t kBufferCapacity = kWriteSize + (256u << 10);

// Writes the part's data into the upload file on one blocking job that lives as long as the
// upload: the handler queues full buffers, the job writes them in order and hands each emptied
// buffer back for reuse. The job shares the state and the file, so a handler that gives up leaves
// it nothing to outlive: it stops after the write it is at.
class UploadWriter {
public:
    UploadWriter(asio::thread_pool& blocking, platform::UniqueFd file) : state_{std::make_shared<State>()} {
        auto job = [state = state_, file = std::move(file)] { run(*state, file.get()); };
        util::post_blocking(blocking, std::move(job), "upload write");
    }
    UploadWriter(const UploadWriter&) = delete;
    UploadWriter& operator=(const UploadWriter&) = delete;
    ~UploadWriter() {
        {
            std::lock_guard lock{state_->mutex};
            state_->closed = true;
            state_->queue.clear();
        }
        state_->queued.notify_one();
    }

    // Queues `data`, waiting while the queue is full, and gives it an emptied buffer in exchange;
    // false once a write failed.
    asio::awaitable<bool> write(std::string& data) {
        for (;;) {
            bool failed = false;
            bool taken = false;
            {
                std::lock_guard lock{state_->mutex};
                failed = state_->failed;
                if (!failed && state_->queue.size() < kQueuedWrites) {
                    state_->queue.push_back(std::move(data));
                    data.clear();
                    if (!state_->emptied.empty()) {
                        data = std::move(state_->emptied.back());
                        state_->emptied.pop_back();
                    }
                    taken = true;
                }
            }
            if (failed) co_return false;
            if (taken) {
                state_->queued.notify_one();
                co_return true;
            }
            co_await state_->progress.notified();
        }
    }

    // Waits until everything queued is written; false when a write failed.
    asio::awaitable<bool> finish() {
        {
            std::lock_guard lock{state_->mutex};
            state_->closed = true;
        }
        state_->queued.notify_one();
        for (;;) {
            {
                std::lock_guard lock{state_->mutex};
                if (state_->ended) co_return !state_->failed;
            }
            co_await state_->progress.notified();
        }
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable queued;  // a buffer queued, or closed
        std::deque<std::string> queue;
        std::vector<std::string> emptied;
        bool closed = false;  // no more buffers come
        bool failed = false;
        bool ended = false;
        util::Notify progress;  // a buffer written, or the job ended
    };

    static void run(State& state, int fd) {
        for (;;) {
            std::string data;
            {
                std::unique_lock lock{state.mutex};
                state.queued.wait(lock, [&] { return !state.queue.empty() || state.closed; });
                if (state.failed || state.queue.empty()) break;
                data = std::move(state.queue.front());
                state.queue.pop_front();
            }
            const bool written = platform::write_all(fd, data).has_value();
            data.clear();
            {
                std::lock_guard lock{state.mutex};
                state.failed = state.failed || !written;
                state.emptied.push_back(std::move(data));
            }
            state.progress.notify_one();
        }
        {
            std::lock_guard lock{state.mutex};
            state.ended = true;
        }
        state.progress.notify_one();
    }

    std::shared_ptr<State> state_;
};

// Stores the body's first part, which must be named "file", at `target`. The error's message is
// one of "Failed to read multipart field", "No file was provided", "Failed to create file",
// "Failed to save file"; the caller removes what was written.
asio::awaitable<util::Result<void>> stream_field_to_file(asio::thread_pool& blocking, BodyStream& body,
                                                       const std::string& boundary,
                                                       const std::filesystem::path& target) {
    multipart::FirstPartReader reader{boundary};
    std::optional<UploadWriter> writer;
    std::string piece;
    std::string held;  // the part's data not yet handed to the writer
    bool at_end = false;
    const auto sink = [&](std::string_view data) {
        held.append(data);
        return true;
    };
    const auto failed = [&] { return util::Error{writer ? "Failed to save file" : "Failed to read multipart field"}; };
    for (;;) {
        // The piece is left as it is after feeding: the next one is read over it.
        auto step = reader.feed(piece, sink, at_end);
        if (step == multipart::FirstPartReader::Step::part_start) {
            piece.clear();  // fed already: the reader goes on with what it holds
            if (reader.name() != "file") co_return util::Error{"No file was provided"};
            auto create = [target] { return platform::open_file(target, platform::OpenFor::write_truncate, 0600); };
            auto created = co_await util::spawn_blocking(blocking, std::move(create), "upload file");
            if (!created) co_return util::Error{"Failed to create file"};
            writer.emplace(blocking, std::move(*created));
            held.reserve(kBufferCapacity);
            continue;
        }
        if (step == multipart::FirstPartReader::Step::part_end) {
            const bool saved = (held.empty() || co_await writer->write(held)) && co_await writer->finish();
            if (!saved) co_return util::Error{"Failed to save file"};
            co_return util::Result<void>{};
        }
        if (held.size() >= kWriteSize) {
            if (!co_await writer->write(held)) co_return util::Error{"Failed to save file"};
            held.reserve(kBufferCapacity);
        }
        switch (step) {
            case multipart::FirstPartReader::Step::no_part: co_return util::Error{"No file was provided"};
            case multipart::FirstPartReader::Step::malformed: co_return failed();
            default: break;
        }
        if (at_end) co_return failed();
        if (auto ec = co_await body.next(piece); ec) co_return failed();
        at_end = piece.empty();
    }
}

// Only one upload is received at a time: each may be up to 2 GiB on disk.
struct UploadSlot {
    std::atomic<bool> busy{false};
};

asio::awaitable<Response> backup_import(const BackupServices& services, Call& call, UploadSlot& slot) {
    auto boundary = multipart::form_data_boundary(call.request[http::field::content_type]);
    if (!boundary)
        co_return text_response(http::status::bad_request, "Invalid `boundary` for `multipart/form-data` request");
    // Not a backup operation yet: the backup service is asked once the upload is stored.
    if (slot.busy.exchange(true))
        co_return message_response_into_response(api_error_from(util::Error{"Another backup upload is in progress"}));
    struct Release {
        UploadSlot& slot;
        ~Release() { slot.busy = false; }
    } release{slot};

    const auto path = core::temp_archive_path(services.config->paths, boost::uuids::random_generator{}());
    auto stored = co_await stream_field_to_file(*services.blocking, *call.body_stream, *boundary, path);
    if (!stored) {
        // Nothing of a failed upload is kept.
        auto remove = [path] { (void)platform::remove_file(path); };
        co_await util::spawn_blocking(*services.blocking, std::move(remove), "upload removal");
        services.log->error("Failed to download backup: {}", stored.error().message());
        co_return message_response_into_response(api_error_from(util::Error{"Failed to download the backup archive"}));
    }
    auto started = services.backup->import_start(path);
    if (!started) {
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
