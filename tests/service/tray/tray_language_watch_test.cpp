/*
 * Runs the coroutine that turns language notifications into LanguageChanged events, and the whole
 * tray service on a machine without a display. The test thread drives the io_context itself, so
 * nothing in a coroutine moves until a test calls one of the run functions. A wake-up goes from
 * the Notify through the watch into the event queue, and the cancellation token is what ends the
 * watch. Tests see that end through a shared flag.
 */
#include "service/tray/tray_language_watch.hpp"
#include "service/tray/tray_service.hpp"

#include "service/config/config_service.hpp"
#include "support/app_paths_under.hpp"
#include "support/capturing_logger.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <vector>

namespace kestrino::service::tray {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `ioc` until `done` holds; false after a generous deadline.
bool run_until(asio::io_context& ioc, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Short slices, so that the condition is looked at again about every 10 ms. It is
        // evaluated on the thread that runs the handlers, between slices, and can read plain flags
        // without locking.
        ioc.run_for(10ms);
    }
    return true;
}

class TrayLanguageWatchTest : public testing::Test {
protected:
    // Only schedules the coroutine; it first runs when ioc_ does. The token passed along shares
    // its state with stop_, so cancelling stop_ later reaches the watch.
    void start(TrayEventSender sender) {
        asio::co_spawn(ioc_, watch_then_mark(std::move(sender), stop_, notify_, ended_), asio::detached);
    }

    // A plain coroutine function: its parameters live in its frame, unlike a lambda's captures.
    static asio::awaitable<void> watch_then_mark(TrayEventSender sender, util::CancellationToken stop,
                                                 std::shared_ptr<util::Notify> notify, std::shared_ptr<bool> ended) {
        co_await tray_language_watch(std::move(sender), std::move(stop), std::move(notify));
        *ended = true;
    }

    bool run_until(const std::function<bool()>& done) { return tray::run_until(ioc_, done); }

    // Declared first and so destroyed last. A coroutine still suspended then goes with it, after
    // the other members are gone, which is why its frame holds its own shared pointers to the
    // Notify and the flag.
    asio::io_context ioc_;
    util::CancellationToken stop_;
    std::shared_ptr<util::Notify> notify_ = std::make_shared<util::Notify>();
    std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);
};

TEST_F(TrayLanguageWatchTest, QueuesAChangeForEachWakeUpAndRetriesAFullQueue) {
    // Room for two events, so two sends are enough to fill it.
    auto queue = make_tray_event_queue(2);
    start(queue.sender);
    std::vector<TrayEvent> got;
    // Returns the running total, not the number just taken: the waits below are for 1 and then 3.
    auto take = [&] {
        while (auto e = queue.receiver.try_receive()) got.push_back(*e);
        return got.size();
    };

    notify_->notify_one();
    ASSERT_TRUE(run_until([&] { return take() == 1; }));

    // With the queue full the change waits, and arrives once there is room.
    ASSERT_EQ(queue.sender.try_send(TrayEvent::ShowView), TraySendResult::sent);
    ASSERT_EQ(queue.sender.try_send(TrayEvent::ShowView), TraySendResult::sent);
    notify_->notify_one();
    // Nobody receives for two retry periods, so the watch has to keep the change through failed
    // attempts.
    ioc_.run_for(2 * kLanguageRetry);
    // This ShowView is taken by hand and never enters got. It frees a place for the waiting
    // change, and got ends with three entries: the first change, the other ShowView and the second
    // change.
    ASSERT_EQ(queue.receiver.try_receive(), TrayEvent::ShowView);
    ASSERT_TRUE(run_until([&] { return take() == 3; }));
    EXPECT_THAT(got, testing::ElementsAre(TrayEvent::LanguageChanged, TrayEvent::ShowView, TrayEvent::LanguageChanged));
    EXPECT_FALSE(*ended_);

    stop_.cancel();
    EXPECT_TRUE(run_until([&] { return *ended_; }));
}

TEST_F(TrayLanguageWatchTest, AClosedQueueIsIgnoredUntilTheCancellation) {
    auto queue = make_tray_event_queue();
    auto sender = queue.sender;
    { auto gone = std::move(queue.receiver); }
    start(sender);
    notify_->notify_one();
    ioc_.run_for(50ms);
    // The second wake-up shows that the watch went on waiting after its first event met a closed
    // queue.
    notify_->notify_one();
    ioc_.run_for(50ms);
    EXPECT_FALSE(*ended_);
    stop_.cancel();
    EXPECT_TRUE(run_until([&] { return *ended_; }));
}

TEST(TrayHeadless, WithoutADisplayTheTrayLogsOneErrorAndReturns) {
    test::ScopedEnv env;
    // With both variables unset GTK finds neither an X11 nor a Wayland display, so its
    // initialization fails even on a developer's desktop.
    env.unset("DISPLAY");
    env.unset("WAYLAND_DISPLAY");
    test::TempDir dir;
    std::ostringstream lines;
    auto log = test::capturing_logger(lines, "kestrino::service::tray");
    auto config = config::config_service_new(core::CliArgs{}, test::app_paths_under(dir.path()), log);
    auto [line_sender, line_receiver] = logger::make_log_channel();
    asio::io_context ioc;
    asio::thread_pool blocking{1};
    // Stays false unless the service calls the statistics reader, which a run that fails at
    // startup must not do.
    bool read_stats = false;
    util::CancellationToken stop;

    TrayService tray{config,
                     std::move(line_receiver),
                     [&] {
                         read_stats = true;
                         return util::Result<std::vector<db::UploadDevice>>{std::vector<db::UploadDevice>{}};
                     },
                     ioc.get_executor(),
                     blocking,
                     log};
    bool ended = false;
    asio::co_spawn(ioc, tray.run(stop), [&](const std::exception_ptr&) { ended = true; });
    // The run waits for the language watch it started, which only the token ends: ending with the
    // token untouched shows that none was started.
    ASSERT_TRUE(run_until(ioc, [&] { return ended; }));

    // Compares the whole log, so a second message would fail the test as well.
    EXPECT_EQ(lines.str(), "error Failed to initialize GTK: Failed to initialize GTK\n");
    EXPECT_FALSE(stop.is_cancelled());  // released, not cancelled
    EXPECT_FALSE(read_stats);
    line_sender.send("after\n");  // a send with the receiver gone is dropped quietly
}

}  // namespace
}  // namespace kestrino::service::tray
