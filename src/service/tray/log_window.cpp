/*
 * Shows log text in a GTK window that keeps only the newest lines. New text goes to the end of a
 * text buffer, the oldest lines are cut off beyond the limit, and the view scrolls to the end.
 * Closing the window only hides it, so the buffer goes on filling meanwhile. GTK is not
 * thread-safe, so the methods belong on the thread that runs its main loop.
 */
#include "service/tray/log_window.hpp"

namespace kestrino::service::tray {

namespace {

gboolean hide_on_delete(GtkWidget* window, GdkEvent* /*event*/, gpointer /*data*/) {
    // Hidden, not destroyed: the window keeps its text and shows it again on request.
    gtk_widget_hide(window);
    // TRUE marks the event as handled; otherwise GTK's default handler would destroy the window.
    return TRUE;
}

}  // namespace

// A limit of 0 becomes 1, so the newest line is kept.
LogWindow::LogWindow(std::size_t max_lines) : max_lines_{max_lines == 0 ? 1 : max_lines} {
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
    // The getter only lends its pointer, so a reference is taken to keep the buffer valid while
    // this object uses it; the adjustment below is treated alike.
    buffer_ = GTK_TEXT_BUFFER(g_object_ref(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view))));

    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_container_add(GTK_CONTAINER(scrolled), view);
    adjustment_ = GTK_ADJUSTMENT(g_object_ref(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled))));

    window_ = GTK_WIDGET(g_object_ref(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
    gtk_window_set_title(GTK_WINDOW(window_), std::string{kLogViewerTitle}.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    gtk_container_add(GTK_CONTAINER(window_), scrolled);
    gtk_widget_hide(window_);
    g_signal_connect(window_, "delete-event", G_CALLBACK(hide_on_delete), nullptr);
}

LogWindow::~LogWindow() {
    // Destroying a top-level window drops GTK's own reference to it. The references taken in the
    // constructor keep the pointers valid until they are given back below.
    gtk_widget_destroy(window_);
    g_object_unref(window_);
    g_object_unref(adjustment_);
    g_object_unref(buffer_);
}

void LogWindow::append_line(std::string_view line) {
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer_, &end);
    // The length is passed along, so the text needs no terminating null, but GTK expects valid
    // UTF-8.
    gtk_text_buffer_insert(buffer_, &end, line.data(), static_cast<gint>(line.size()));

    // Lines end in a line break, which leaves one empty last line that is not counted.
    const auto lines = static_cast<std::size_t>(gtk_text_buffer_get_line_count(buffer_)) - 1;
    if (lines > max_lines_) {
        GtkTextIter start;
        GtkTextIter cut;
        gtk_text_buffer_get_start_iter(buffer_, &start);
        gtk_text_buffer_get_iter_at_line(buffer_, &cut, static_cast<gint>(lines - max_lines_));
        gtk_text_buffer_delete(buffer_, &start, &cut);
    }
    // GTK limits the value to the upper bound less the page size, which is the last page.
    gtk_adjustment_set_value(adjustment_, gtk_adjustment_get_upper(adjustment_));
}

void LogWindow::show() { gtk_widget_show_all(window_); }

std::string LogWindow::text() const {
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer_, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer_, &start, &end, FALSE);
    std::string out{text};
    g_free(text);
    return out;
}

}  // namespace kestrino::service::tray
