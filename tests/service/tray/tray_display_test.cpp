// The tray on a real X display: Xvfb with an XEmbed tray host, driven with xdotool.
#include "platform/log_view.hpp"
#include "service/tray/tray_service.hpp"

#include "service/config/config_service.hpp"
#include "service/tray/quit_dialog.hpp"
#include "service/tray/x_display.hpp"
#include "support/app_paths_under.hpp"
#include "support/bed_unavailable.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/gcc12_bogus_warning.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// GTK's font lookup keeps caches that it never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace kestrino::service::tray {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::eventually;

test::XDisplay* display = nullptr;
test::SessionBus* session_bus = nullptr;
std::string display_unavailable;  // why there is no display, when there is none

// The display and a session bus of the program's own: without a watcher on it the tray takes the
// XEmbed path, whatever bus the machine may have.
class DisplayEnvironment : public testing::Environment {
public:
    void SetUp() override {
        bus_ = std::make_unique<test::SessionBus>();
        display_ = std::make_unique<test::XDisplay>();
        if (!display_->why_not() && !bus_->why_not()) {
            ::setenv("DISPLAY", display_->name().c_str(), 1);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
            ::unsetenv("WAYLAND_DISPLAY");
            ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus on the test display
            display = display_.get();
            session_bus = bus_.get();
        } else {
            display_unavailable = display_->why_not().value_or(bus_->why_not().value_or(""));
        }
    }
    void TearDown() override {
        display = nullptr;
        session_bus = nullptr;
        display_.reset();
        bus_.reset();
    }

private:
    std::unique_ptr<test::SessionBus> bus_;
    std::unique_ptr<test::XDisplay> display_;
};

const auto* const kEnvironment = testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// Collects the messages logged from any thread.
class MessageSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> messages() {
        std::lock_guard lock{mutex_};
        return messages_;
    }
    bool has(const std::string& message) {
        auto all = messages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        messages_.emplace_back(spdlog::level::to_string_view(msg.level).data());
        KESTRINO_GCC12_BOGUS_WARNING_BEGIN("-Wrestrict")
        messages_.back() += " " + std::string{msg.payload.data(), msg.payload.size()};
        KESTRINO_GCC12_BOGUS_WARNING_END
    }
    void flush_() override {}

private:
    std::vector<std::string> messages_;
};

// Runs `f` on the thread that runs the default main context (the tray thread) and returns its
// result; nothing when that thread does not answer.
template <class T>
std::optional<T> on_gtk_thread(std::function<T()> f) {
    struct Call {
        std::function<T()> f;
        std::promise<T> result;
    };
    auto* call = new Call{std::move(f), {}};
    auto future = call->result.get_future();
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            c->result.set_value(c->f());
            delete c;
            return G_SOURCE_REMOVE;
        },
        call);
    if (future.wait_for(std::chrono::seconds{20}) != std::future_status::ready) return std::nullopt;
    return future.get();
}

GtkWindow* toplevel_titled(const char* title) {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* it = all; it != nullptr; it = it->next) {
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(it->data)), title) == 0) found = GTK_WINDOW(it->data);
    }
    g_list_free(all);
    return found;
}

// The text of the log viewer; runs on the tray thread.
std::string viewer_text() {
    GtkWindow* window = toplevel_titled("Kestrino Log Viewer");
    if (window == nullptr) return "<no window>";
    GtkWidget* scrolled = gtk_bin_get_child(GTK_BIN(window));
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(scrolled));
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string out{text};
    g_free(text);
    return out;
}

// Whether a popup menu is on screen; runs on the tray thread.
bool menu_mapped() {
    GList* all = gtk_window_list_toplevels();
    bool mapped = false;
    for (GList* it = all; it != nullptr; it = it->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
        if (child != nullptr && GTK_IS_MENU(child) && gtk_widget_get_mapped(GTK_WIDGET(it->data))) mapped = true;
    }
    g_list_free(all);
    return mapped;
}

// The texts of the tray menu's items, separators as empty texts; runs on the tray thread.
std::vector<std::string> menu_texts() {
    std::vector<std::string> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it != nullptr; it = it->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
        if (child == nullptr || !GTK_IS_MENU(child)) continue;
        GList* items = gtk_container_get_children(GTK_CONTAINER(child));
        for (GList* item = items; item != nullptr; item = item->next) {
            const char* label =
                GTK_IS_SEPARATOR_MENU_ITEM(item->data) ? "" : gtk_menu_item_get_label(GTK_MENU_ITEM(item->data));
            out.emplace_back(label != nullptr ? label : "");
        }
        g_list_free(items);
    }
    g_list_free(all);
    return out;
}

// Clicks the button labelled `label` of the quit dialog; false without such a dialog. Runs on the
// tray thread.
bool click_quit_dialog_button(const char* label) {
    GtkWindow* dialog = toplevel_titled("Confirm Exit");
    if (dialog == nullptr) return false;
    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    bool clicked = false;
    GList* parts = gtk_container_get_children(GTK_CONTAINER(content));
    for (GList* part = parts; part != nullptr; part = part->next) {
        if (!GTK_IS_BOX(part->data)) continue;
        GList* buttons = gtk_container_get_children(GTK_CONTAINER(part->data));
        for (GList* b = buttons; b != nullptr && !clicked; b = b->next) {
            if (GTK_IS_BUTTON(b->data) && g_strcmp0(gtk_button_get_label(GTK_BUTTON(b->data)), label) == 0) {
                gtk_button_clicked(GTK_BUTTON(b->data));
                clicked = true;
            }
        }
        g_list_free(buttons);
    }
    g_list_free(parts);
    return clicked;
}

bool quit_dialog_shown() { return display->xdotool({"search", "--onlyvisible", "--name", "Confirm Exit"}) != ""; }

class TrayOnADisplay : public testing::Test {
protected:
    void SetUp() override {
        if (display == nullptr) KESTRINO_BED_UNAVAILABLE("no test display: " << display_unavailable);
    }
};

TEST_F(TrayOnADisplay, LogViewerKeepsTheNewestLinesAndHidesWhenClosed) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    {
        platform::LogView view{platform::LogViewOptions{.title = "Kestrino Log Viewer", .max_lines = 5}};
        GtkWindow* window = toplevel_titled("Kestrino Log Viewer");
        ASSERT_NE(window, nullptr);
        EXPECT_FALSE(view.visible());
        int width = 0;
        int height = 0;
        gtk_window_get_default_size(window, &width, &height);
        EXPECT_EQ(width, 800);
        EXPECT_EQ(height, 600);

        for (int i = 0; i < 8; ++i) view.append_line("line " + std::to_string(i) + "\n");
        EXPECT_EQ(view.text(), "line 3\nline 4\nline 5\nline 6\nline 7\n");
        view.append_line("two\nlines\n");  // a message of two lines counts as two
        EXPECT_EQ(view.text(), "line 5\nline 6\nline 7\ntwo\nlines\n");

        view.show();
        EXPECT_TRUE(view.visible());
        gtk_window_close(window);
        while (gtk_events_pending()) gtk_main_iteration();
        EXPECT_FALSE(view.visible());  // hidden, not destroyed
        view.append_line("later\n");
        view.show();
        EXPECT_TRUE(view.visible());
        EXPECT_EQ(view.text(), "line 6\nline 7\ntwo\nlines\nlater\n");
    }
}

// Runs this thread's main loop until nothing is pending and `done` holds; false after the deadline.
bool settle_until(const std::function<bool()>& done) {
    return eventually([&] {
        while (gtk_events_pending()) gtk_main_iteration();
        return done();
    });
}

GtkTextView* text_view_of(GtkWindow* window) {
    GtkWidget* scrolled = gtk_bin_get_child(GTK_BIN(window));
    return GTK_TEXT_VIEW(gtk_bin_get_child(GTK_BIN(scrolled)));
}

// The first and the last line of the buffer that the view shows whole.
std::pair<int, int> shown_lines(GtkTextView* view) {
    GdkRectangle rect;
    gtk_text_view_get_visible_rect(view, &rect);
    GtkTextIter top;
    GtkTextIter bottom;
    int line_top = 0;
    gtk_text_view_get_line_at_y(view, &top, rect.y, &line_top);
    gtk_text_view_get_line_at_y(view, &bottom, rect.y + rect.height - 1, nullptr);
    int y = 0;
    int height = 0;
    gtk_text_view_get_line_yrange(view, &bottom, &y, &height);
    int last = gtk_text_iter_get_line(&bottom);
    if (y + height > rect.y + rect.height) --last;  // cut off at the bottom
    int first = gtk_text_iter_get_line(&top);
    if (line_top < rect.y) ++first;
    return {first, last};
}

TEST_F(TrayOnADisplay, LogViewerFollowsTheEndUnlessScrolledUpInMonospace) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    platform::LogView viewer{platform::LogViewOptions{.title = "Kestrino Log Viewer"}};
    GtkWindow* window = toplevel_titled("Kestrino Log Viewer");
    ASSERT_NE(window, nullptr);
    GtkTextView* view = text_view_of(window);
    EXPECT_TRUE(gtk_text_view_get_monospace(view));
    viewer.show();
    ASSERT_TRUE(settle_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)) != FALSE; }));

    // A burst as the tick writes it: 16 lines a tick without the loop running in between. The last
    // line written is the last line shown, whole. (Lines end in a break: the buffer's last line
    // is the empty one after it.)
    int written = 0;
    auto burst = [&](int lines) {
        for (int i = 0; i < lines; ++i) {
            viewer.append_line("|2026-03-01 12:00:00| INFO line " + std::to_string(written++) + "\n");
            if (i % 16 == 15) gtk_main_iteration_do(FALSE);
        }
    };
    burst(71);
    EXPECT_TRUE(settle_until([&] { return shown_lines(view).second >= 70; })) << shown_lines(view).second;
    burst(200);
    EXPECT_TRUE(settle_until([&] { return shown_lines(view).second >= 270; })) << shown_lines(view).second;

    // Scrolled up by the user, the view stays where it was while lines arrive.
    GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view));
    gtk_adjustment_set_value(adjustment, 0);
    ASSERT_TRUE(settle_until([&] { return shown_lines(view).first == 0; }));
    burst(100);
    settle_until([] { return true; });
    EXPECT_EQ(shown_lines(view).first, 0);

    // Back at the end, it follows again.
    gtk_adjustment_set_value(adjustment, gtk_adjustment_get_upper(adjustment));
    ASSERT_TRUE(settle_until([&] { return shown_lines(view).second >= 370; }));
    burst(50);
    EXPECT_TRUE(settle_until([&] { return shown_lines(view).second >= 420; })) << shown_lines(view).second;
}

// The quit dialog, with its buttons in order and the one that has the focus once it is shown.
struct QuitDialogState {
    std::vector<std::string> buttons;
    std::string focused;
};

std::optional<QuitDialogState> quit_dialog_state() {
    GtkWindow* dialog = toplevel_titled("Confirm Exit");
    if (dialog == nullptr) return std::nullopt;
    QuitDialogState state;
    GtkWidget* focus = gtk_window_get_focus(dialog);
    if (focus != nullptr && GTK_IS_BUTTON(focus)) state.focused = gtk_button_get_label(GTK_BUTTON(focus));
    GList* parts = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))));
    for (GList* part = parts; part != nullptr; part = part->next) {
        if (!GTK_IS_BOX(part->data)) continue;
        GList* buttons = gtk_container_get_children(GTK_CONTAINER(part->data));
        for (GList* b = buttons; b != nullptr; b = b->next) {
            if (GTK_IS_BUTTON(b->data)) state.buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(b->data)));
        }
        g_list_free(buttons);
    }
    g_list_free(parts);
    return state;
}

TEST_F(TrayOnADisplay, TheQuitDialogOpensWithCancelFocusedSoThatEnterKeepsTheHubRunning) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    util::CancellationToken stop;
    show_quit_dialog(stop);
    GtkWindow* dialog = toplevel_titled("Confirm Exit");
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(settle_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(dialog)) != FALSE; }));
    const auto state = quit_dialog_state();
    ASSERT_TRUE(state.has_value());
    EXPECT_THAT(state->buttons, testing::ElementsAre("Quit", "Cancel"));
    EXPECT_EQ(state->focused, "Cancel");

    // Enter activates the focused button.
    gtk_window_activate_focus(dialog);
    EXPECT_TRUE(settle_until([] { return toplevel_titled("Confirm Exit") == nullptr; }));
    EXPECT_FALSE(stop.is_cancelled());
    destroy_quit_dialogs();
}

// Opens the tray menu with a right click on the icon and picks an item with the keyboard.
// Clicks `button` on the middle of the icon; false when no icon is embedded. The host may take a
// moment to settle the icon's place (it maps it more than once), so its place is read each time.
bool click_icon(int button) {
    std::optional<test::ScreenRect> icon;
    if (!eventually([&] { return (icon = display->embedded_icon()).has_value(); })) return false;
    // One xdotool run: the server takes the move before the click. (--sync would wait for a
    // motion that never comes when the pointer already stands there.)
    display->xdotool({"mousemove", std::to_string(icon->x + icon->width / 2),
                      std::to_string(icon->y + icon->height / 2), "click", std::to_string(button)});
    return true;
}

void choose_from_menu(const std::vector<std::string>& keys) {
    ASSERT_TRUE(click_icon(3));
    ASSERT_TRUE(eventually([] { return on_gtk_thread<bool>(menu_mapped).value_or(false); }));
    for (const auto& key : keys) display->xdotool({"key", key});
    ASSERT_TRUE(eventually([] { return !on_gtk_thread<bool>(menu_mapped).value_or(true); }));
}

// The tray thread on the test display, with a runtime for its language watch and statistics that
// the test switches between active and idle.
class TrayRun : public TrayOnADisplay {
protected:
    void SetUp() override {
        TrayOnADisplay::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        log_->set_level(spdlog::level::trace);
        // The launchers find this `xdg-open` first; it only notes what it was asked to open.
        fs::create_directories(dir_ / "bin");
        std::ofstream{dir_ / "bin/xdg-open"} << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened_.string() + "'\n";
        fs::permissions(dir_ / "bin/xdg-open", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        env_.set("PATH", (dir_ / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
        fs::create_directories(paths_.translations_dir);
        std::ofstream{paths_.translations_dir / "fr.json"} << R"({"Quit": "Quitter"})";
        config_ = config::config_service_new(core::CliArgs{}, paths_, log_);
        ASSERT_TRUE(config_->config_set_language("en"));

        auto [sender, receiver] = logger::make_log_channel();
        line_sender_.emplace(std::move(sender));
        tray_.emplace(
            config_, std::move(receiver),
            [this] {
                std::vector<db::UploadDevice> rows(1);
                if (devices_active_) rows[0].last_image_received_by_kestrino = util::LocalDateTime::now();
                return util::Result<std::vector<db::UploadDevice>>{rows};
            },
            ioc_.get_executor(), blocking_, log_);
        asio::co_spawn(ioc_, tray_->run(stop_), [this](const std::exception_ptr&) { returned_ = true; });
        runtime_ = std::thread{[this] { ioc_.run(); }};
        ASSERT_TRUE(icon_shown()) << "the icon was not shown";
    }

    // Waits until the desktop shows the icon.
    virtual bool icon_shown() {
        return eventually([] { return display->embedded_icon().has_value(); });
    }

    void TearDown() override {
        stop_.cancel();
        if (tray_) {
            EXPECT_TRUE(eventually([&] { return returned_.load(); }));
        }
        work_.reset();
        if (runtime_.joinable()) runtime_.join();
        for (const auto& m : sink_->messages()) EXPECT_THAT(m, testing::Not(testing::StartsWith("error"))) << m;
    }

    // Ends as the hub's other services would see it: the token cancelled, the tray thread gone.
    void expect_tray_ended() {
        EXPECT_TRUE(eventually([&] { return stop_.is_cancelled(); }));
        EXPECT_TRUE(eventually([&] { return returned_.load(); }));
        EXPECT_TRUE(sink_->has("info Tray service stopped"));
        EXPECT_TRUE(eventually([] { return !display->embedded_icon().has_value(); }));
        EXPECT_FALSE(quit_dialog_shown());
        EXPECT_EQ(display->xdotool({"search", "--onlyvisible", "--name", "Kestrino Log Viewer"}), "");
    }

    // What the launchers were asked to open, one target a line.
    std::string opened() const {
        std::ifstream in{opened_};
        return {std::istreambuf_iterator<char>{in}, {}};
    }

    test::ScopedEnv env_;
    test::TempDir dir_;
    fs::path opened_ = dir_ / "opened.txt";
    core::AppPaths paths_ = test::app_paths_under(dir_.path());
    std::shared_ptr<MessageSink> sink_ = std::make_shared<MessageSink>();
    std::shared_ptr<spdlog::logger> log_ = std::make_shared<spdlog::logger>("kestrino::service::tray", sink_);
    std::shared_ptr<config::ConfigService> config_;
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
    std::thread runtime_;
    std::optional<logger::LogLineSender> line_sender_;
    std::atomic<bool> devices_active_{true};
    util::CancellationToken stop_;
    std::atomic<bool> returned_{false};
    asio::thread_pool blocking_{1};
    std::optional<TrayService> tray_;
};

TEST_F(TrayRun, IconMenuViewerLanguageAndQuit) {
    // A left click opens the user interface; a right click only opens the menu.
    ASSERT_TRUE(click_icon(1));
    EXPECT_TRUE(eventually([&] { return opened() == "http://localhost:8080\n"; })) << opened();
    choose_from_menu({"Escape"});
    choose_from_menu({"Down", "Down", "Down", "Return"});  // "Show log folder"
    EXPECT_TRUE(eventually([&] { return opened() == "http://localhost:8080\n" + paths_.logs_dir.string() + "\n"; }))
        << opened();

    // Lines written before the window is shown are there when it opens, in order.
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        const auto line = "|2026-03-01 12:00:00| INFO line " + std::to_string(i) + "\n";
        line_sender_->send(line);
        expected += line;
    }
    choose_from_menu({"Down", "Down", "Return"});  // "Show log window"
    EXPECT_TRUE(eventually([] {
        return display->xdotool({"search", "--onlyvisible", "--name", "Kestrino Log Viewer"}) != "";
    }));
    EXPECT_TRUE(eventually([&] { return on_gtk_thread<std::string>(viewer_text) == expected; }))
        << on_gtk_thread<std::string>(viewer_text).value_or("<no answer>");

    // A language change relabels the menu; a language without a file turns it back to English.
    using Texts = std::vector<std::string>;
    const Texts english{"Show view", "Show log window", "Show log folder", "", "Quit"};
    EXPECT_EQ(on_gtk_thread<Texts>(menu_texts), english);
    ASSERT_TRUE(config_->config_set_language("fr"));
    EXPECT_TRUE(eventually([&] {
        const Texts french{"Show view", "Show log window", "Show log folder", "", "Quitter"};
        return on_gtk_thread<Texts>(menu_texts) == french;
    }));
    EXPECT_TRUE(sink_->has("info Language changed"));
    ASSERT_TRUE(config_->config_set_language("es"));
    EXPECT_TRUE(eventually([&] { return on_gtk_thread<Texts>(menu_texts) == english; }));

    // Quit while a device is active asks first and leaves the hub running; "Cancel" closes the
    // dialog.
    choose_from_menu({"Up", "Return"});
    EXPECT_TRUE(eventually(quit_dialog_shown));
    EXPECT_FALSE(stop_.is_cancelled());
    EXPECT_TRUE(on_gtk_thread<bool>([] { return click_quit_dialog_button("Cancel"); }).value_or(false));
    EXPECT_TRUE(eventually([] { return !quit_dialog_shown(); }));
    EXPECT_FALSE(stop_.is_cancelled());
    EXPECT_FALSE(returned_);

    // Without recent activity Quit stops the hub at once, and the tray ends within about a second
    // and takes its icon away.
    devices_active_ = false;
    choose_from_menu({"Up", "Return"});
    expect_tray_ended();
}

TEST_F(TrayRun, TheDialogsQuitStopsTheHubAndTheTrayEndsWithItsWindowsOpen) {
    choose_from_menu({"Down", "Down", "Return"});  // "Show log window"
    EXPECT_TRUE(eventually([] {
        return display->xdotool({"search", "--onlyvisible", "--name", "Kestrino Log Viewer"}) != "";
    }));
    choose_from_menu({"Up", "Return"});
    ASSERT_TRUE(eventually(quit_dialog_shown));
    EXPECT_FALSE(stop_.is_cancelled());
    EXPECT_TRUE(on_gtk_thread<bool>([] { return click_quit_dialog_button("Quit"); }).value_or(false));
    expect_tray_ended();
}

// A panel's view of the session bus: the watcher's items, their properties and their menus.
class BusClient {
public:
    BusClient() {
        if (session_bus == nullptr) return;
        connection_ = g_dbus_connection_new_for_address_sync(
            session_bus->address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }
    ~BusClient() {
        if (connection_ != nullptr) g_object_unref(connection_);
    }
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    bool name_owned(const char* name) {
        GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                               g_variant_new("(s)", name));
        if (reply == nullptr) return false;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned != FALSE;
    }

    // The items registered with the watcher, as "<bus name><object path>".
    std::vector<std::string> items() {
        std::vector<std::string> out;
        GVariant* value = property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                   "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
        if (value == nullptr) return out;
        GVariantIter iter;
        g_variant_iter_init(&iter, value);
        const gchar* item = nullptr;
        while (g_variant_iter_next(&iter, "&s", &item)) out.emplace_back(item);
        g_variant_unref(value);
        return out;
    }

    // A text property of the item; nothing when it cannot be read.
    std::optional<std::string> item_text(const std::string& item, const char* name) {
        const auto [bus, path] = split(item);
        GVariant* value = property(bus.c_str(), path.c_str(), "org.kde.StatusNotifierItem", name);
        if (value == nullptr) return std::nullopt;
        std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                              ? g_variant_get_string(value, nullptr)
                              : "";
        g_variant_unref(value);
        return out;
    }

    // The item's menu as (id, label) in order; a separator has an empty label.
    std::vector<std::pair<int, std::string>> menu(const std::string& item) {
        std::vector<std::pair<int, std::string>> out;
        const auto menu_path = item_text(item, "Menu");
        if (!menu_path) return out;
        const auto bus = split(item).first;
        const gchar* no_properties[] = {nullptr};
        GVariant* reply = call(bus.c_str(), menu_path->c_str(), "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii^as)", 0, -1, no_properties));
        if (reply == nullptr) return out;
        GVariant* layout = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            gint32 id = 0;
            g_variant_get_child(child, 0, "i", &id);
            GVariant* props = g_variant_get_child_value(child, 1);
            const gchar* label = "";
            const gchar* type = "";
            g_variant_lookup(props, "label", "&s", &label);
            g_variant_lookup(props, "type", "&s", &type);
            out.emplace_back(id, g_strcmp0(type, "separator") == 0 ? "" : label);
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(reply);
        return out;
    }

    // Clicks the menu item labelled `label` as a panel does; false without such an item.
    bool click(const std::string& item, const std::string& label) {
        for (const auto& [id, text] : menu(item)) {
            if (text != label) continue;
            const auto menu_path = item_text(item, "Menu");
            GVariant* reply = call(split(item).first.c_str(), menu_path->c_str(), "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
            if (reply == nullptr) return false;
            g_variant_unref(reply);
            return true;
        }
        return false;
    }

private:
    static std::pair<std::string, std::string> split(const std::string& item) {
        const auto slash = item.find('/');
        return {item.substr(0, slash), slash == std::string::npos ? "/" : item.substr(slash)};
    }

    GVariant* call(const char* bus, const char* path, const char* interface, const char* method, GVariant* args) {
        if (connection_ == nullptr) return nullptr;
        return g_dbus_connection_call_sync(connection_, bus, path, interface, method, args, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }

    GVariant* property(const char* bus, const char* path, const char* interface, const char* name) {
        GVariant* reply =
            call(bus, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name));
        if (reply == nullptr) return nullptr;
        GVariant* boxed = nullptr;
        g_variant_get(reply, "(v)", &boxed);
        g_variant_unref(reply);
        return boxed;
    }

    GDBusConnection* connection_ = nullptr;
};

// The tray where a StatusNotifierWatcher is on the session bus (and an XEmbed tray too, which it
// must then leave alone).
class TrayOnStatusNotifier : public TrayRun {
protected:
    void SetUp() override {
        TrayOnADisplay::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        watcher_.emplace();
        ASSERT_TRUE(eventually([&] { return bus_.name_owned("org.kde.StatusNotifierWatcher"); }))
            << "the watcher did not take its name";
        TrayRun::SetUp();
    }

    bool icon_shown() override {
        if (!eventually([&] { return bus_.items().size() == 1; })) return false;
        item_ = bus_.items().front();
        return eventually([&] { return bus_.item_text(item_, "Status") == "Active"; });
    }

    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (const auto& entry : bus_.menu(item_)) out.push_back(entry.second);
        return out;
    }

    BusClient bus_;
    std::optional<test::StatusNotifierWatcher> watcher_;
    std::string item_;
};

TEST_F(TrayOnStatusNotifier, TheItemShowsTheIconAndItsMenuDrivesTheTray) {
    // Registered as an item with its title and its icon, and not as an XEmbed icon as well.
    EXPECT_EQ(bus_.item_text(item_, "Title"), "Kestrino");
    const auto folder = bus_.item_text(item_, "IconThemePath").value_or("");
    const auto name = bus_.item_text(item_, "IconName").value_or("");
    GdkPixbuf* icon = gdk_pixbuf_new_from_file((folder + "/" + name + ".png").c_str(), nullptr);
    ASSERT_NE(icon, nullptr) << folder << " " << name;
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 48);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 48);
    g_object_unref(icon);
    EXPECT_FALSE(display->embedded_icon().has_value());

    using Texts = std::vector<std::string>;
    EXPECT_EQ(labels(), (Texts{"Show view", "Show log window", "Show log folder", "", "Quit"}));

    ASSERT_TRUE(bus_.click(item_, "Show view"));
    EXPECT_TRUE(eventually([&] { return opened() == "http://localhost:8080\n"; })) << opened();
    ASSERT_TRUE(bus_.click(item_, "Show log folder"));
    EXPECT_TRUE(eventually([&] { return opened() == "http://localhost:8080\n" + paths_.logs_dir.string() + "\n"; }))
        << opened();
    line_sender_->send("|2026-03-01 12:00:00| INFO one line\n");
    ASSERT_TRUE(bus_.click(item_, "Show log window"));
    EXPECT_TRUE(eventually([] {
        return display->xdotool({"search", "--onlyvisible", "--name", "Kestrino Log Viewer"}) != "";
    }));
    EXPECT_TRUE(eventually([&] {
        return on_gtk_thread<std::string>(viewer_text) == "|2026-03-01 12:00:00| INFO one line\n";
    }));

    // The panel sees the menu follow the language.
    ASSERT_TRUE(config_->config_set_language("fr"));
    EXPECT_TRUE(eventually([&] { return labels() == Texts{"Show view", "Show log window", "Show log folder", "", "Quitter"}; }));

    // Quit asks while a device is active; without activity it stops the hub, and the item goes.
    ASSERT_TRUE(bus_.click(item_, "Quitter"));
    EXPECT_TRUE(eventually(quit_dialog_shown));
    EXPECT_FALSE(stop_.is_cancelled());
    EXPECT_TRUE(on_gtk_thread<bool>([] { return click_quit_dialog_button("Cancel"); }).value_or(false));
    EXPECT_TRUE(eventually([] { return !quit_dialog_shown(); }));
    devices_active_ = false;
    ASSERT_TRUE(bus_.click(item_, "Quitter"));
    expect_tray_ended();
    EXPECT_TRUE(eventually([&] { return bus_.item_text(item_, "Status") != "Active"; }));
}

}  // namespace
}  // namespace kestrino::service::tray
