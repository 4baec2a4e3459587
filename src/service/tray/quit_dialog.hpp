#pragma once

#include "util/cancellation.hpp"

namespace kestrino::service::tray {

inline constexpr const char* kQuitQuestion = "All active devices will be disconnected, are you sure you want to quit?";

// Opens one more modal "Confirm Exit" dialog and returns without waiting for the answer: its
// "Quit" cancels `stop` and leaves the dialog open, its "Cancel" destroys it. GTK thread only.
void show_quit_dialog(util::CancellationToken stop);

// Destroys every quit dialog still open; for the end of the tray thread.
void destroy_quit_dialogs();

}  // namespace kestrino::service::tray
