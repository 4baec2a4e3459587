/*
 * Tests how the hub's services are assembled, started, stopped by a signal and joined. In the
 * assembly tests settings() yields the config service over temporary folders, app_new() builds the
 * App from it, and app_start() or app_run() takes over from there. The tests of join_services()
 * and shutdown_on_ctrl_c() need just an io_context, a cancellation token and a log captured as
 * text. Where a test must look at an unfinished state it drives the io_context with poll(), which
 * does not block, and later with run(), so the order of these calls matters.
 */
#include "app/app.hpp"

#include "core/app_paths.hpp"
#include "app/command_line.hpp"
#include "logger/log_channel.hpp"
#include "service/config/config_service.hpp"
#include "service/status/status_service.hpp"
#include "support/app_paths_under.hpp"
#include "support/capturing_logger.hpp"
#include "support/temp_dir.hpp"
#include "testbed/netns.hpp"
#include "util/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <csignal>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrino::app {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::IsEmpty;

// Settings over folders of the test's own. The services are built inside the hub namespace of a
// test bed, so that nothing they open reaches the machine's own network.
class AppAssembly : public testbed::NetnsTest {
protected:
    core::AppPaths paths() const { return test::app_paths_under(root_.path()); }

    // With create_dirs false no folder is made, so a test can create the ones it wants and leave
    // the rest missing. A failure to create them is recorded but does not end the helper: ASSERT
    // cannot be used in a function that returns a value.
    std::shared_ptr<service::config::ConfigService> settings(core::CliArgs args = {}, bool create_dirs = true) const {
        auto p = paths();
        if (create_dirs) {
            EXPECT_TRUE(core::app_paths_create_dirs(p));
        }
        return service::config::config_service_new(std::move(args), std::move(p), log_);
    }

    test::TempDir root_;
    // Declared before log_, whose initializer takes this stream; in the other order the logger
    // would be handed a stream not yet constructed.
    std::ostringstream log_text_;
    std::shared_ptr<spdlog::logger> log_ = test::capturing_logger(log_text_, "kestrino::app");
};

TEST_F(AppAssembly, BuildsEveryServiceWithTheFirstStorageStatus) {
    testbed::run_in(bed().hub(), [&] {
        // The services' pool jobs report to the runtime's io threads: both come from one runtime.
        util::Runtime runtime{1, 1};
        auto built = app_new(settings(core::CliArgs{.skip_storage_check = true}), runtime.executor(), runtime.blocking());
        // A failed ASSERT returns from the lambda, so *built is not reached when there is no App.
        ASSERT_TRUE(built) << built.error().report();
        const App& app = *built;
        EXPECT_TRUE(app.config && app.db && app.device && app.discovery && app.gateway && app.storage &&
                    app.backup && app.tesselo && app.status && app.web);

        // No app_start() comes before this, so the storage figures have to be available from the
        // assembly alone.
        const auto snapshot = runtime.block_on(app.status->status_snapshot());
        EXPECT_GT(snapshot.storage.total_space, 0u);
        EXPECT_TRUE(snapshot.storage.is_above_safety_limit);  // skipping the check reports the limit reached
    });
}

TEST_F(AppAssembly, StopsWhenTheImagesVolumeCannotBeFound) {
    testbed::run_in(bed().hub(), [&] {
        asio::thread_pool blocking{1};
        asio::io_context io;
        auto config = settings({}, false);  // no images folder to resolve
        fs::create_directories(paths().data_dir);  // the database's folder
        auto built = app_new(config, io.get_executor(), blocking);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().message(), "Failed to find mount point for the image filesystem");
        // The message names the step that failed; the reason beneath it has to stay readable in
        // the causes.
        EXPECT_THAT(built.error().causes(), testing::Not(IsEmpty()));
    });
}

TEST_F(AppAssembly, RunReturnsTheAssemblyErrorBeforeAnyTaskAndKeepsTheTemporaryFolder) {
    testbed::run_in(bed().hub(), [&] {
        auto config = settings({}, false);
        fs::create_directories(paths().temp_dir);
        fs::create_directories(paths().data_dir);
        util::Runtime runtime{2, 2};
        auto lines = logger::make_log_channel();
        // The second half of the channel is moved out; the first stays in lines and so exists for
        // the whole run.
        auto ran = runtime.block_on(app_run(std::move(lines.second), config, runtime.blocking()));
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().message(), "Failed to find mount point for the image filesystem");
        EXPECT_TRUE(fs::is_directory(paths().temp_dir));
    });
}

// The watcher ends as soon as it has cancelled the token; a second Ctrl+C while the services still
// stop must change nothing (before the fix it ended this very test process).
TEST_F(AppAssembly, SecondSignalDuringShutDownChangesNothing) {
    testbed::run_in(bed().hub(), [&] {
        asio::thread_pool blocking{1};
        asio::io_context io;
        // Holds the blocking pool, and with it the tray and the last save, so the shut-down stays
        // unfinished until the second signal has arrived.
        std::promise<void> gate;
        // The pool has one thread, so this single job makes later ones queue behind it. The gate
        // is declared after the pool and so destroyed before it: if an ASSERT returns early, the
        // broken promise makes the future ready and this job ends, which the pool needs to be
        // joined.
        asio::post(blocking, [opened = gate.get_future()] { opened.wait(); });

        auto built = app_new(settings(), io.get_executor(), blocking,
                             AppOptions{.tray_log_lines = logger::make_log_channel().second});
        ASSERT_TRUE(built) << built.error().report();
        ASSERT_NE(built->tray, nullptr);
        auto joining = app_start(std::make_shared<App>(std::move(*built)), io.get_executor(), blocking);
        io.poll();
        ASSERT_EQ(std::raise(SIGINT), 0);
        // Repeats until a pass runs no handler; by then the shut-down has gone as far as it can
        // while the pool is held.
        while (io.poll() > 0) {
        }
        ASSERT_FALSE(joining.is_finished());
        ASSERT_EQ(std::raise(SIGINT), 0);
        while (io.poll() > 0) {
        }

        // Frees the pool's thread for the queued jobs; run() then returns once the io_context has
        // no work left.
        gate.set_value();
        io.run();
        EXPECT_TRUE(joining.is_finished());
    });
}

TEST(JoinServices, EndsOnlyAfterEveryTaskAndLogsEachFailureByName) {
    asio::io_context io;
    std::ostringstream log_text;
    util::CancellationToken stop;
    // The co_return is never reached but makes the lambda a coroutine, so the exception is thrown
    // when the task runs and not at the call of fails().
    auto fails = [](const char* what) -> asio::awaitable<void> {
        throw std::runtime_error{what};
        co_return;
    };
    auto waits = [](util::CancellationToken token) -> asio::awaitable<void> { co_await token.wait(); };
    std::vector<ServiceTask> tasks;
    tasks.push_back({"storage", util::spawn(io.get_executor(), fails("disk gone"))});
    tasks.push_back({"status", util::spawn(io.get_executor(), waits(stop))});
    tasks.push_back({"gateway", util::spawn(io.get_executor(), fails("socket closed"))});
    auto joined = util::spawn(io.get_executor(),
                              join_services(std::move(tasks), test::capturing_logger(log_text, "kestrino::app")));

    io.poll();
    EXPECT_FALSE(joined.is_finished());  // one task still runs
    stop.cancel();
    io.run();
    ASSERT_TRUE(joined.is_finished());
    bool clean = false;
    // The handle and the flag are parameters, not captures: the lambda is a temporary that is gone
    // after this statement, while the coroutine keeps its parameters in its own frame. The flag
    // turns true only if the join ends without an exception.
    util::spawn(io.get_executor(), [](util::JoinHandle<void> j, bool& ok) -> asio::awaitable<void> {
        co_await j.join();
        ok = true;
    }(std::move(joined), clean));
    // The last run() ended for lack of work and left the io_context stopped; without restart() the
    // next run() would return at once and the new coroutine would not start.
    io.restart();
    io.run();
    EXPECT_TRUE(clean);
    EXPECT_THAT(log_text.str(), HasSubstr("Failed to run storage task: disk gone"));
    EXPECT_THAT(log_text.str(), HasSubstr("Failed to run gateway task: socket closed"));
    EXPECT_THAT(log_text.str(), testing::Not(HasSubstr("status")));
}

class CtrlC : public testing::TestWithParam<int> {};

TEST_P(CtrlC, SignalCancelsTheToken) {
    asio::io_context io;
    std::ostringstream log_text;
    util::CancellationToken stop;
    // Has to exist before std::raise(): with no handler installed, either signal would end the
    // test process.
    auto signals = std::make_unique<platform::TerminationSignals>(io.get_executor());
    std::raise(GetParam());  // kept for the wait, as one that arrives before the watcher runs
    util::spawn(io.get_executor(), shutdown_on_ctrl_c(stop, std::move(signals), test::capturing_logger(log_text, "kestrino::app")));
    io.run();
    EXPECT_TRUE(stop.is_cancelled());
    EXPECT_EQ(log_text.str(), "");
}

INSTANTIATE_TEST_SUITE_P(Watcher, CtrlC, testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string{info.param == SIGINT ? "sigint" : "sigterm"}; });

TEST(CtrlCWatcher, EndsQuietlyWhenTheTokenIsCancelledElsewhere) {
    asio::io_context io;
    std::ostringstream log_text;
    util::CancellationToken stop;
    auto watcher = util::spawn(io.get_executor(),
                               shutdown_on_ctrl_c(stop, std::make_unique<platform::TerminationSignals>(io.get_executor()),
                                                  test::capturing_logger(log_text, "kestrino::app")));
    io.poll();
    EXPECT_FALSE(watcher.is_finished());
    stop.cancel();
    io.run();
    EXPECT_TRUE(watcher.is_finished());
    EXPECT_EQ(log_text.str(), "");
}

TEST(CtrlCWatcher, FailureToListenIsLoggedAndStopsTheHub) {
    asio::io_context io;
    std::ostringstream log_text;
    util::CancellationToken stop;
    auto signals = std::make_unique<platform::TerminationSignals>(io.get_executor());
    // The watcher takes ownership, so this pointer may be used only while the watcher still runs,
    // as it does at the cancel() below.
    auto* listening = signals.get();
    util::spawn(io.get_executor(), shutdown_on_ctrl_c(stop, std::move(signals), test::capturing_logger(log_text, "kestrino::app")));
    io.poll();  // the watcher now waits for a signal
    // Ends the wait with an error although no signal came and the token is untouched. The watcher
    // has to log this and cancel the token itself, since nothing could ask the hub to stop by
    // signal any more.
    listening->cancel();
    io.run();
    EXPECT_TRUE(stop.is_cancelled());
    EXPECT_THAT(log_text.str(), testing::StartsWith("error Failed to wait for ctrl+c: "));
}

}  // namespace
}  // namespace kestrino::app
