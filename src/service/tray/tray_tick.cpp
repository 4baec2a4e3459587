/*
 * Does the tray's periodic work: a tick checks the token, moves a batch of log lines to the viewer
 * and then performs the queued events. Quit either cancels the shared token or opens a dialog that
 * can cancel it later. In both cases the loop ends at a following tick, the first to find the
 * token cancelled.
 */
#include "service/tray/tray_tick.hpp"

#include "service/tray/tray_menu.hpp"

#include <utility>

namespace kestrino::service::tray {

TrayTick::TrayTick(logger::LogLineReceiver lines, TrayEventReceiver events, util::CancellationToken stop,
                   TrayActions actions, TrayTranslations translations, TrayView& view,
                   std::shared_ptr<spdlog::logger> log)
    : lines_{std::move(lines)},
      events_{std::move(events)},
      stop_{std::move(stop)},
      actions_{std::move(actions)},
      translations_{std::move(translations)},
      view_{view},
      log_{std::move(log)} {}

bool TrayTick::tick() {
    // Lines and events still queued at this point are left unhandled.
    if (stop_.is_cancelled()) {
        view_.quit_main_loop();
        return false;
    }
    // With 20 lines waiting, 16 are shown now and 4 at the next tick.
    for (std::size_t i = 0; i < kLinesPerTick; ++i) {
        auto line = lines_.try_receive();
        if (!line) break;
        view_.append_log_line(*line);
    }
    // Every event taken is handled, also those after a Quit that cancelled the token.
    for (std::size_t i = 0; i < kEventsPerTick; ++i) {
        auto event = events_.try_receive();
        if (!event) break;
        handle(*event);
    }
    return true;
}

void TrayTick::handle(TrayEvent event) {
    switch (event) {
        case TrayEvent::Quit:
            // The statistics are read right here on the tray thread, so the GUI stands still until
            // the database answers.
            if (quit_decision(actions_.upload_devices, actions_.now(), *log_) == QuitDecision::quit_now)
                stop_.cancel();
            else
                view_.show_quit_dialog(stop_);
            break;
        case TrayEvent::ShowLogWindow: view_.show_log_window(); break;
        case TrayEvent::ShowLogFolder: actions_.open_logs_dir(); break;
        case TrayEvent::ShowView: actions_.open_web_view(); break;
        case TrayEvent::LanguageChanged:
            log_->info("Language changed");
            // Has to precede the loop, which reads the new table. If the load fails the table is
            // empty, and the items go back to their untranslated labels.
            translations_.load(*log_);
            for (const auto item : kMenuEvents) {
                // The id does not depend on the language, so it still names the item that
                // tray_menu created.
                const auto id = tray_event_menu_label(item, *log_);
                view_.set_menu_text(id, translations_.translate(id));
            }
            break;
        case TrayEvent::Unknown: log_->warn("Unhandled message"); break;
    }
}

}  // namespace kestrino::service::tray
