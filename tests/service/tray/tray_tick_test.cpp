/*
 * Checks the rule that decides between quitting at once and asking first, and the periodic tick
 * that carries log lines and tray events to the widgets. A tick looks at the cancellation token
 * first, then passes on up to sixteen log lines, then handles up to sixteen events. Quit events go
 * through the quit rule, which either cancels the token or opens a dialog, and the tick after a
 * cancellation ends the main loop. A recording view stands in for the widgets, and the clock is
 * fixed at kNow so that ages are exact.
 */
#include "service/tray/quit_rule.hpp"
#include "service/tray/tray_tick.hpp"

#include "support/capturing_logger.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrino::service::tray {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using TimePoint = util::LocalDateTime::TimePoint;

// 2026-03-01 12:00:00 UTC.
const TimePoint kNow = TimePoint{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}} + 12h;

// The hour does not shift the moment itself: the cases below expect a row stamped kNow - 299s to
// count as 299 seconds old.
util::LocalDateTime at(TimePoint t) { return util::LocalDateTime{t, std::chrono::hours{1}}; }

// Takes ages counted back from kNow. nullopt leaves the timestamp unset, and a negative age lies
// in the future: -3600s becomes 13:00 UTC.
db::UploadDevice device(std::optional<std::chrono::nanoseconds> image_ago,
                        std::optional<std::chrono::nanoseconds> exchange_ago) {
    db::UploadDevice row{.article_number = "V3S", .serial_number = "1"};
    if (image_ago) row.last_image_received_by_kestrino = at(kNow - *image_ago);
    if (exchange_ago) row.last_data_exchanged_with_tesselo = at(kNow - *exchange_ago);
    return row;
}

// The limit is exclusive: 299.999 s still asks, 300 s quits. Either timestamp is enough, and so is
// one active device among several. A timestamp in the future counts as active, so a clock that was
// set back leads to a question and not to a silent quit.
TEST(QuitRule, AskesWhileADeviceWasActiveWithinTheLastFiveMinutes) {
    using std::nullopt;
    struct Case {
        std::string name;
        std::vector<db::UploadDevice> rows;
        QuitDecision decision;
    };
    const std::vector<Case> cases{
        {"no rows", {}, QuitDecision::quit_now},
        {"never active", {device(nullopt, nullopt)}, QuitDecision::quit_now},
        {"image 299 s ago", {device(299s, nullopt)}, QuitDecision::confirm},
        {"image 299.999 s ago", {device(299'999ms, nullopt)}, QuitDecision::confirm},
        {"image 300 s ago", {device(300s, nullopt)}, QuitDecision::quit_now},
        {"image 300.5 s ago", {device(300'500ms, nullopt)}, QuitDecision::quit_now},
        {"image a day ago", {device(24h, nullopt)}, QuitDecision::quit_now},
        {"image just now", {device(0s, nullopt)}, QuitDecision::confirm},
        {"image in the future", {device(-3600s, nullopt)}, QuitDecision::confirm},
        {"exchange 10 s ago", {device(nullopt, 10s)}, QuitDecision::confirm},
        {"exchange 300 s ago", {device(nullopt, 300s)}, QuitDecision::quit_now},
        {"old image, recent exchange", {device(1h, 299s)}, QuitDecision::confirm},
        {"both old", {device(1h, 301s)}, QuitDecision::quit_now},
        {"one of several active", {device(1h, nullopt), device(nullopt, nullopt), device(5s, nullopt)},
         QuitDecision::confirm},
    };
    // One log for the whole table, checked once at the end, because a successful read must not log
    // anything whatever the decision.
    std::ostringstream lines;
    auto log = test::capturing_logger(lines, "kestrino::service::tray");
    for (const auto& c : cases) {
        const UploadDevicesReader read = [&] { return util::Result<std::vector<db::UploadDevice>>{c.rows}; };
        EXPECT_EQ(quit_decision(read, kNow, *log), c.decision) << c.name;
    }
    EXPECT_EQ(lines.str(), "");
}

// Without statistics it is unknown whether a device is active, so the rule takes the cautious
// branch and asks.
TEST(QuitRule, UnreadableStatisticsAskInsteadOfQuittingAndAreLogged) {
    std::ostringstream lines;
    auto log = test::capturing_logger(lines, "kestrino::service::tray");
    const UploadDevicesReader read = [] {
        return util::Result<std::vector<db::UploadDevice>>{
            util::Error{"database is locked"}.context("Failed to get all upload devices")};
    };
    EXPECT_EQ(quit_decision(read, kNow, *log), QuitDecision::confirm);
    // The context comes before its cause in the logged chain, hence the start of the line is
    // checked for one and the rest for the other.
    EXPECT_THAT(lines.str(), testing::StartsWith("error Failed to get all upload devices"));
    EXPECT_THAT(lines.str(), testing::HasSubstr("database is locked"));
}

// Records what the tick asks of the widgets.
class RecordingView final : public TrayView {
public:
    void append_log_line(std::string_view line) override { calls.push_back("line " + std::string{line}); }
    void show_log_window() override { calls.push_back("show window"); }
    void show_quit_dialog(util::CancellationToken stop) override {
        calls.push_back("dialog");
        // Kept so that a test can act as the user pressing Quit in a particular dialog.
        dialog_tokens.push_back(std::move(stop));
    }
    void set_menu_text(std::string_view id, std::string_view text) override {
        calls.push_back("menu " + std::string{id} + "=" + std::string{text});
    }
    void quit_main_loop() override { calls.push_back("quit loop"); }

    // Hands over the calls and leaves the list empty, so each check sees just what happened since
    // the last one. dialog_tokens is not reset and keeps growing over a test.
    std::vector<std::string> take() { return std::exchange(calls, {}); }

    // Public because the fixture's launcher actions write here too. One list for both shows the
    // order between widget calls and launches.
    std::vector<std::string> calls;
    std::vector<util::CancellationToken> dialog_tokens;
};

class TrayTickTest : public testing::Test {
protected:
    TrayTickTest() {
        auto [sender, receiver] = logger::make_log_channel();
        line_sender_.emplace(std::move(sender));
        // The tick takes over both receiving ends while the fixture keeps the senders. The actions
        // read stats_ and language_ through this at call time, so a test can change them between
        // two ticks.
        tick_.emplace(std::move(receiver), std::move(queue_.receiver), stop_,
                      TrayActions{
                          .open_logs_dir = [this] { view_.calls.push_back("open logs"); },
                          .open_web_view = [this] { view_.calls.push_back("open view"); },
                          .upload_devices = [this] { return stats_; },
                          .now = [] { return kNow; },
                      },
                      TrayTranslations{[this] { return dir_ / language_; }}, view_, log_);
    }

    void send(std::initializer_list<TrayEvent> events) {
        // A fatal assertion in a helper returns from the helper only; the calling test goes on and
        // is still marked as failed.
        for (auto e : events) ASSERT_EQ(queue_.sender.try_send(e), TraySendResult::sent);
    }

    test::TempDir dir_;
    std::string language_ = "de.json";
    std::ostringstream lines_;
    std::shared_ptr<spdlog::logger> log_ = test::capturing_logger(lines_, "kestrino::service::tray");
    util::CancellationToken stop_;
    TrayEventQueue queue_ = make_tray_event_queue();
    RecordingView view_;
    util::Result<std::vector<db::UploadDevice>> stats_{std::vector<db::UploadDevice>{}};
    std::optional<logger::LogLineSender> line_sender_;
    // Last member, so it is destroyed first, while the view and the other members it works with
    // still exist. It is optional because its receiver is only made in the constructor's body.
    std::optional<TrayTick> tick_;
};

TEST_F(TrayTickTest, ShowsAtMostSixteenLinesATickInTheOrderWritten) {
    // Forty lines need three ticks, 16 + 16 + 8. Lines over the limit wait for the next tick and
    // are not lost. The fourth tick finds nothing and must still return true.
    for (int i = 0; i < 40; ++i) line_sender_->send("line " + std::to_string(i) + "\n");
    std::vector<std::size_t> per_tick;
    std::vector<std::string> shown;
    for (int t = 0; t < 4; ++t) {
        ASSERT_TRUE(tick_->tick());
        auto calls = view_.take();
        per_tick.push_back(calls.size());
        shown.insert(shown.end(), calls.begin(), calls.end());
    }
    EXPECT_THAT(per_tick, ElementsAre(16u, 16u, 8u, 0u));
    ASSERT_EQ(shown.size(), 40u);
    // The first "line" is the recorder's prefix and the second belongs to the text sent, whose
    // newline is passed on unchanged.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(shown[i], "line line " + std::to_string(i) + "\n");
}

TEST_F(TrayTickTest, HandlesAtMostSixteenEventsATickInQueueOrder) {
    // Eight rounds of two events make sixteen, which one tick must handle completely.
    for (int i = 0; i < 8; ++i) send({TrayEvent::ShowLogWindow, TrayEvent::ShowView});
    ASSERT_TRUE(tick_->tick());
    EXPECT_EQ(view_.take().size(), 16u);
    send({TrayEvent::ShowLogFolder, TrayEvent::ShowLogWindow});
    ASSERT_TRUE(tick_->tick());
    EXPECT_THAT(view_.take(), ElementsAre("open logs", "show window"));
}

TEST_F(TrayTickTest, QuitWithoutActivityCancelsAtOnceAndTheRestOfTheTickStillRuns) {
    line_sender_->send("a\n");
    send({TrayEvent::Quit, TrayEvent::ShowLogWindow});
    // The tick that cancels the token still returns true and goes on to the event behind Quit. The
    // loop ends only when the next tick sees the token.
    ASSERT_TRUE(tick_->tick());
    EXPECT_TRUE(stop_.is_cancelled());
    EXPECT_THAT(view_.take(), ElementsAre("line a\n", "show window"));

    // The next tick ends the main loop and nothing else: the waiting line stays unread.
    line_sender_->send("b\n");
    EXPECT_FALSE(tick_->tick());
    EXPECT_THAT(view_.take(), ElementsAre("quit loop"));
    EXPECT_EQ(lines_.str(), "");
}

TEST_F(TrayTickTest, QuitWhileActiveOrWithUnreadableStatisticsOpensADialogPerRequest) {
    // Ten seconds is inside the five minutes, so Quit has to ask. Two requests in one tick give
    // two dialogs; they are not merged.
    stats_ = std::vector<db::UploadDevice>{device(10s, std::nullopt)};
    send({TrayEvent::Quit, TrayEvent::Quit});
    ASSERT_TRUE(tick_->tick());
    EXPECT_FALSE(stop_.is_cancelled());
    EXPECT_THAT(view_.take(), ElementsAre("dialog", "dialog"));

    // Replaces the rows with an error, which the next Quit reads. The token must stay untouched
    // although the statistics failed.
    stats_ = util::Error{"Failed to get all upload devices: disk I/O error"};
    send({TrayEvent::Quit});
    ASSERT_TRUE(tick_->tick());
    EXPECT_FALSE(stop_.is_cancelled());
    EXPECT_THAT(view_.take(), ElementsAre("dialog"));
    EXPECT_EQ(lines_.str(), "error Failed to get all upload devices: disk I/O error\n");

    // The dialog's Quit cancels the hub's one token.
    ASSERT_EQ(view_.dialog_tokens.size(), 3u);
    // The second of the three dialogs is enough: each was given a token tied to the same state as
    // stop_.
    view_.dialog_tokens[1].cancel();
    EXPECT_TRUE(stop_.is_cancelled());
}

TEST_F(TrayTickTest, LanguageChangeReloadsAndRelabelsEveryItemInMenuOrder) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // tick reads it.
    std::ofstream{dir_ / "de.json"} << R"({"Quit": "Beenden", "Show view": "Ansicht"})";
    send({TrayEvent::LanguageChanged});
    ASSERT_TRUE(tick_->tick());
    // Items are addressed by their fixed English id and only the text changes. The two labels
    // missing from the file are set as well, to English, so that no text of an earlier language
    // stays behind.
    EXPECT_THAT(view_.take(), ElementsAre("menu Show view=Ansicht", "menu Show log window=Show log window",
                                          "menu Show log folder=Show log folder", "menu Quit=Beenden"));
    EXPECT_EQ(lines_.str(), "info Language changed\n");

    lines_.str("");
    language_ = "fr.json";  // no such file: back to English
    send({TrayEvent::LanguageChanged});
    ASSERT_TRUE(tick_->tick());
    EXPECT_THAT(view_.take(), ElementsAre("menu Show view=Show view", "menu Show log window=Show log window",
                                          "menu Show log folder=Show log folder", "menu Quit=Quit"));
    // "Language changed" is logged before the reload, so the warning about the missing file
    // follows it.
    EXPECT_EQ(lines_.str(), "info Language changed\nwarning Could not load translation Some(\"" +
                                (dir_ / "fr.json").string() + "\")\n");
}

TEST_F(TrayTickTest, UnknownEventsAreLoggedAndTheLaunchersCalled) {
    send({TrayEvent::Unknown, TrayEvent::ShowView, TrayEvent::ShowLogFolder});
    ASSERT_TRUE(tick_->tick());
    EXPECT_THAT(view_.take(), ElementsAre("open view", "open logs"));
    // The event carries no id, so the message has none, and nothing is asked of the view for it.
    EXPECT_EQ(lines_.str(), "warning Unhandled message\n");
}

TEST_F(TrayTickTest, ACancelledTokenEndsTheLoopBeforeAnyLineOrEvent) {
    line_sender_->send("x\n");
    send({TrayEvent::ShowLogWindow});
    stop_.cancel();
    // The line and the event sent above are left where they are; "quit loop" is the only call.
    EXPECT_FALSE(tick_->tick());
    EXPECT_THAT(view_.take(), ElementsAre("quit loop"));
}

}  // namespace
}  // namespace kestrino::service::tray
