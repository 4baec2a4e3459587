#include "service/tray/quit_dialog.hpp"

#include "platform/confirm_dialog.hpp"

#include <utility>

namespace kestrino::service::tray {

namespace {

constexpr const char* kDialogTitle = "Confirm Exit";

}  // namespace

void show_quit_dialog(util::CancellationToken stop) {
    // The "Quit" button holds its own clone of the token, released when the button goes.
    platform::show_confirm_dialog(platform::ConfirmDialogOptions{
        .title = kDialogTitle,
        .question = kQuitQuestion,
        .confirm_label = "Quit",
        .cancel_label = "Cancel",
        .on_confirm = [stop = std::move(stop)] { stop.cancel(); },
    });
}

void destroy_quit_dialogs() { platform::destroy_confirm_dialogs(kDialogTitle); }

}  // namespace kestrino::service::tray
