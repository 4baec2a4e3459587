#pragma once

#include "service/status/app_status.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace kestrino::service::web::routes {

// The text of the last status a GET gathered, kept with that status: a request that comes while
// nothing has changed (a page polling, several tabs) gets the text without writing it anew, which
// was most of a request's work. The text is a function of the status alone, so an equal status has
// an equal text. Thread-safe.
class StatusText {
public:
    std::string text_of(status::StatusSnapshot snapshot);

private:
    struct Entry {
        status::StatusSnapshot snapshot;
        std::string text;
    };
    std::mutex mutex_;
    std::shared_ptr<const Entry> last_;  // compared outside the lock: an entry never changes
};

}  // namespace kestrino::service::web::routes
