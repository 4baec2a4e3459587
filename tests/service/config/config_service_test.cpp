/*
 * Exercises the config service end to end: settings loaded from a JSON file, changed through
 * setters, saved by a direct call or by a background task, and the launchers that hand folders and
 * a URL to xdg-open. A fixture gives a test its own temporary folder, a captured log and a
 * recording writer, and builds the service from them. Since the service loads the file when it is
 * built, a test prepares the file and paths first, then calls setters and checks the snapshot, the
 * signals, the texts written and the log. The task tests also wait for a write before they cancel,
 * as this order decides how many saves are seen.
 */
#include "service/config/config_service.hpp"

#include "service/config/config_file.hpp"
#include "util/runtime.hpp"

#include "test_support.hpp"
#include "util/async_helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrino::service::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using device::Device;
using testing::HasSubstr;
using testing::StartsWith;

// The id is computed from the members because the parameters have been moved from by then. Two
// calls with the same pair give devices with the same key, so a test can build a device afresh to
// stand for one seen again.
Device device_of(std::string article, std::string serial) {
    Device d;
    d.article_number = std::move(article);
    d.serial_number = std::move(serial);
    d.id = device::device_id_from_key(d.article_number, d.serial_number);
    return d;
}

// Whether a signal is waiting on `notify`; takes it. Deterministic: a single-threaded io_context
// runs until idle, and its end drops a wait that found nothing.
bool take_permit(util::Notify& notify) {
    asio::io_context io;
    bool woke = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // With no signal stored the coroutine suspends here for good, so `woke` stays false
            // once the context is idle.
            co_await notify.notified();
            woke = true;
        },
        asio::detached);
    util::test::run_until_idle(io);
    return woke;
}

// Every text the service hands to its writer, in order; the real file is written too unless the
// writer was told to fail.
class RecordingWriter {
public:
    // The returned function captures `this`, so the recorder must outlive the service that holds
    // it. One call passes through three stages: entry is counted, the write is done or refused,
    // then the text is recorded.
    ConfigFileWriter writer() {
        return [this](const fs::path& file, std::string_view text) -> util::Result<void> {
            {
                // Entry is counted before the wait below, so wait_until_entered() can see a write
                // that is being held.
                std::unique_lock lock{mutex_};
                ++entered_;
                changed_.notify_all();
                // The wait gives up the mutex, which lets release() clear the flag. Its time limit
                // means that a hold nobody releases ends in a late write, not in a hung thread.
                changed_.wait_for(lock, util::test::kGuard, [&] { return !held_; });
            }
            // Runs without the mutex, so a slow file write does not block readers of the recorder.
            // In failure mode the real file is not touched at all.
            util::Result<void> result = fail_ ? util::Result<void>{util::Error{"disk full"}} : write_config_file(file, text);
            {
                std::lock_guard lock{mutex_};
                // Recorded after the write and for failed ones too: once wait_for(n) returns true,
                // n attempts are over and the file already shows the successful ones.
                texts_.emplace_back(text);
            }
            changed_.notify_all();
            return result;
        };
    }
    // There is no way back: after this call the recorder refuses the writes that follow for the
    // rest of the test.
    void fail() { fail_ = true; }
    // From now on every write waits, before it writes, until release().
    void hold() {
        std::lock_guard lock{mutex_};
        held_ = true;
    }
    void release() {
        {
            // The flag changes under the mutex so that a writer cannot check it, miss the
            // notification and then go to sleep.
            std::lock_guard lock{mutex_};
            held_ = false;
        }
        changed_.notify_all();
    }
    // Waits until a write has begun; false only after a limit that no sound run reaches.
    bool wait_until_entered() const {
        std::unique_lock lock{mutex_};
        // `entered_` is never reset, so an earlier write satisfies this as well; it is of use for
        // the first write only.
        return changed_.wait_for(lock, util::test::kGuard, [&] { return entered_ > 0; });
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock{mutex_};
        return texts_;
    }
    // Waits until `count` writes have been seen; false only after a limit that no sound run reaches.
    bool wait_for(std::size_t count) const {
        std::unique_lock lock{mutex_};
        // Compares with >=, so a further write that lands before this thread wakes does not make
        // the wait miss its count.
        return changed_.wait_for(lock, util::test::kGuard, [&] { return texts_.size() >= count; });
    }

private:
    // Mutable, like the condition variable, because the const waiting and reading methods must
    // lock it.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> texts_;
    // Writes begun, while the size of `texts_` is writes finished. With one write held, this is 1
    // and `texts_` is still empty.
    std::size_t entered_ = 0;
    bool held_ = false;
    // Atomic because the writer reads it outside the mutex, possibly on another thread than the
    // test's.
    std::atomic<bool> fail_{false};
};

class ConfigServiceTest : public testing::Test {
protected:
    // Only the base folder is created; the others are just names below it.
    // WriteThatStopsPartwayLeavesTheOldFileWhole relies on this when it counts the entries of the
    // folder.
    ConfigServiceTest() {
        fs::create_directories(dir_);
        paths_.translations_dir = dir_ / "translations_json";
        paths_.backups_dir = dir_ / "backups";
        paths_.models_dir = dir_ / "models";
        paths_.logs_dir = dir_ / "logs";
        paths_.config_file = dir_ / "config.json";
    }
    ~ConfigServiceTest() override { fs::remove_all(dir_); }

    // Passes `paths_` as it stands at the call, so a test that wants another path or a starting
    // file must set it up before.
    std::shared_ptr<ConfigService> make() {
        return config_service_new(core::CliArgs{}, paths_, log_.logger(), writes_.writer());
    }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next line runs.
    void put(const std::string& text) const { std::ofstream{paths_.config_file, std::ios::binary} << text; }
    // A missing file gives an empty string, not an error.
    std::string content() const {
        std::ifstream in{paths_.config_file, std::ios::binary};
        return {std::istreambuf_iterator<char>{in}, {}};
    }
    static std::string text_of(const AppConfig& config) { return app_config_to_text(config).value(); }

    // The process id keeps parallel runs apart and the test name keeps tests of one run apart. The
    // name of a parameterized test holds a slash, as in "IsLoggedWithItsPrefix/backups", so the
    // folder may be nested and needs create_directories.
    fs::path dir_ = fs::temp_directory_path() / ("kestrino-config-service-" + std::to_string(::getpid()) + "-" +
                                                 testing::UnitTest::GetInstance()->current_test_info()->name());
    core::AppPaths paths_;
    test::CapturedLog log_;
    RecordingWriter writes_;
};

TEST_F(ConfigServiceTest, NewLoadsTheFileAndWritesNothing) {
    // The unknown member and the compact layout would be likely to change in a rewrite, so
    // comparing the raw text below shows that loading leaves the file alone.
    const std::string file = R"({"theme":"dark","lastUsedPort":9000,"unknown":1})";
    put(file);
    auto service = make();
    EXPECT_EQ(service->config_snapshot().theme, Theme::Dark);
    EXPECT_EQ(service->config_snapshot().last_used_port, 9000);
    EXPECT_EQ(service->paths, paths_);
    EXPECT_TRUE(writes_.texts().empty());
    EXPECT_EQ(content(), file);
    // Loading is not a change: neither the save signal nor the language signal may be pending on a
    // new service.
    EXPECT_FALSE(take_permit(service->save_notify()));
    EXPECT_FALSE(take_permit(*service->language_notify()));
}

// ---- Setters ---------------------------------------------------------------------------------

// The settings every setter case starts from.
const char* const kStart = R"({
  "device": {"favorite": [{"articleNumber": "A", "serialNumber": "1"}]},
  "gateway": {"devices": [{"articleNumber": "G", "serialNumber": "1"}]},
  "tesselo": {"isEnabled": true, "email": "ann@example.com", "deleteDataAfterUpload": true},
  "theme": "light", "language": "en", "lastUsedPort": 8080})";

// One setter call paired with its effect on a plain AppConfig. An empty `change` means that the
// call must leave the settings equal.
struct SetterCase {
    const char* name;
    std::function<void(ConfigService&)> call;
    std::function<void(AppConfig&)> change;  // applied to the start settings: the expected result
};

// Most setters appear both with a value that changes something and with one that does not.
// Favorites, for example, start as {A,1}: adding A,0 gives two entries, adding A,1 again keeps
// one, removing A,1 leaves none and removing A,2 changes nothing.
const SetterCase kSetters[] = {
    {"theme_unchanged", [](ConfigService& s) { s.config_set_theme(Theme::Light); }, [](AppConfig&) {}},
    {"theme", [](ConfigService& s) { s.config_set_theme(Theme::Dark); },
     [](AppConfig& c) { c.theme = Theme::Dark; }},
    {"last_used_port", [](ConfigService& s) { s.config_set_last_used_port(0); },
     [](AppConfig& c) { c.last_used_port = 0; }},
    {"enable_tesselo_already_on", [](ConfigService& s) { s.config_enable_tesselo(); }, [](AppConfig&) {}},
    {"disable_tesselo_forgets_the_email", [](ConfigService& s) { s.config_disable_tesselo(); },
     [](AppConfig& c) { c.tesselo.is_enabled = false, c.tesselo.email.clear(); }},
    {"tesselo_login", [](ConfigService& s) { s.config_set_tesselo_login("bob@example.com"); },
     [](AppConfig& c) { c.tesselo.email = "bob@example.com"; }},
    {"clear_tesselo_email_keeps_it_on", [](ConfigService& s) { s.config_clear_tesselo_email(); },
     [](AppConfig& c) { c.tesselo.email.clear(); }},
    {"delete_data_after_upload", [](ConfigService& s) { s.config_set_delete_data_after_upload(false); },
     [](AppConfig& c) { c.tesselo.delete_data_after_upload = false; }},
    {"favorite_added", [](ConfigService& s) { s.config_set_favorite(device_of("A", "0"), true); },
     [](AppConfig& c) { c.device.favorite.insert({"A", "0"}); }},
    {"favorite_already_there", [](ConfigService& s) { s.config_set_favorite(device_of("A", "1"), true); },
     [](AppConfig&) {}},
    {"favorite_removed", [](ConfigService& s) { s.config_set_favorite(device_of("A", "1"), false); },
     [](AppConfig& c) { c.device.favorite.clear(); }},
    {"favorite_removed_when_absent", [](ConfigService& s) { s.config_set_favorite(device_of("A", "2"), false); },
     [](AppConfig&) {}},
    {"connected_device_added", [](ConfigService& s) { s.config_add_connected_device(device_of("B", "1")); },
     [](AppConfig& c) { c.gateway.devices.insert({"B", "1"}); }},
    {"connected_device_already_remembered",
     [](ConfigService& s) { s.config_add_connected_device(device_of("G", "1")); }, [](AppConfig&) {}},
    {"connected_device_removed", [](ConfigService& s) { s.config_remove_connected_device(device_of("G", "1")); },
     [](AppConfig& c) { c.gateway.devices.clear(); }},
    {"connected_device_removed_when_absent",
     [](ConfigService& s) { s.config_remove_connected_device(device_of("G", "2")); }, [](AppConfig&) {}},
};

class Setter : public ConfigServiceTest, public testing::WithParamInterface<SetterCase> {};

TEST_P(Setter, ChangesItsMembersAndAlwaysSignalsASave) {
    put(kStart);
    auto service = make();
    // The expectation starts from the loaded settings and is compared as a whole, so a setter that
    // touches a member outside its `change` fails too.
    AppConfig expected = service->config_snapshot();
    ASSERT_EQ(expected.tesselo.email, "ann@example.com");  // the start settings were loaded
    GetParam().change(expected);

    GetParam().call(*service);

    EXPECT_EQ(service->config_snapshot(), expected);
    // Holds for the cases with an empty `change` as well: a save is signalled per call, not per
    // difference.
    EXPECT_TRUE(take_permit(service->save_notify()));
    EXPECT_FALSE(take_permit(*service->language_notify()));
    EXPECT_TRUE(writes_.texts().empty());  // the setter itself never writes
}

// The case name becomes the test name's suffix, so it may contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(ConfigService, Setter, testing::ValuesIn(kSetters),
                         [](const auto& i) { return std::string{i.param.name}; });

// ---- Language --------------------------------------------------------------------------------

class LanguageAccepted : public ConfigServiceTest, public testing::WithParamInterface<std::string_view> {};

TEST_P(LanguageAccepted, IsStoredAndSignalsTheTrayAndASave) {
    auto service = make();
    // No file was put, so the service starts from the defaults here.
    ASSERT_TRUE(service->config_set_language(GetParam()).has_value());
    EXPECT_EQ(service->config_snapshot().language, GetParam());
    EXPECT_TRUE(take_permit(*service->language_notify()));
    EXPECT_TRUE(take_permit(service->save_notify()));
}

// "en" is the language already set: it is signalled all the same.
INSTANTIATE_TEST_SUITE_P(ConfigService, LanguageAccepted, testing::ValuesIn(kLanguages),
                         [](const auto& i) { return std::string{i.param}; });

// `code` is a std::string, not a C string, so that a code with a NUL inside keeps its full length.
struct RefusedLanguage {
    const char* name;
    std::string code;
};

// "pt" has the right form but is not offered, so a check of the form alone would not pass. The
// last code has three characters, 'd', 'e' and NUL; read as a C string it would shrink to "de".
const RefusedLanguage kRefused[] = {
    {"upper_case", "DE"}, {"mixed_case", "En"},   {"three_letters", "deu"}, {"empty", ""},
    {"one_letter", "d"},  {"not_offered", "pt"}, {"trailing_space", "fr "}, {"with_nul", std::string{"de\0", 3}},
};

class LanguageRefused : public ConfigServiceTest, public testing::WithParamInterface<RefusedLanguage> {};

TEST_P(LanguageRefused, ChangesAndSignalsNothing) {
    // Starts from "it", not the default "en", so a refusal that fell back to the default would be
    // noticed.
    put(R"({"language":"it"})");
    auto service = make();
    auto set = service->config_set_language(GetParam().code);
    ASSERT_FALSE(set.has_value());
    // The chain is compared in full: the refusal carries this one message and does not repeat the
    // code.
    EXPECT_EQ(set.error().chain(), "Language is invalid");
    EXPECT_EQ(service->config_snapshot().language, "it");
    EXPECT_FALSE(take_permit(*service->language_notify()));
    EXPECT_FALSE(take_permit(service->save_notify()));
}

INSTANTIATE_TEST_SUITE_P(ConfigService, LanguageRefused, testing::ValuesIn(kRefused),
                         [](const auto& i) { return std::string{i.param.name}; });

TEST_F(ConfigServiceTest, TranslationPathUsesTheLanguageAsStored) {
    put(R"({"language":"pt"})");  // refused by the setter, yet loaded from the file
    auto service = make();
    EXPECT_EQ(service->config_translation_path(), paths_.translations_dir / "pt.json");
    ASSERT_TRUE(service->config_set_language("zh").has_value());
    // The path follows the current language at each call; it is not fixed when the service is
    // built.
    EXPECT_EQ(service->config_translation_path(), paths_.translations_dir / "zh.json");
}

// ---- Readers ---------------------------------------------------------------------------------

TEST_F(ConfigServiceTest, FavouriteMarkFollowsTheSetThroughDevices) {
    auto service = make();
    const Device marked = device_of("12", "9");
    service->config_set_favorite(marked, true);

    // Built anew with the same article and serial, since the mark must be found by key and not
    // through the object that was passed to the setter.
    Device seen_again = device_of("12", "9");
    service->config_favorites(seen_again);
    EXPECT_TRUE(seen_again.is_favorite);

    Device other = device_of("12", "90");  // same article, another serial
    // Preset to true to show that config_favorites overwrites the mark in both directions and does
    // not just set it.
    other.is_favorite = true;
    service->config_favorites(other);
    EXPECT_FALSE(other.is_favorite);

    service->config_set_favorite(marked, false);
    // `seen_again` still carries true from the first lookup, so this call has to clear it.
    service->config_favorites(seen_again);
    EXPECT_FALSE(seen_again.is_favorite);
}

TEST_F(ConfigServiceTest, ReadersCopyTheirSections) {
    put(kStart);
    auto service = make();
    EXPECT_EQ(service->config_connected_devices(), (DeviceKeySet{{"G", "1"}}));
    EXPECT_TRUE(service->config_tesselo_enabled());
    EXPECT_TRUE(service->config_delete_data_after_upload());
    EXPECT_EQ(service->config_tesselo_settings(),
              (TesseloServiceConfig{.is_enabled = true, .email = "ann@example.com", .delete_data_after_upload = true}));
    // Reading must not look like a change, or the settings task would save for nothing.
    EXPECT_FALSE(take_permit(service->save_notify()));
}

// ---- Saving ----------------------------------------------------------------------------------

TEST_F(ConfigServiceTest, SaveWritesTheWholeSettingsOfItsMoment) {
    auto service = make();
    service->config_set_theme(Theme::Dark);
    service->config_add_connected_device(device_of("G", "1"));
    service->config_save();
    // Taken after the save, yet equal to what was saved, because nothing changes the settings in
    // between.
    const auto expected = text_of(service->config_snapshot());
    // Two setters ran but only config_save() wrote, so there is exactly one text.
    EXPECT_EQ(writes_.texts(), std::vector<std::string>{expected});
    EXPECT_EQ(content(), expected);
    EXPECT_EQ(log_.lines(), "");
}

TEST_F(ConfigServiceTest, FailedWriteIsLoggedAndKeepsTheSettings) {
    auto service = make();
    writes_.fail();
    service->config_set_theme(Theme::Dark);
    service->config_save();
    EXPECT_EQ(log_.lines(), "error Failed to write config file: disk full\n");
    EXPECT_EQ(service->config_snapshot().theme, Theme::Dark);
    // There was no file at the start and the failing writer creates none. The changed theme lives
    // on in memory, where a later save can still pick it up.
    EXPECT_FALSE(fs::exists(paths_.config_file));
}

TEST_F(ConfigServiceTest, WriteThatStopsPartwayLeavesTheOldFileWhole) {
    const std::string old = R"({"language":"de"})";
    put(old);
    auto service = make();
    // The long address helps push the new text past the 64 bytes allowed below, so the write
    // starts and then breaks off.
    service->config_set_tesselo_login("someone.with.a.long.address@example.com");
    {
        // The limit holds for the whole process, so it is confined to this block and lifted before
        // the checks run.
        test::FileSizeLimit limit{64};
        service->config_save();
    }
    // The message is taken from the system's own text for EFBIG, so the test does not depend on
    // its wording.
    EXPECT_EQ(log_.lines(), "error Failed to write config file: " + std::generic_category().message(EFBIG) + "\n");
    EXPECT_EQ(content(), old);
    // The one entry is config.json itself, as the fixture creates no subfolders.
    EXPECT_EQ(std::distance(fs::directory_iterator{dir_}, fs::directory_iterator{}), 1);  // no temporary left
}

// ---- The settings task -----------------------------------------------------------------------

class ConfigTaskTest : public ConfigServiceTest {
protected:
    // Starts the task on the runtime's threads. The future becomes ready when run() ends, after
    // its last save unless the grace has run out, and it also carries an exception out of the
    // task.
    std::future<void> start(const std::shared_ptr<ConfigService>& service) {
        return asio::co_spawn(runtime_.executor(), service->run(stop_, runtime_.blocking()), asio::use_future);
    }

    // As a member of the derived fixture it is destroyed before the log and the recorder in the
    // base, which work on its threads may still use.
    util::Runtime runtime_{2, 2};
    util::CancellationToken stop_;
};

TEST_F(ConfigTaskTest, ShutdownWithoutChangesWritesTheDefaultsOnce) {
    auto service = make();
    // Cancelled before the task starts: run() must still log both lines and do its last save,
    // which is the only one here.
    stop_.cancel();
    auto run = start(service);
    util::test::get_or_fail(run);
    const auto defaults = text_of(app_config_default());
    EXPECT_EQ(writes_.texts(), std::vector<std::string>{defaults});
    EXPECT_EQ(content(), defaults);  // a first run creates the file
    EXPECT_EQ(log_.lines(), "info Config service started\ninfo Config service stopped\n");
}

TEST_F(ConfigTaskTest, UnchangedValueIsRewrittenAndShutdownWritesOnceMore) {
    auto service = make();
    auto run = start(service);
    // Light is already the default, so the two texts expected below are both the defaults.
    service->config_set_theme(Theme::Light);
    // Without this wait the cancellation could come before the first save, and one write would
    // then cover both.
    ASSERT_TRUE(writes_.wait_for(1));
    stop_.cancel();
    util::test::get_or_fail(run);
    const auto defaults = text_of(app_config_default());
    EXPECT_EQ(writes_.texts(), (std::vector<std::string>{defaults, defaults}));
}

TEST_F(ConfigTaskTest, BurstOfChangesCostsOneSaveHoldingThemAll) {
    auto service = make();
    // Seven port changes, then theme, language and favorite make ten. They happen before the task
    // starts, so it finds a single pending signal and the outcome does not depend on timing. The
    // port saved is 7, the last one set.
    for (std::uint16_t port = 1; port <= 7; ++port) service->config_set_last_used_port(port);
    service->config_set_theme(Theme::Dark);
    ASSERT_TRUE(service->config_set_language("fr").has_value());
    service->config_set_favorite(device_of("A", "1"), true);
    const auto expected = text_of(service->config_snapshot());

    auto run = start(service);
    ASSERT_TRUE(writes_.wait_for(1));
    stop_.cancel();
    util::test::get_or_fail(run);
    // One save for the ten changes, one after the cancellation.
    EXPECT_EQ(writes_.texts(), (std::vector<std::string>{expected, expected}));
    EXPECT_EQ(content(), expected);
}

// After a save the task sleeps a second; a cancellation in that sleep must end it at once (with
// its last save), not when the second is over. The task cannot end before its sleep unless the
// sleep watches the token, so the clock decides here, with the whole second as margin.
TEST_F(ConfigTaskTest, CancellationDuringTheSleepEndsItAtOnceWithTheLastSave) {
    auto service = make();
    service->config_set_theme(Theme::Dark);
    auto run = start(service);
    ASSERT_TRUE(writes_.wait_for(1));  // the task sleeps again from here
    const auto sleep_ends = std::chrono::steady_clock::now() + std::chrono::seconds{1};
    stop_.cancel();
    // The last save runs before the future is ready, so it has to fit into the measured second
    // too.
    util::test::get_or_fail(run);
    EXPECT_LT(std::chrono::steady_clock::now(), sleep_ends);
    EXPECT_EQ(writes_.texts().size(), 2u);
}

TEST_F(ConfigTaskTest, FailingWritesDoNotHoldUpTheShutdown) {
    auto service = make();
    writes_.fail();
    service->config_set_theme(Theme::Dark);
    auto run = start(service);
    // Failed attempts are recorded as well, so this wait works although nothing reaches the disk.
    ASSERT_TRUE(writes_.wait_for(1));
    stop_.cancel();
    util::test::get_or_fail(run);
    // One error comes from the save for the theme and one from the last save at shutdown; the stop
    // line still follows.
    EXPECT_EQ(log_.lines(),
              "info Config service started\n"
              "error Failed to write config file: disk full\n"
              "error Failed to write config file: disk full\n"
              "info Config service stopped\n");
}

// A save that does not end holds the shut-down no longer than the grace: the stop line follows one
// warning that names the saves still running (the stuck one and the last one, which waits its
// turn), and both are left to end in their own time, so the file still gets the last settings.
TEST_F(ConfigTaskTest, SaveStuckPastTheGraceIsNamedAndTheLastSaveLandsLater) {
    auto service = make();
    // Must come before the task starts, or the first save could slip through before the hold.
    writes_.hold();
    struct Release {
        RecordingWriter& writes;
        // Declared after `service`, so it is destroyed first and a held write is let go while the
        // service pointer is still there.
        ~Release() { writes.release(); }  // also when an assertion ends the test early
    } release_at_end{writes_};
    service->config_set_theme(Theme::Dark);
    // Spawned directly instead of through start(), to pass a grace of 200 ms and keep the test
    // short.
    auto run = asio::co_spawn(runtime_.executor(), service->run(stop_, runtime_.blocking(), 200ms), asio::use_future);
    // wait_for(1) would not do here: a held write has begun but is not recorded until it is done.
    ASSERT_TRUE(writes_.wait_until_entered());
    stop_.cancel();
    util::test::get_or_fail(run);
    EXPECT_EQ(log_.lines(),
              "info Config service started\n"
              "warning Gave up waiting for tasks at shut-down: settings save, settings save\n"
              "info Config service stopped\n");
    // The task has ended while neither write has finished, which shows that it gave up waiting and
    // did not see them through.
    EXPECT_TRUE(writes_.texts().empty());

    writes_.release();
    ASSERT_TRUE(writes_.wait_for(2));
    const auto expected = text_of(service->config_snapshot());
    // Both texts are the same because the settings did not change after the theme was set. The
    // order of the two writes therefore cannot be told from them, only that both landed.
    EXPECT_EQ(writes_.texts(), (std::vector<std::string>{expected, expected}));
    EXPECT_EQ(content(), expected);
}

// ---- Launcher actions ------------------------------------------------------------------------

// Points PATH at a folder of the test's own for the test's duration.
class PathOverride {
public:
    // The old value is copied into a string because setenv may invalidate the pointer that getenv
    // returned.
    explicit PathOverride(const fs::path& dir) {
        if (const char* old = std::getenv("PATH")) old_ = old;
        ::setenv("PATH", dir.c_str(), 1);
    }
    ~PathOverride() {
        if (old_)
            ::setenv("PATH", old_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    // A copy would restore PATH a second time, perhaps after another override had begun.
    PathOverride(const PathOverride&) = delete;
    PathOverride& operator=(const PathOverride&) = delete;

private:
    // Empty means that PATH was not set at all, which is restored by unsetting it and not by
    // setting an empty value.
    std::optional<std::string> old_;
};

struct LauncherCase {
    const char* name;
    // A pointer to member lets one test body run the four launchers, which share the same
    // signature.
    void (ConfigService::*open)() const;
    const char* prefix;
};

const LauncherCase kLaunchers[] = {
    {"backups", &ConfigService::open_backups_dir, "error Failed to open backup directory: "},
    {"models", &ConfigService::open_models_dir, "error Failed to open model directory: "},
    {"logs", &ConfigService::open_logs_dir, "error Failed to open logs directory: "},
    {"web_view", &ConfigService::open_web_view, "error Failed to open browser: "},
};

class LauncherRefused : public ConfigServiceTest, public testing::WithParamInterface<LauncherCase> {};

TEST_P(LauncherRefused, IsLoggedWithItsPrefix) {
    auto service = make();
    {
        // This folder is never created, so no xdg-open can be found through PATH and the launch
        // has to fail.
        PathOverride no_opener{dir_ / "empty-bin"};
        (service.get()->*GetParam().open)();
    }
    // Read directly after the call, without waiting, so the failure must be logged before the
    // launcher returns.
    const auto lines = log_.lines();
    EXPECT_THAT(lines, StartsWith(GetParam().prefix));
    EXPECT_THAT(lines, HasSubstr("xdg-open"));
    // One failure gives one line; a second message about the same launch would fail here.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

INSTANTIATE_TEST_SUITE_P(ConfigService, LauncherRefused, testing::ValuesIn(kLaunchers),
                         [](const auto& i) { return std::string{i.param.name}; });

// A fake opener that writes its arguments to a file, which appears whole once it is done.
class LauncherTest : public ConfigServiceTest {
protected:
    // The base constructor has already made `dir_`, and `bin_` and `seen_` are set before this
    // body runs.
    LauncherTest() {
        fs::create_directories(bin_);
        // printf repeats its format for each argument, so the number of lines is the number of
        // arguments. The output goes to a ".part" file that is then renamed, so opened() cannot
        // read it half written. mv needs its full path because PATH holds only `bin_` while the
        // script runs.
        std::ofstream{bin_ / "xdg-open"} << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << seen_.string() << ".part'\n/bin/mv '"
                                         << seen_.string() << ".part' '" << seen_.string() << "'\n";
        // A file made by a stream is not executable, and without this the launch would fail. The
        // stream above is already closed, as a file still open for writing cannot be executed.
        fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    }
    // What the opener was given; empty if it never ran.
    std::string opened() const {
        // The opener is a process of its own and may finish after the launcher returns, so its
        // file is polled for until the guard time is over.
        const auto deadline = std::chrono::steady_clock::now() + util::test::kGuard;
        while (!fs::exists(seen_) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        std::ifstream in{seen_};
        return {std::istreambuf_iterator<char>{in}, {}};
    }

    fs::path bin_ = dir_ / "bin";
    fs::path seen_ = dir_ / "opened";
};

TEST_F(LauncherTest, WebViewOpensTheLastUsedPortOnLocalhost) {
    auto service = make();
    // Changes the settings in memory only; no save is needed for open_web_view() to use the new
    // port.
    service->config_set_last_used_port(49731);  // as the web service saves the port it really bound
    {
        PathOverride fake{bin_};
        service->open_web_view();
    }
    EXPECT_EQ(opened(), "http://localhost:49731\n");
    EXPECT_EQ(log_.lines(), "");
}

TEST_F(LauncherTest, LogsFolderIsHandedOverAsOneArgument) {
    // Set before make() so that the service gets this path. The space, semicolon and quotes would
    // each be changed or split if the path went through a shell unquoted.
    paths_.logs_dir = dir_ / "a folder; with 'quotes'";
    auto service = make();
    {
        PathOverride fake{bin_};
        service->open_logs_dir();
    }
    // A single line means a single argument. Split at its spaces, the path would arrive as several
    // lines, the first of them ending in "/a".
    EXPECT_EQ(opened(), paths_.logs_dir.string() + "\n");
}

}  // namespace
}  // namespace kestrino::service::config
