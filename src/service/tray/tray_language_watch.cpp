#include "service/tray/tray_language_watch.hpp"

#include "util/race.hpp"

namespace kestrino::service::tray {

boost::asio::awaitable<void> tray_language_watch(TrayEventSender sender, util::CancellationToken stop,
                                                 std::shared_ptr<util::Notify> language_changed) {
    // Each co_await stands in a statement of its own: GCC 12 miscompiles some awaits inside
    // conditions.
    for (;;) {
        const bool woken = co_await util::until_cancelled(stop, language_changed->notified());
        if (!woken) co_return;
        while (sender.try_send(TrayEvent::LanguageChanged) == TraySendResult::full) {
            const bool slept = co_await util::sleep_for(kLanguageRetry, stop);
            if (!slept) co_return;
        }
    }
}

}  // namespace kestrino::service::tray
