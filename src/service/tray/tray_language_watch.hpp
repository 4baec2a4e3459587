#pragma once

#include "service/tray/tray_event.hpp"
#include "util/cancellation.hpp"
#include "util/notify.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace kestrino::service::tray {

// How long the watch waits before it tries again to queue a language change into a full queue.
inline constexpr std::chrono::milliseconds kLanguageRetry{100};

// Queues LanguageChanged for every wake-up of the settings' language notification until the token
// is cancelled. A full queue is retried after a pause (the change is never lost and no runtime
// thread waits for room); a closed one is ignored.
boost::asio::awaitable<void> tray_language_watch(TrayEventSender sender, util::CancellationToken stop,
                                                 std::shared_ptr<util::Notify> language_changed);

}  // namespace kestrino::service::tray
