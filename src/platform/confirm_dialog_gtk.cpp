/*
 * Builds a modal GTK dialog with two buttons and gives each click handler its own heap-held data:
 * the caller's action for confirming, a weak reference to the dialog for cancelling. The signal
 * closures own that data and free it along with the buttons. No list of open dialogs is kept here;
 * GTK tracks them as toplevel windows, and destroy_confirm_dialogs finds them there by title.
 */
#include "platform/confirm_dialog.hpp"

#include <gtk/gtk.h>

#include <exception>
#include <utility>

namespace kestrino::platform {

namespace {

// An empty on_confirm throws std::bad_function_call when called, which also ends as a warning.
void confirm_clicked(GtkButton* /*button*/, gpointer action) {
    try {
        (*static_cast<std::function<void()>*>(action))();
    } catch (const std::exception& e) {
        // No exception may cross GTK's frames.
        g_warning("confirm handler failed: %s", e.what());
    }
}

void cancel_clicked(GtkButton* /*button*/, gpointer weak) {
    auto* dialog = g_weak_ref_get(static_cast<GWeakRef*>(weak));
    if (dialog == nullptr) {
        g_debug("Failed to upgrade dialog");
        return;
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // g_weak_ref_get returned a strong reference, which kept the dialog object valid during the
    // destroy; it has to be given back.
    g_object_unref(dialog);
}

void free_action(gpointer action, GClosure* /*closure*/) { delete static_cast<std::function<void()>*>(action); }

void free_weak_ref(gpointer weak, GClosure* /*closure*/) {
    // GObject remembers the address of a weak reference, so it must be cleared before its memory
    // is freed.
    g_weak_ref_clear(static_cast<GWeakRef*>(weak));
    g_free(weak);
}

}  // namespace

void show_confirm_dialog(ConfirmDialogOptions options) {
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 20);
    gtk_widget_set_halign(buttons, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(buttons, 25);
    gtk_widget_set_margin_bottom(buttons, 0);
    GtkWidget* confirm = gtk_button_new_with_label(options.confirm_label.c_str());
    GtkWidget* cancel = gtk_button_new_with_label(options.cancel_label.c_str());
    // Each button owns what its handler needs; both are freed when the button goes.
    g_signal_connect_data(confirm, "clicked", G_CALLBACK(confirm_clicked),
                          new std::function<void()>{std::move(options.on_confirm)}, free_action, GConnectFlags{});
    // On the heap because its address must stay fixed until the closure ends. A strong reference
    // held by the dialog's own button would keep the dialog alive in a cycle.
    auto* weak = g_new0(GWeakRef, 1);
    g_weak_ref_init(weak, dialog);
    g_signal_connect_data(cancel, "clicked", G_CALLBACK(cancel_clicked), weak, free_weak_ref, GConnectFlags{});
    gtk_box_pack_start(GTK_BOX(buttons), confirm, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(buttons), cancel, FALSE, FALSE, 0);

    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_widget_set_margin_top(content, 20);
    gtk_widget_set_margin_bottom(content, 0);
    gtk_widget_set_margin_start(content, 20);
    gtk_widget_set_margin_end(content, 20);

    GtkWidget* label = gtk_label_new(options.question.c_str());
    gtk_widget_set_halign(label, GTK_ALIGN_CENTER);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_container_add(GTK_CONTAINER(content), label);
    gtk_container_add(GTK_CONTAINER(content), buttons);
    gtk_widget_show_all(dialog);
    // The safe answer has the focus, so that Enter does not confirm by accident; after showing,
    // because a dialog that maps without a focus gives it to its first button.
    gtk_widget_grab_focus(cancel);
}

void destroy_confirm_dialogs(std::string_view title) {
    // A string_view need not end in a null character, which g_strcmp0 relies on.
    const std::string wanted{title};
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it != nullptr; it = it->next) {
        auto* window = GTK_WINDOW(it->data);
        if (GTK_IS_DIALOG(window) && g_strcmp0(gtk_window_get_title(window), wanted.c_str()) == 0)
            gtk_widget_destroy(GTK_WIDGET(window));
    }
    // Frees only the list's nodes; the windows belong to GTK.
    g_list_free(toplevels);
}

}  // namespace kestrino::platform
