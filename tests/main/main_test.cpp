#include "main/hub_process.hpp"
#include "platform/folder_claim.hpp"
#include "support/bed_unavailable.hpp"
#include "support/child_environment.hpp"
#include "support/ended_process.hpp"
#include "support/temp_dir.hpp"
#include "testbed/netns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrino {
namespace {

namespace fs = std::filesystem;
using test::Finished;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using testing::UnorderedElementsAreArray;

// The lines that show every service task running: from here on a signal stops the hub in order.
// These runs have no display: the tray reports that GTK cannot start, and the hub runs on without it.
const std::vector<std::string> kStartedLines{
    "Config service started", "Storage service started", "Receiver service started",
    "Tesselo service started", "Status service started", "Web service started",
    "Open API docs at http://localhost:8080/docs/", "Failed to initialize GTK: Failed to initialize GTK",
};

const std::vector<std::string> kStoppedLines{
    "Config service stopped",  "Storage service stopped",   "Receiver service stopped",
    "Tesselo service stopped", "Status service stopped",    "Discovery service stopped",
    "Web service stopped",
};

// The real program, started with a home, XDG folders, a temporary folder and a PATH of the test's
// own; the `xdg-open` on that PATH only records what it was asked to open.
class KestrinoProcess : public testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"home", "data", "cache", "tmp", "run", "bin"}) fs::create_directory(root_ / d);
        fs::permissions(root_ / "run", fs::perms::owner_all);
        const auto opener = root_ / "bin/xdg-open";
        test::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened_.string() + "'\n");
        fs::permissions(opener, fs::perms::owner_all);
    }

    std::vector<std::string> environment(const std::vector<std::string>& extra) const {
        auto env = test::own_folders_environment(root_.path());
        const char* path = std::getenv("PATH");
        env.push_back("PATH=" + (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    // For runs that end before any service exists: no namespace needed.
    Finished run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
        std::vector<std::string> argv{KESTRINO_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::ChildProcess{argv, environment(extra_env), root_ / "stderr.txt"}.finish();
    }

    // The lines of a text, sorted: the outputs of one run get the same lines, but lines logged
    // at the same moment on two threads may reach each output in another order.
    static std::vector<std::string> sorted_lines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in{text};
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    bool nothing_created() const {
        for (const char* d : {"home", "data", "cache", "tmp"})
            if (!fs::is_empty(root_ / d)) return false;
        return true;
    }

    static unsigned mode_of(const fs::path& dir) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }

    std::string log_files_text() const {
        std::string text;
        for (const auto& e : fs::directory_iterator{logs_}) text += test::read_file(e.path());
        return text;
    }

    test::TempDir root_;
    const fs::path data_ = root_ / "data/kestrino/data";
    const fs::path logs_ = data_ / "logs";
    const fs::path opened_ = root_ / "opened.txt";
};

TEST_F(KestrinoProcess, HelpEndsWithStatusZeroBeforeAnyFolderExists) {
    const auto r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("Web service port"));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(nothing_created());
}

TEST_F(KestrinoProcess, UsageErrorEndsWithStatusTwoBeforeAnyFolderExists) {
    const auto r = run({"--port", "65536"});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("65536"));
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(nothing_created());
}

// A desktop launcher shows no output: the refusal of a link is in the log file as well, the only
// thing such a start leaves.
TEST_F(KestrinoProcess, LaunchUrlCannotRedirectTheCloudAddressAndTheLogFileSaysSo) {
    const auto r = run({"kestrino://open?--tesselo-url=https://cloud.example.net"});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("--tesselo-url is refused in a kestrino:// launch URL"));
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(fs::is_directory(logs_));
    EXPECT_EQ(test::log_messages(log_files_text()),
              std::vector<std::string>{
                  "Refused the launch URL \"kestrino://open?--tesselo-url=https://cloud.example.net\": "
                  "--tesselo-url is refused in a kestrino:// launch URL, which any web page can open; give it "
                  "on the command line or in TESSELO_URL instead"});
    EXPECT_THAT(log_files_text(), HasSubstr("| ERROR Refused the launch URL"));
    EXPECT_EQ(mode_of(data_), 0700u);
    for (const char* d : {"images", "backups"}) EXPECT_FALSE(fs::exists(data_ / d)) << d;
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

// A link that asks for the help or the version is no refusal: nothing is written.
TEST_F(KestrinoProcess, VersionEndsWithStatusZeroBeforeAnyFolderExists) {
    const auto r = run({"kestrino://open?--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, testing::MatchesRegex("kestrino [0-9]+\\.[0-9]+\\.[0-9]+\n"));
    EXPECT_TRUE(nothing_created());
}

TEST_F(KestrinoProcess, DataFolderThatCannotBeCreatedEndsStartUpWithTheReport) {
    fs::create_directories(data_.parent_path());
    test::write_file(data_, "in the way");
    const auto r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, testing::StartsWith("Error: Failed to create data directory '" + data_.string() +
                                           "'\n\nCaused by:\n    "));
    EXPECT_EQ(r.out, "");  // nothing is logged before the folders exist
    EXPECT_FALSE(fs::exists(logs_));
}

// The whole hub, inside the hub namespace of the program's test bed (its discovery broadcasts on
// every card it sees).
class KestrinoHub : public KestrinoProcess {
protected:
    void SetUp() override {
        if (auto why = testbed::NetnsBed::unavailable())
            KESTRINO_BED_UNAVAILABLE("network namespace test bed: " << *why);
        KestrinoProcess::SetUp();
        bed_ = &testbed::program_bed();
    }

    std::unique_ptr<test::ChildProcess> start(const std::vector<std::string>& extra_env = {},
                                              const char* err_name = "stderr.txt") {
        return start_with(environment(extra_env), err_name);
    }

    // With exactly the environment `env`.
    std::unique_ptr<test::ChildProcess> start_with(const std::vector<std::string>& env,
                                                   const char* err_name = "stderr.txt") {
        return std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"ip", "netns", "exec", bed_->hub(), KESTRINO_EXE}, env, root_ / err_name);
    }

    // Starts the hub, waits until every service task runs, stops it with `signal` and waits for
    // its end.
    Finished run_until_signal(int signal, const std::vector<std::string>& extra_env = {}) {
        auto hub = start(extra_env);
        EXPECT_TRUE(hub->wait_for_lines_ending(kStartedLines)) << "the hub did not start";
        hub->send_signal(signal);
        return hub->finish();
    }

    const testbed::NetnsBed* bed_ = nullptr;
};

class StopSignal : public KestrinoHub, public testing::WithParamInterface<int> {};

TEST_P(StopSignal, StopsEveryServiceWritesTheSettingsAndRemovesTheTemporaryFolder) {
    const auto r = run_until_signal(GetParam());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const auto messages = test::log_messages(r.out);
    ASSERT_GE(messages.size(), 4u) << r.out;
    EXPECT_EQ(messages[0], "Kestrino started");
    EXPECT_EQ(messages[1], "HTTPS Proxy is disabled");
    EXPECT_EQ(messages[2], "Running  migration 1 out of 1");  // a first start makes the database
    EXPECT_EQ(messages.back(), "Kestrino stopped");
    std::vector<std::string> services(messages.begin() + 3, messages.end() - 1);
    // The web root's line names a folder of the build; it is checked apart.
    const auto website = std::find_if(services.begin(), services.end(),
                                      [](const std::string& m) { return m.starts_with("Website dir "); });
    ASSERT_NE(website, services.end());
    // Beside the program's own folder, not the working directory: a launcher starts it anywhere.
    EXPECT_EQ(*website, "Website dir " + fs::path{KESTRINO_EXE}.parent_path().parent_path().string() + "/www/vantrel");
    services.erase(website);
    std::vector<std::string> expected = kStartedLines;
    expected.insert(expected.end(), kStoppedLines.begin(), kStoppedLines.end());
    EXPECT_THAT(services, UnorderedElementsAreArray(expected));
    // Every start line comes before the first stop line: the signal came only once all ran.
    const auto first_stop = std::find_if(services.begin(), services.end(),
                                         [](const std::string& m) { return m.ends_with(" stopped"); });
    EXPECT_TRUE(std::all_of(first_stop, services.end(), [](const std::string& m) { return m.ends_with(" stopped"); }));

    EXPECT_EQ(sorted_lines(log_files_text()), sorted_lines(r.out));
    EXPECT_THAT(test::read_file(data_ / "config.json"), HasSubstr("\"lastUsedPort\": 8080"));
    for (const char* dir : {"images", "backups"}) EXPECT_TRUE(fs::is_directory(data_ / dir)) << dir;
    EXPECT_TRUE(fs::is_directory(root_ / "cache/kestrino/cache/models"));
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));  // the temporary folder is gone
}

INSTANTIATE_TEST_SUITE_P(Hub, StopSignal, testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string{info.param == SIGINT ? "sigint" : "sigterm"}; });

TEST_F(KestrinoHub, SecondRunAppendsToTheHourlyFile) {
    const auto first = run_until_signal(SIGINT);
    ASSERT_EQ(first.status, 0) << first.err;
    const auto second = run_until_signal(SIGINT);
    ASSERT_EQ(second.status, 0) << second.err;
    // Within the hour both runs append to one file, else the second starts the next hour's file.
    EXPECT_EQ(sorted_lines(log_files_text()), sorted_lines(first.out + second.out));
}

TEST_F(KestrinoHub, SecondInstanceOpensTheBrowserAtTheLastUsedPortAndLeavesTheFirstRunning) {
    fs::create_directories(data_);
    test::write_file(data_ / "config.json", R"({"lastUsedPort": 8123})");
    auto first = start();
    ASSERT_TRUE(first->wait_for_lines_ending(kStartedLines));
    // The first hub saves the port its web service got (at most a second later) and opens it too.
    const auto saved_by = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    while (test::read_file(data_ / "config.json").find("\"lastUsedPort\": 8080") == std::string::npos &&
           std::chrono::steady_clock::now() < saved_by)
        std::this_thread::sleep_for(std::chrono::milliseconds{20});

    auto second = start({}, "second-stderr.txt")->finish();
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(test::log_messages(second.out), std::vector<std::string>{"Kestrino is already running, exiting..."});
    EXPECT_EQ(second.err, "");

    // The opener runs on after the second hub has ended; wait for its record.
    const std::string both = "http://localhost:8080\nhttp://localhost:8080\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    while (test::read_file(opened_) != both && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    EXPECT_EQ(test::read_file(opened_), both);

    first->send_signal(SIGINT);
    const auto r = first->finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(test::log_messages(r.out), Contains("Kestrino stopped"));
}

TEST_F(KestrinoHub, ProxyPasswordNeverReachesTheLog) {
    const auto r = run_until_signal(SIGINT, {"https_proxy=http://alice:s3cret@proxy.example.com:3128"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(test::log_messages(r.out), Contains("HTTPS Proxy set to 'http://alice@proxy.example.com:3128'"));
    EXPECT_THAT(r.out, Not(HasSubstr("s3cret")));
    EXPECT_THAT(log_files_text(), Not(HasSubstr("s3cret")));
}

TEST_F(KestrinoHub, ColoursStandardOutputButNotTheLogFile) {
    const auto r = run_until_signal(SIGINT, {"COLOR=true"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\x1b[32m INFO\x1b[0m Kestrino started"));
    EXPECT_THAT(log_files_text(), Not(HasSubstr("\x1b")));
}

TEST_F(KestrinoHub, RunsWithoutALogFileWhenTheLogFolderIsUnusable) {
    fs::create_directories(data_);
    test::write_file(logs_, "in the way");
    const auto r = run_until_signal(SIGINT);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, testing::StartsWith("failed to initialize rolling file appender path Some(\"" +
                                           logs_.string() + "\") Some(\"failed to create log directory: "));
    EXPECT_THAT(r.out, HasSubstr("INFO Kestrino stopped\n"));
}

// Whether each of `texts` ends a line of `text`.
bool has_lines_ending(const std::string& text, const std::vector<std::string>& texts) {
    return std::all_of(texts.begin(), texts.end(), [&](const std::string& t) {
        std::istringstream in{text};
        for (std::string line; std::getline(in, line);)
            if (line.ends_with(t)) return true;
        return false;
    });
}

// The environment of a run with the session folder `runtime_dir`, or none.
std::vector<std::string> with_session_folder(std::vector<std::string> env, const std::optional<fs::path>& runtime_dir) {
    std::erase_if(env, [](const std::string& v) { return v.starts_with("XDG_RUNTIME_DIR="); });
    if (runtime_dir) env.push_back("XDG_RUNTIME_DIR=" + runtime_dir->string());
    return env;
}

// A hub started from the desktop has a session folder; one started from cron or su has another
// or none. On one data folder, only the first of them runs.
TEST_F(KestrinoHub, SecondHubOnTheSameDataFolderIsRefusedWhateverItsSessionFolder) {
    const fs::path session = root_ / "run";
    const fs::path other_session = root_ / "run-other";
    fs::create_directory(other_session);
    struct Case {
        const char* name;
        std::optional<fs::path> first;
        std::optional<fs::path> second;
    };
    for (const Case& c : {Case{"desktop, then without a session folder", session, std::nullopt},
                          Case{"without a session folder, then desktop", std::nullopt, session},
                          Case{"two session folders", session, other_session}}) {
        SCOPED_TRACE(c.name);
        auto first = start_with(with_session_folder(environment({}), c.first));
        ASSERT_TRUE(first->wait_for_lines_ending(kStartedLines)) << "the first hub did not start";

        auto second = start_with(with_session_folder(environment({}), c.second), "second-stderr.txt")
                          ->finish(std::chrono::seconds{30});
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(test::log_messages(second.out), std::vector<std::string>{"Kestrino is already running, exiting..."});
        // The refused start leaves no temporary folder of its own: only the running hub's is there.
        std::vector<std::string> temporary;
        for (const auto& e : fs::directory_iterator{root_ / "tmp"}) temporary.push_back(e.path().filename().string());
        EXPECT_EQ(temporary, std::vector<std::string>{"kestrino-" + std::to_string(first->pid())});

        first->send_signal(SIGINT);
        const auto r = first->finish();
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// `kestrino | head -1`: the reader of the output goes after the first line. Writes to standard
// output fail from then on; the hub runs on, logging to its file, until it is stopped.
TEST_F(KestrinoHub, RunsOnAndStopsCleanlyWhenTheReaderOfItsOutputGoes) {
    auto hub = start();
    ASSERT_TRUE(hub->wait_for_lines_ending({"Kestrino started"}));
    hub->close_output();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    while (hub->running() && !has_lines_ending(log_files_text(), kStartedLines) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    ASSERT_TRUE(hub->running()) << "the hub ended; its log:\n" << log_files_text();
    ASSERT_TRUE(has_lines_ending(log_files_text(), kStartedLines)) << log_files_text();

    hub->send_signal(SIGINT);
    const auto r = hub->finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(log_files_text(), HasSubstr(" INFO Kestrino stopped\n"));
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));  // the temporary folder is gone
}

// A killed hub leaves its temporary folder (a copy of the database, an uploaded archive). The next
// hub removes the temporary folders of this user's earlier hubs that no longer run, and nothing
// that a live process holds.
TEST_F(KestrinoHub, RemovesTheTemporaryFoldersOfEarlierHubsThatNoLongerRun) {
    const fs::path tmp = root_ / "tmp";
    auto killed = start();
    ASSERT_TRUE(killed->wait_for_lines_ending(kStartedLines));
    const fs::path killed_dir = tmp / ("kestrino-" + std::to_string(killed->pid()));
    killed->send_signal(SIGKILL);
    killed->finish();
    ASSERT_TRUE(fs::is_directory(killed_dir));
    test::write_file(killed_dir / "kestrino_5b3e1f0c-6f4a-4c1e-9d2b-0a1b2c3d4e5f.zip", std::string(1 << 20, 'z'));

    const auto folder = [&](const std::string& name) {
        fs::create_directory(tmp / name);
        test::write_file(tmp / name / "db.sqlite3", "copy");
        return tmp / name;
    };
    const auto name_of = [](long pid) { return "kestrino-" + std::to_string(pid); };
    // Left by a build that did not mark its folders, by a process that no longer runs.
    const auto unmarked_dead = folder(name_of(test::ended_process_id()));
    // The same while a process has that id: it may be a hub that has not marked its folder yet.
    const auto unmarked_live = folder(name_of(::getpid()));
    // Marked and held by a live process, whatever its name says.
    const auto held = folder(name_of(test::ended_process_id()));
    auto claim = platform::FolderClaim::claim(held);
    ASSERT_TRUE(claim) << claim.error().chain();
    // Marked, and its mark held by no one, though a live process (pid 1) now has the id.
    const auto released = folder(name_of(1));
    ASSERT_TRUE(platform::FolderClaim::claim(released));
    // Half removed by an earlier hub that ended meanwhile.
    const auto half_removed =
        folder(name_of(test::ended_process_id()) + ".stale-" + std::to_string(test::ended_process_id()));
    // Another user's, and names that are not a hub's.
    const auto others = folder(name_of(test::ended_process_id()));
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    const auto not_hubs = {folder("kestrino-backup"), folder("kestrino-12x"), folder("kestrino-"),
                           folder("kestrino-07")};

    const std::vector<fs::path> removed{killed_dir, unmarked_dead, released, half_removed};
    std::vector<std::string> lines = kStartedLines;
    for (const auto& dir : removed)
        lines.push_back("Removed temporary folder '" + dir.string() + "' of an earlier run");
    auto hub = start();
    EXPECT_TRUE(hub->wait_for_lines_ending(lines));
    hub->send_signal(SIGINT);
    const auto r = hub->finish();
    EXPECT_EQ(r.status, 0) << r.err;

    for (const auto& dir : removed) EXPECT_FALSE(fs::exists(dir)) << dir;
    for (const auto& dir : {unmarked_live, held, others}) EXPECT_TRUE(fs::exists(dir / "db.sqlite3")) << dir;
    for (const auto& dir : not_hubs) EXPECT_TRUE(fs::exists(dir / "db.sqlite3")) << dir;
}

}  // namespace

// The hub finds the simulated device on the card named to it, and the device's own texts reach
// the log escaped. The discovery library's records of what it sent go through the log filter like
// any library's: none by default, as TRACE lines of the log when the filter asks for them.
struct LibraryLog {
    const char* name;
    std::vector<std::string> env;
    bool sent_lines;
};

class DiscoveryRun : public KestrinoHub, public testing::WithParamInterface<LibraryLog> {};

TEST_P(DiscoveryRun, DiscoversTheDeviceOnItsWiredCard) {
    testbed::NetnsProcess device{bed_->device(), DEVSCOUT_DEVICE_SIMULATOR,
                                 {"--card", std::string{testbed::kDeviceCard0} + "/" + std::string{testbed::kMask},
                                  "--name", "Cam\nforged line"}};
    ASSERT_TRUE(device.wait_for_line("ready"));
    auto env = GetParam().env;
    env.push_back("KESTRINO_WIRED_INTERFACES=" + std::string{testbed::kHubLink0});
    auto hub = start(env);
    EXPECT_TRUE(hub->wait_for_lines_ending({"ai_features: None }"})) << "no device discovered";
    hub->send_signal(SIGINT);
    const auto r = hub->finish();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto messages = test::log_messages(r.out);
    const auto discovered = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
        return m.starts_with("Discovered device Device { id: \"1110001_24010042\"");
    });
    ASSERT_NE(discovered, messages.end()) << r.out;
    EXPECT_THAT(*discovered, HasSubstr(R"(name: "Cam\nforged line")"));
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](const std::string& m) { return m == "forged line"; }), 0);

    // The request that found the device was sent on the hub's card before the reply came.
    const std::string sent = "| TRACE Sent ";
    if (GetParam().sent_lines) {
        EXPECT_THAT(r.out, HasSubstr(sent)) << r.out;
        EXPECT_THAT(log_files_text(), HasSubstr(sent));
    } else {
        EXPECT_THAT(r.out, Not(HasSubstr(" bytes to: "))) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Hub, DiscoveryRun,
                         testing::Values(LibraryLog{"default_filter", {}, false},
                                         LibraryLog{"library_traced", {"KESTRINO_LOG=devscout=trace"}, true}),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace kestrino
