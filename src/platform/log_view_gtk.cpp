#include "platform/log_view.hpp"

#include <gtk/gtk.h>

namespace kestrino::platform {

struct LogView::Widgets {
    GtkWidget* window{nullptr};
    GtkTextBuffer* buffer{nullptr};
    GtkAdjustment* adjustment{nullptr};
    // Whether the view follows the end of the text: true while its bottom is at the text's.
    bool follow{true};
};

namespace {

gboolean hide_on_delete(GtkWidget* window, GdkEvent* /*event*/, gpointer /*data*/) {
    // Hidden, not destroyed: the window keeps its text and shows it again on request.
    gtk_widget_hide(window);
    return TRUE;
}

// The view's position moved, by the user or by the view itself: it follows the end while its
// bottom is within a pixel of the text's.
void position_changed(GtkAdjustment* adjustment, gpointer follow) {
    const double bottom = gtk_adjustment_get_value(adjustment) + gtk_adjustment_get_page_size(adjustment);
    *static_cast<bool*>(follow) = bottom >= gtk_adjustment_get_upper(adjustment) - 1.0;
}

// The text's height changed. It changes again and again after new lines, as the view measures
// them bit by bit; scrolling once right after an insert would stop short of the newest lines.
void extent_changed(GtkAdjustment* adjustment, gpointer follow) {
    if (*static_cast<bool*>(follow))
        gtk_adjustment_set_value(adjustment,
                                 gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment));
}

}  // namespace

LogView::LogView(LogViewOptions options)
    : widgets_{std::make_unique<Widgets>()}, max_lines_{options.max_lines == 0 ? 1 : options.max_lines} {
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
    // Log lines line up in columns (time, level, target).
    gtk_text_view_set_monospace(GTK_TEXT_VIEW(view), TRUE);
    widgets_->buffer = GTK_TEXT_BUFFER(g_object_ref(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view))));

    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_container_add(GTK_CONTAINER(scrolled), view);
    widgets_->adjustment =
        GTK_ADJUSTMENT(g_object_ref(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled))));
    g_signal_connect(widgets_->adjustment, "value-changed", G_CALLBACK(position_changed), &widgets_->follow);
    g_signal_connect(widgets_->adjustment, "changed", G_CALLBACK(extent_changed), &widgets_->follow);

    widgets_->window = GTK_WIDGET(g_object_ref(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
    gtk_window_set_title(GTK_WINDOW(widgets_->window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(widgets_->window), options.width, options.height);
    gtk_container_add(GTK_CONTAINER(widgets_->window), scrolled);
    gtk_widget_hide(widgets_->window);
    g_signal_connect(widgets_->window, "delete-event", G_CALLBACK(hide_on_delete), nullptr);
}

LogView::~LogView() {
    g_signal_handlers_disconnect_by_data(widgets_->adjustment, &widgets_->follow);
    gtk_widget_destroy(widgets_->window);
    g_object_unref(widgets_->window);
    g_object_unref(widgets_->adjustment);
    g_object_unref(widgets_->buffer);
}

void LogView::append_line(std::string_view line) {
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(widgets_->buffer, &end);
    gtk_text_buffer_insert(widgets_->buffer, &end, line.data(), static_cast<gint>(line.size()));

    // Lines end in a line break, which leaves one empty last line that is not counted.
    const auto lines = static_cast<std::size_t>(gtk_text_buffer_get_line_count(widgets_->buffer)) - 1;
    if (lines > max_lines_) {
        GtkTextIter start;
        GtkTextIter cut;
        gtk_text_buffer_get_start_iter(widgets_->buffer, &start);
        gtk_text_buffer_get_iter_at_line(widgets_->buffer, &cut, static_cast<gint>(lines - max_lines_));
        gtk_text_buffer_delete(widgets_->buffer, &start, &cut);
    }
}

void LogView::show() { gtk_widget_show_all(widgets_->window); }

bool LogView::visible() const { return gtk_widget_get_visible(widgets_->window) != FALSE; }

std::string LogView::text() const {
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(widgets_->buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(widgets_->buffer, &start, &end, FALSE);
    std::string out{text};
    g_free(text);
    return out;
}

}  // namespace kestrino::platform
