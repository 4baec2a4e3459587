#include "platform/gui.hpp"

#include <gtk/gtk.h>

#include <exception>
#include <mutex>
#include <utility>

namespace kestrino::platform {

namespace {

struct Tick {
    std::function<bool()> tick;
    bool attached{true};  // cleared when GLib drops the source, so that run() does not remove it again
};

gboolean on_tick(gpointer data) {
    auto* state = static_cast<Tick*>(data);
    bool again = false;
    try {
        again = state->tick();
    } catch (const std::exception& e) {
        // No exception may cross GLib's frames; a tick that cannot run ends the main loop.
        g_warning("gui tick failed: %s", e.what());
    }
    if (again) return G_SOURCE_CONTINUE;
    if (gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_REMOVE;
}

void tick_detached(gpointer data) { static_cast<Tick*>(data)->attached = false; }

}  // namespace

util::Result<std::unique_ptr<GuiThread>> GuiThread::start() {
    // The XEmbed tray icon needs X11 (on Wayland desktops through XWayland). GDK drops an earlier
    // setting without freeing it, so a second start in the same process sets nothing.
    static std::once_flag backends;
    std::call_once(backends, [] { gdk_set_allowed_backends("x11"); });
    // GTK would otherwise switch the whole process to the user's locale from this thread, while
    // other threads format and parse numbers.
    gtk_disable_setlocale();
    if (gtk_init_check(nullptr, nullptr) == FALSE) return util::Error{"Failed to initialize GTK"};
    if (g_main_context_acquire(g_main_context_default()) == FALSE)
        return util::Error{"Failed to acquire default main context"};
    return std::unique_ptr<GuiThread>{new GuiThread};
}

GuiThread::~GuiThread() {
    // Bounded, so that a source that is always ready cannot hold the thread.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE) != FALSE; ++i) {
    }
    if (GdkDisplay* display = gdk_display_get_default(); display != nullptr) gdk_display_flush(display);
    g_main_context_release(g_main_context_default());
}

void GuiThread::run(std::chrono::milliseconds every, std::function<bool()> tick) {
    Tick state{.tick = std::move(tick)};
    const guint id =
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(every.count()), on_tick, &state, tick_detached);
    gtk_main();
    if (state.attached) g_source_remove(id);
}

}  // namespace kestrino::platform
