#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrino::service::tray {

// The viewer keeps this many of the newest lines, so that a hub running for weeks does not grow
// its text without bound.
inline constexpr std::size_t kLogViewerMaxLines = 100'000;

inline constexpr std::string_view kLogViewerTitle = "Kestrino Log Viewer";

// The log viewer: an 800×600 toplevel window, hidden at start, with a read-only text view in a
// scrolled window. Closing it from its frame only hides it. GTK thread only.
class LogWindow {
public:
    explicit LogWindow(std::size_t max_lines = kLogViewerMaxLines);
    ~LogWindow();
    LogWindow(const LogWindow&) = delete;
    LogWindow& operator=(const LogWindow&) = delete;

    // Appends `line` (valid UTF-8) at the end, drops the oldest lines beyond the limit and
    // scrolls the view to the end.
    void append_line(std::string_view line);
    void show();

    GtkWidget* window() const noexcept { return window_; }
    std::string text() const;

private:
    std::size_t max_lines_;
    GtkWidget* window_{nullptr};
    GtkTextBuffer* buffer_{nullptr};
    GtkAdjustment* adjustment_{nullptr};
};

}  // namespace kestrino::service::tray
