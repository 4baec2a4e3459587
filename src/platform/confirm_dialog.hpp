#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kestrino::platform {

struct ConfirmDialogOptions {
    std::string title{};
    std::string question{};
    std::string confirm_label{};
    std::string cancel_label{};
    // Runs on the GUI thread when the confirming button is clicked; the dialog stays open. Held
    // by that button and released with it.
    std::function<void()> on_confirm{};
};

// Opens one more modal dialog with the question above a centred row of the confirming button
// and then the cancelling one, and returns without waiting for an answer. The cancelling button
// has the focus and closes the dialog. GUI thread only.
void show_confirm_dialog(ConfirmDialogOptions options);

// Destroys every dialog of that title still open.
void destroy_confirm_dialogs(std::string_view title);

}  // namespace kestrino::platform
