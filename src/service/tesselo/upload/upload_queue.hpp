#pragma once

#include "service/tesselo/upload/upload_message.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace kestrino::service::config {
class ConfigService;
}
namespace kestrino::service::db {
class Database;
}
namespace kestrino::service::device {
class DeviceRegistry;
}

namespace kestrino::service::tesselo::upload {

// How many images are selected, and in flight towards the broker, at a time.
inline constexpr std::uint64_t upload_window = 8;

// The per-connection queue between the database and the publisher. Blocking: it is driven by the
// publisher's own thread. Each pass selects up to 8 Ready images of the registered devices after
// the last id, in id order; a pass that builds nothing starts the next one again from the lowest
// id, so every image still Ready is found again.
class UploadQueue {
public:
    // `window`: the images per pass; the hub uses `upload_window`, a measurement may widen it.
    UploadQueue(std::shared_ptr<config::ConfigService> config, std::shared_ptr<db::Database> db,
                std::shared_ptr<device::DeviceRegistry> registry, std::uint64_t window = upload_window);

    // The next pass's items. Rows whose file cannot be read are finished at once (marked uploaded
    // or deleted), so they are never selected again. Empty when nothing is waiting. A database
    // failure throws.
    std::vector<UploadItem> next_batch();

    // Marks the acknowledged images uploaded, or deletes their rows and files, as the
    // delete-after-upload setting says now. A database failure is logged; the images stay Ready.
    void finish_batch(const std::vector<UploadAck>& batch);

private:
    std::shared_ptr<config::ConfigService> config_;
    std::shared_ptr<db::Database> db_;
    std::shared_ptr<device::DeviceRegistry> registry_;
    std::uint64_t window_;
    std::int64_t last_id_ = 0;
};

// The blocking part of finishing a batch: one statement for the whole batch, then (when deleting)
// the files in batch order; a file that cannot be removed is logged and the next one tried.
void upload_queue_mark_uploaded(config::ConfigService& config, db::Database& db, const std::vector<UploadAck>& batch,
                                bool delete_after_upload);

}  // namespace kestrino::service::tesselo::upload
