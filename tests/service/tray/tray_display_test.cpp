// The tray on a real X display: Xvfb with an XEmbed tray host, driven with xdotool.
#include "service/tray/log_window.hpp"
#include "service/tray/tray_service.hpp"

#include "service/config/config_service.hpp"
#include "service/tray/x_display.hpp"
#include "support/app_paths_under.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/gcc12_bogus_warning.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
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

class DisplayEnvironment : public testing::Environment {
public:
    void SetUp() override {
        display_ = std::make_unique<test::XDisplay>();
        if (!display_->why_not()) {
            ::setenv("DISPLAY", display_->name().c_str(), 1);
            ::unsetenv("WAYLAND_DISPLAY");
            ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus on the test display
            display = display_.get();
        }
    }
    void TearDown() override {
        display = nullptr;
        display_.reset();
    }

private:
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
        if (display == nullptr) GTEST_SKIP() << "no test display: Xvfb or trayer could not start";
    }
};

TEST_F(TrayOnADisplay, LogViewerKeepsTheNewestLinesAndHidesWhenClosed) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    {
        LogWindow window{5};
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window.window())), "Kestrino Log Viewer");
        EXPECT_FALSE(gtk_widget_get_visible(window.window()));
        int width = 0;
        int height = 0;
        gtk_window_get_default_size(GTK_WINDOW(window.window()), &width, &height);
        EXPECT_EQ(width, 800);
        EXPECT_EQ(height, 600);

        for (int i = 0; i < 8; ++i) window.append_line("line " + std::to_string(i) + "\n");
        EXPECT_EQ(window.text(), "line 3\nline 4\nline 5\nline 6\nline 7\n");
        window.append_line("two\nlines\n");  // a message of two lines counts as two
        EXPECT_EQ(window.text(), "line 5\nline 6\nline 7\ntwo\nlines\n");

        window.show();
        EXPECT_TRUE(gtk_widget_get_visible(window.window()));
        gtk_window_close(GTK_WINDOW(window.window()));
        while (gtk_events_pending()) gtk_main_iteration();
        EXPECT_FALSE(gtk_widget_get_visible(window.window()));  // hidden, not destroyed
        window.append_line("later\n");
        window.show();
        EXPECT_TRUE(gtk_widget_get_visible(window.window()));
        EXPECT_EQ(window.text(), "line 6\nline 7\ntwo\nlines\nlater\n");
    }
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
        if (IsSkipped()) return;
        log_->set_level(spdlog::level::trace);
        // The launchers find this `xdg-open` first; it only notes what it was asked to open.
        fs::create_directories(dir_ / "bin");
        std::ofstream{dir_ / "bin/xdg-open"} << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened_.string() + "'\n";
        fs::permissions(dir_ / "bin/xdg-open", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        env_.set("PATH", (dir_ / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
        fs::create_directories(paths_.translations_dir);
        std::ofstream{paths_.translations_dir / "fr.json"} << R"({"Quit": "Quitter"})";
        config_ = config::config_service_new(app::CliArgs{}, paths_, log_);
        ASSERT_TRUE(config_->config_set_language("en"));
        runtime_ = std::thread{[this] { ioc_.run(); }};

        auto [sender, receiver] = logger::make_log_channel();
        line_sender_.emplace(std::move(sender));
        tray_ = std::thread{[this, lines = std::move(receiver)]() mutable {
            tray_main(TrayInputs{
                .config = config_,
                .lines = std::move(lines),
                .upload_devices =
                    [this] {
                        std::vector<db::UploadDevice> rows(1);
                        if (devices_active_) rows[0].last_image_received_by_kestrino = util::LocalDateTime::now();
                        return util::Result<std::vector<db::UploadDevice>>{rows};
                    },
                .stop = stop_,
                .executor = ioc_.get_executor(),
                .log = log_,
            });
            returned_ = true;
        }};
        ASSERT_TRUE(eventually([] { return display->embedded_icon().has_value(); })) << "the icon was not embedded";
    }

    void TearDown() override {
        stop_.cancel();
        if (tray_.joinable()) tray_.join();
        work_.reset();
        if (runtime_.joinable()) runtime_.join();
        for (const auto& m : sink_->messages()) EXPECT_THAT(m, testing::Not(testing::StartsWith("error"))) << m;
    }

    // Ends as the hub's other services would see it: the token cancelled, the tray thread gone.
    void expect_tray_ended() {
        EXPECT_TRUE(eventually([&] { return stop_.is_cancelled(); }));
        EXPECT_TRUE(eventually([&] { return returned_.load(); }));
        tray_.join();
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
    app::AppPaths paths_ = test::app_paths_under(dir_.path());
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
    std::thread tray_;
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

}  // namespace
}  // namespace kestrino::service::tray
