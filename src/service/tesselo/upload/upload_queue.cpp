/*
 * Moves waiting images from the database to the publisher and records the ones that are done. A
 * pass selects rows of the registered uploaders from the id after the last one, drops those to be
 * skipped and has messages built from the rest. The feed repeats such passes on its own thread and
 * puts the items in a bounded queue for the publisher; an id stays reserved from then until it is
 * finished or released. One mutex guards the ready items, the reservations, the failure and the
 * stop flag.
 */
#include "service/tesselo/upload/upload_queue.hpp"

#include "service/config/config_service.hpp"
#include "service/db/image_queries.hpp"
#include "service/device/device_registry.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

namespace kestrino::service::tesselo::upload {

UploadQueue::UploadQueue(UploadHandles handles, std::uint64_t window) : handles_{std::move(handles)}, window_{window} {}

util::Result<std::vector<UploadItem>> UploadQueue::next_batch(const std::unordered_set<std::int64_t>& skip) {
    std::vector<UploadItem> items;
    auto pass = run_pass(skip, [&](UploadItem&& item) {
        items.push_back(std::move(item));
        return true;
    });
    if (!pass) return pass.error();
    return items;
}

// Passes on one queue must not overlap, since last_id_ and warned_ are changed without a lock.
util::Result<void> UploadQueue::run_pass(const std::unordered_set<std::int64_t>& skip,
                                         const std::function<bool(UploadItem&&)>& take) {
    std::vector<db::UploaderKey> keys;
    for (auto& key : handles_.registry->registered_keys()) {
        keys.push_back(db::UploaderKey{std::move(key.article_number), std::move(key.serial_number)});
    }
    // After id 18 the search starts at 19, and with last_id_ at 0 it starts at 1. A failed
    // selection leaves last_id_ as it was.
    auto found = db::image_data_select_for_upload(*handles_.db, keys, static_cast<std::uint64_t>(last_id_) + 1, window_);
    if (!found) return found.error();
    auto& selected = *found;
    // Passed over like the rows in `skip`; a row stays unreadable, so it is warned about once.
    std::int64_t last_skipped = 0;
    db::UnreadableRows fresh;
    for (auto& row : selected.unreadable) {
        last_skipped = row.id;
        // insert() tells whether the id is new, so a row met again in a later round adds nothing
        // to the warning.
        if (warned_.insert(row.id).second) fresh.add(row.id, std::move(row.error));
    }
    if (fresh.count > 0) handles_.log->warn("{}", db::unreadable_rows_text(fresh));
    auto& rows = selected.rows;
    // Dropped before the building, so the files of images already on their way are not read again.
    std::erase_if(rows, [&](const db::ImageData& row) {
        const auto id = static_cast<std::int64_t>(row.id);
        if (!skip.contains(id)) return false;
        last_skipped = id;
        return true;
    });
    // With rows 11 to 18 selected, 17 and 18 skipped and 16 the last one built, last_id_ becomes
    // 18 and the next pass starts at 19. If nothing is built or skipped, both values stay 0 and
    // the search returns to the lowest id.
    std::int64_t last_built = 0;
    std::vector<UploadAck> unreadable;
    build_upload_messages(
        *handles_.config, *handles_.log, rows,
        [&](UploadItem&& item) {
            last_built = item.image_id;
            return take(std::move(item));
        },
        unreadable);
    // Past the skipped rows as well: they are settled by whoever holds them.
    last_id_ = std::max(last_built, last_skipped);
    if (!unreadable.empty()) finish_batch(unreadable);
    return {};
}

// Runs on the feed's thread for unreadable files and on the caller's thread for
// UploadFeed::finish(), possibly at the same time. It therefore uses only the handles and keeps
// away from last_id_ and warned_, which belong to the pass.
void UploadQueue::finish_batch(const std::vector<UploadAck>& batch) {
    if (batch.empty()) return;
    const bool delete_after_upload = handles_.config->config_delete_data_after_upload();
    if (auto marked = upload_queue_mark_uploaded(*handles_.db, *handles_.log, batch, delete_after_upload); !marked)
        handles_.log->error("Failed to await dequeue task: {}", marked.error().chain());
}

// The window serves twice: as the number of rows a pass selects and as the limit on items lying
// ready.
UploadFeed::UploadFeed(UploadHandles handles, util::TaskGroup& threads, std::uint64_t window)
    : queue_{std::move(handles), window}, window_{window}, thread_{threads.start_thread([this] { fill(); }, "upload feed")} {}

// The flag is set under the mutex so that the feed thread cannot check it and fall asleep just
// before the notification. The join must come before the members go, because fill() uses them.
// Items still in ready_ are dropped without a change to their rows.
UploadFeed::~UploadFeed() {
    {
        std::lock_guard lock{mutex_};
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void UploadFeed::fill() {
    while (true) {
        std::unordered_set<std::int64_t> skip;
        {
            std::lock_guard lock{mutex_};
            if (stop_) return;
            // A copy, so that the database and file work of the pass runs with the mutex free.
            skip = reserved_;
        }
        // Each item is reserved and ready as soon as it is built.
        auto take = [&](UploadItem&& item) {
            std::unique_lock lock{mutex_};
            // With `window_` items lying ready, one more is already built and is held here until
            // try_next() makes room or the feed stops.
            changed_.wait(lock, [&] { return stop_ || ready_.size() < window_; });
            if (stop_) return false;
            // Reserving and queueing share one lock. If the item could be taken first, a quick
            // finish() might come before the reservation, which would then stay for good.
            reserved_.insert(item.image_id);
            ready_.push_back(std::move(item));
            changed_.notify_all();
            return true;
        };
        util::Result<void> pass;
        try {
            pass = queue_.run_pass(skip, take);
        } catch (const std::exception& e) {
            // The thread's boundary: a fault while building ends the passes like a failure.
            pass = util::Error{e.what()};
        }
        // A failed pass is not retried and the thread ends. Items already lying ready can still be
        // taken, and failure() hands the error on.
        if (!pass) {
            std::lock_guard lock{mutex_};
            passes_ = std::move(pass);
            changed_.notify_all();
            return;
        }
        std::unique_lock lock{mutex_};
        if (stop_) return;
        // A pass that got somewhere is followed by the next at once. After an empty one the thread
        // rests for a second, so that an idle database is not queried in a tight loop; only stop_
        // cuts the rest short, as other notifications fail the condition.
        if (queue_.found_nothing() && changed_.wait_for(lock, std::chrono::seconds{1}, [&] { return stop_; })) return;
    }
}

std::optional<UploadItem> UploadFeed::try_next() {
    std::lock_guard lock{mutex_};
    if (ready_.empty()) return std::nullopt;
    auto item = std::move(ready_.front());
    ready_.pop_front();
    // Wakes fill() if it waits for room. The reservation stays, since the image is only now on its
    // way.
    changed_.notify_all();
    return item;
}

// Does not say why it returned: the caller finds out through try_next() and failure().
void UploadFeed::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock{mutex_};
    changed_.wait_for(lock, limit, [&] { return stop_ || !ready_.empty() || !passes_; });
}

util::Result<void> UploadFeed::failure() {
    std::lock_guard lock{mutex_};
    // Copied under the lock, because the feed's thread may still write it.
    return passes_;
}

void UploadFeed::finish(const std::vector<UploadAck>& done) {
    for (std::size_t first = 0; first < done.size(); first += upload_window) {
        // Cut to the end of the list for the last batch: 20 images go as 0 to 8, 8 to 16 and 16 to
        // 20.
        const auto last = std::min(done.size(), first + static_cast<std::size_t>(upload_window));
        std::vector<UploadAck> batch{done.begin() + static_cast<std::ptrdiff_t>(first),
                                     done.begin() + static_cast<std::ptrdiff_t>(last)};
        // The rows change before the reservation ends, so a pass never takes a finished image
        // for a waiting one.
        queue_.finish_batch(batch);
        // Locked only after the database and file work of this batch, so the feed can go on
        // queueing items meanwhile.
        std::lock_guard lock{mutex_};
        for (const auto& ack : batch) reserved_.erase(ack.image_id);
    }
}

// The rows are not touched. Passes move forward until one finds nothing, so these images come up
// again once the search has returned to the lowest id.
void UploadFeed::release(const std::vector<std::int64_t>& ids) {
    std::lock_guard lock{mutex_};
    for (auto id : ids) reserved_.erase(id);
}

util::Result<void> upload_queue_mark_uploaded(db::Database& db, spdlog::logger& log,
                                              const std::vector<UploadAck>& batch, bool delete_after_upload) {
    std::vector<std::uint64_t> ids;
    ids.reserve(batch.size());
    for (const auto& ack : batch) ids.push_back(static_cast<std::uint64_t>(ack.image_id));
    if (!delete_after_upload) return db::image_data_update_status(db, ids, db::ImageDataStatus::Uploaded);
    if (auto deleted = db::image_data_update_status(db, ids, db::ImageDataStatus::Ready); !deleted) return deleted;
    for (const auto& ack : batch) {
        std::error_code ec;
        // remove() returns false without an error code when the file is not there, so that case
        // gets its own text.
        if (!std::filesystem::remove(ack.image_file_path, ec) || ec) {
            auto reason = ec ? ec.message() : std::string{"No such file or directory"};
            log.error("Failed to delete file '{}': {}", ack.image_file_path.string(), reason);
        }
    }
    return {};
}

}  // namespace kestrino::service::tesselo::upload
