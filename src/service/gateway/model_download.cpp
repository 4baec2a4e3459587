#include "service/gateway/model_download.hpp"

#include "service/db/upload_device.hpp"
#include "service/tesselo/api/endpoints.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "util/blocking.hpp"

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kestrino::service::gateway {

namespace {

namespace api = tesselo::api;
using tesselo::TesseloApiError;

api::ModelVariant cloud_variant(fbs::ModelVariant variant) {
    return variant == fbs::ModelVariant::PRIMARY ? api::ModelVariant::PRIMARY : api::ModelVariant::LATEST;
}

// The download's replies to the peer that asked, each built in the download's one builder and
// queued as a copy.
class Replies {
public:
    Replies(const ModelDownloadStart& start, spdlog::logger& log) : start_{start}, log_{log} {}

    void status(DownloadStatus status) {
        queue(device_message::build_model_download_status(builder_, start_.request.node_uuid,
                                                          static_cast<std::uint8_t>(status)));
    }
    // False when the message cannot be built (it would not fit in one buffer).
    bool data(std::string_view name, std::span<const std::uint8_t> blob) {
        return queue(device_message::build_model_download_data(builder_, start_.request.node_uuid, name, blob));
    }

private:
    bool queue(const util::Result<std::span<const std::uint8_t>>& built) {
        if (!built) {
            log_.error("{}", built.error().chain());
            return false;
        }
        start_.outbox->push(OutgoingMessage{start_.routing_id, std::vector<std::uint8_t>(built->begin(), built->end())});
        return true;
    }

    const ModelDownloadStart& start_;
    spdlog::logger& log_;
    flatbuffers::FlatBufferBuilder builder_;
};

// The download's entry in ModelDownloads, from the start of the file request to the end of the
// download, however it ends. Only its own entry is removed: a newer download for the same node
// keeps the one it registered.
class Registration {
public:
    Registration(ModelDownloads& downloads, std::string node_uuid, util::CancellationToken token)
        : downloads_{downloads}, node_uuid_{std::move(node_uuid)}, token_{std::move(token)} {
        downloads_.insert(node_uuid_, token_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { downloads_.remove_own(node_uuid_, token_); }

private:
    ModelDownloads& downloads_;
    std::string node_uuid_;
    util::CancellationToken token_;
};

// The status that tells the device why the model's record could not be had.
asio::awaitable<DownloadStatus> metadata_failure_status(tesselo::TesseloService& cloud, TesseloApiError kind,
                                                        boost::uuids::uuid dataset_id) {
    if (tesselo::tesselo_service_is_disabled(cloud)) co_return DownloadStatus::CloudUnavailable;
    if (kind == TesseloApiError::Unreachable || kind == TesseloApiError::Unauthorized)
        co_return DownloadStatus::CloudUnavailable;
    if (kind != TesseloApiError::NotFound) co_return DownloadStatus::Failed;
    // Tells a dataset without such a model from a dataset that does not exist.
    const auto dataset = co_await api::tesselo_api_get_dataset(cloud, dataset_id);
    if (dataset) co_return DownloadStatus::ModelNotFound;
    co_return api::tesselo_api_error_of(dataset.error()) == TesseloApiError::NotFound ? DownloadStatus::DatasetNotFound
                                                                                      : DownloadStatus::Failed;
}

DownloadStatus file_failure_status(TesseloApiError kind) {
    switch (kind) {
        case TesseloApiError::Unreachable: return DownloadStatus::CloudUnavailable;
        case TesseloApiError::Cancelled: return DownloadStatus::Cancelled;
        default: return DownloadStatus::Failed;
    }
}

// Stamps the device's last exchange with the cloud; a failure is logged and the download goes on.
asio::awaitable<void> record_exchange(std::shared_ptr<db::Database> db, const ModelDownloadStart& start,
                                      asio::thread_pool& blocking, std::shared_ptr<spdlog::logger> log) {
    auto touch = [db = std::move(db), article = start.article_number, serial = start.serial_number,
                  log = std::move(log)] {
        if (auto touched = db::upload_device_touch_exchange(*db, article, serial); !touched)
            log->error("{}", touched.error().chain());
    };
    co_await util::spawn_blocking(blocking, std::move(touch), "model download exchange time");
}

asio::awaitable<void> download(GatewayService& service, const ModelDownloadStart& start, asio::thread_pool& blocking,
                               const std::shared_ptr<spdlog::logger>& log, Replies& replies) {
    auto& cloud = *service.tesselo();
    const auto& request = start.request;

    auto model = co_await api::tesselo_api_get_model(cloud, request.dataset_id, cloud_variant(request.variant));
    if (!model) {
        log->error("Failed to get model metadata: {}", model.error().message());
        const auto status =
            co_await metadata_failure_status(cloud, api::tesselo_api_error_of(model.error()), request.dataset_id);
        replies.status(status);
        co_return;
    }
    const auto model_id = api::uuid_text(model->id);
    log->info("Model '{}' metadata was downloaded successfully", model_id);
    replies.status(DownloadStatus::Started);

    util::CancellationToken cancel;
    const Registration registered{service.model_downloads(), request.node_uuid, cancel};
    std::optional<util::CancellationToken> file_cancel{cancel};
    auto file = co_await api::tesselo_model_data_request(cloud, model->id, std::move(file_cancel), kMaxModelFileBytes);
    if (!file) {
        log->error("Failed to download model: {}", file.error().message());
        replies.status(file_failure_status(api::tesselo_api_error_of(file.error())));
        co_return;
    }
    log->info("Model '{}' was downloaded successfully", model_id);
    auto db = service.db();
    co_await record_exchange(std::move(db), start, blocking, log);

    auto bytes = std::move(*file);
    const std::span<const std::uint8_t> blob{reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()};
    if (!replies.data(model->name, blob)) replies.status(DownloadStatus::Failed);
}

}  // namespace

asio::awaitable<void> model_download_task(std::shared_ptr<GatewayService> service, ModelDownloadStart start,
                                          asio::thread_pool& blocking, std::shared_ptr<spdlog::logger> log) {
    Replies replies{start, *log};
    bool failed = false;
    try {
        co_await download(*service, start, blocking, log, replies);
    } catch (const std::exception& e) {
        // Nobody sees the task's outcome: whatever ends it is told here, and the device gets an answer.
        log->error("Failed to download model: {}", e.what());
        failed = true;
    }
    if (failed) replies.status(DownloadStatus::Failed);
}

}  // namespace kestrino::service::gateway
