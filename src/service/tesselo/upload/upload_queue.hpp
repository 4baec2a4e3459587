#pragma once

#include "service/service_fwd.hpp"
#include "service/tesselo/upload/upload_message.hpp"
#include "util/error.hpp"
#include "util/task_group.hpp"

#include <spdlog/logger.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace kestrino::service::tesselo::upload {

// How many images are selected, and in flight towards the broker, at a time.
inline constexpr std::uint64_t upload_window = 8;

// What every part of the upload works with: the handles the upload service was given, and the
// log it writes to (the cloud service's).
struct UploadHandles {
    std::shared_ptr<config::ConfigService> config;
    std::shared_ptr<db::Database> db;
    std::shared_ptr<device::DeviceRegistry> registry;
    std::shared_ptr<spdlog::logger> log;
};

// The passes between the database and the publisher. Blocking: `UploadFeed` runs them on a thread
// of its own, one feed per connection. Each pass selects up to 8 Ready images of the registered devices after
// the last id, in id order; a pass that builds nothing starts the next one again from the lowest
// id, so every image still Ready is found again.
class UploadQueue {
public:
    // `window`: the images per pass; the hub uses `upload_window`, a measurement may widen it.
    explicit UploadQueue(UploadHandles handles, std::uint64_t window = upload_window);

    // The next pass's items. Rows whose file cannot be read are finished at once (marked uploaded
    // or deleted), so they are never selected again. Rows in `skip` (images already on their way)
    // and rows that do not read (one WARN each for the queue's life) are passed over. Empty when
    // nothing is waiting. Error: the selection's ("Failed to query image data" over the cause).
    util::Result<std::vector<UploadItem>> next_batch(const std::unordered_set<std::int64_t>& skip = {});
    // The same pass, handing each item to `take` as soon as it is built; stops early when `take`
    // returns false.
    util::Result<void> run_pass(const std::unordered_set<std::int64_t>& skip,
                                const std::function<bool(UploadItem&&)>& take);
    // The last pass found nothing: the next one starts again from the lowest id.
    bool found_nothing() const noexcept { return last_id_ == 0; }

    // Marks the acknowledged images uploaded, or deletes their rows and files, as the
    // delete-after-upload setting says now. A database failure is logged; the images stay Ready.
    void finish_batch(const std::vector<UploadAck>& batch);

private:
    UploadHandles handles_;
    std::uint64_t window_;
    std::int64_t last_id_ = 0;
    std::unordered_set<std::int64_t> warned_;  // unreadable rows already logged
};

// The publisher's side of a queue: a thread of its own ("upload feed", started in the publisher's
// group of threads) runs the passes and keeps up to `window` built items ready, so that reading and building the next images overlaps the publishing of the
// previous ones. An image handed out stays reserved until it is finished or released, and no pass
// selects it meanwhile: one connection never publishes an image twice.
class UploadFeed {
public:
    UploadFeed(UploadHandles handles, util::TaskGroup& threads, std::uint64_t window = upload_window);
    UploadFeed(const UploadFeed&) = delete;
    UploadFeed& operator=(const UploadFeed&) = delete;
    ~UploadFeed();  // stops the passes and waits for the one under way

    // The next built item, if one is ready.
    std::optional<UploadItem> try_next();
    // Waits until an item is ready or the passes have failed, at most `limit`.
    void wait(std::chrono::milliseconds limit);
    // The failure that ended the passes (the database's), if any.
    util::Result<void> failure();
    // Finishes confirmed images, up to 8 in a statement, and then lets them go.
    void finish(const std::vector<UploadAck>& done);
    // Lets unconfirmed images go: a later pass offers them again.
    void release(const std::vector<std::int64_t>& ids);

private:
    void fill();

    UploadQueue queue_;
    std::uint64_t window_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<UploadItem> ready_;
    std::unordered_set<std::int64_t> reserved_;
    util::Result<void> passes_;  // an error once the passes have ended on one
    bool stop_ = false;
    std::thread thread_;  // last: starts once the rest is ready
};

// The blocking part of finishing a batch: one statement for the whole batch, then (when deleting)
// the files in batch order; a file that cannot be removed is logged on `log` and the next one
// tried. Error: the statement's; no file is removed then.
util::Result<void> upload_queue_mark_uploaded(db::Database& db, spdlog::logger& log,
                                              const std::vector<UploadAck>& batch, bool delete_after_upload);

}  // namespace kestrino::service::tesselo::upload
