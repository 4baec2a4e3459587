#include "service/tesselo/upload/upload_queue.hpp"

#include "service/config/config_service.hpp"
#include "service/db/image_queries.hpp"
#include "service/device/device_registry.hpp"

#include <exception>
#include <system_error>

namespace kestrino::service::tesselo::upload {

UploadQueue::UploadQueue(std::shared_ptr<config::ConfigService> config, std::shared_ptr<db::Database> db,
                         std::shared_ptr<device::DeviceRegistry> registry, std::uint64_t window)
    : config_{std::move(config)}, db_{std::move(db)}, registry_{std::move(registry)}, window_{window} {}

std::vector<UploadItem> UploadQueue::next_batch() {
    std::vector<db::UploaderKey> keys;
    for (auto& key : registry_->registered_keys()) {
        keys.push_back(db::UploaderKey{std::move(key.article_number), std::move(key.serial_number)});
    }
    auto rows = db::image_data_select_for_upload(*db_, keys, static_cast<std::uint64_t>(last_id_) + 1, window_);
    auto built = build_upload_message(*config_, rows);
    last_id_ = built.items.empty() ? 0 : built.items.back().image_id;
    if (!built.unreadable.empty()) finish_batch(built.unreadable);
    return std::move(built.items);
}

void UploadQueue::finish_batch(const std::vector<UploadAck>& batch) {
    if (batch.empty()) return;
    try {
        upload_queue_mark_uploaded(*config_, *db_, batch, config_->config_delete_data_after_upload());
    } catch (const std::exception& e) {
        config_->log().error("Failed to await dequeue task: {}", e.what());
    }
}

void upload_queue_mark_uploaded(config::ConfigService& config, db::Database& db, const std::vector<UploadAck>& batch,
                                bool delete_after_upload) {
    std::vector<std::uint64_t> ids;
    ids.reserve(batch.size());
    for (const auto& ack : batch) ids.push_back(static_cast<std::uint64_t>(ack.image_id));
    if (!delete_after_upload) {
        db::image_data_update_status(db, ids, db::ImageDataStatus::Uploaded);
        return;
    }
    db::image_data_update_status(db, ids, db::ImageDataStatus::Ready);
    for (const auto& ack : batch) {
        std::error_code ec;
        if (!std::filesystem::remove(ack.image_file_path, ec) || ec) {
            auto reason = ec ? ec.message() : std::string{"No such file or directory"};
            config.log().error("Failed to delete file '{}': {}", ack.image_file_path.string(), reason);
        }
    }
}

}  // namespace kestrino::service::tesselo::upload
