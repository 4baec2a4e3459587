/*
 * Compares a status with the last one kept and returns the kept text, or writes a new text and
 * keeps it with its status.
 */
#include "service/web/routes/status_text.hpp"

#include <utility>

namespace kestrino::service::web::routes {

std::string StatusText::text_of(status::StatusSnapshot snapshot) {
    std::shared_ptr<const Entry> last;
    {
        std::lock_guard lock{mutex_};
        last = last_;
    }
    if (last && last->snapshot == snapshot) return last->text;
    // Built outside the lock: two callers with new statuses may both write a text, and the entry
    // stored last stays.
    auto entry = std::make_shared<Entry>();
    entry->text.reserve(1024);
    status::full_status_to_json(snapshot, entry->text);
    entry->snapshot = std::move(snapshot);
    // Copied before `entry` is moved into `last_`, where another caller may replace it.
    std::string text = entry->text;
    std::lock_guard lock{mutex_};
    last_ = std::move(entry);
    return text;
}

}  // namespace kestrino::service::web::routes
