/*
 * Holds the live settings in memory, hands out copies of them and turns changes into delayed
 * writes of the settings file. A setter alters config_ under mutex_ and signals save_notify_;
 * run() wakes on that signal and posts config_save() to the blocking pool, which turns the
 * settings into text under the lock and writes the text after releasing it. A setter therefore
 * returns before its change is on disk, and the change gets there only through run() or a direct
 * call of config_save().
 */
#include "service/config/config_service.hpp"

#include "platform/shell.hpp"
#include "service/config/config_file.hpp"
#include "service/device/device_store.hpp"
#include "util/blocking.hpp"
#include "util/race.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace kestrino::service::config {

// saves_ is given the member log_ because the parameter has already been moved from by then.
// Members are initialised in declaration order, so log_ must stay declared before saves_.
ConfigService::ConfigService(core::CliArgs cli_args_in, core::AppPaths paths_in, AppConfig config,
                             std::shared_ptr<spdlog::logger> log, ConfigFileWriter writer)
    : cli_args{std::move(cli_args_in)},
      paths{std::move(paths_in)},
      config_{std::move(config)},
      language_notify_{std::make_shared<util::Notify>()},
      log_{std::move(log)},
      writer_{std::move(writer)},
      saves_{log_} {}

// `change` runs with mutex_ held, and std::mutex is not recursive: it must not call a setter or
// reader of this class. It runs exactly once and before the return, so callers may capture their
// parameters by reference and move out of them.
template <class Change>
void ConfigService::change_and_save(Change change) {
    {
        std::lock_guard lock{mutex_};
        change(config_);
    }
    // Signalled only after the change is made. The other way round, the woken save could write the
    // old settings and leave the change waiting for a later signal.
    save_notify_.notify_one();
}

void ConfigService::config_set_theme(Theme theme) {
    change_and_save([&](AppConfig& c) { c.theme = theme; });
}

util::Result<void> ConfigService::config_set_language(std::string_view language) {
    // The match is exact, so "DE" or an empty text is refused, and a refusal changes nothing and
    // wakes neither the save task nor the tray.
    if (std::find(kLanguages.begin(), kLanguages.end(), language) == kLanguages.end()) {
        return util::Error{"Language is invalid"};
    }
    {
        std::lock_guard lock{mutex_};
        config_.language = std::string{language};
        // Under the lock, so that the tray, once woken, reads the new language.
        language_notify_->notify_one();
    }
    save_notify_.notify_one();
    return {};
}

void ConfigService::config_set_last_used_port(std::uint16_t port) {
    change_and_save([&](AppConfig& c) { c.last_used_port = port; });
}

void ConfigService::config_enable_tesselo() {
    change_and_save([](AppConfig& c) { c.tesselo.is_enabled = true; });
}

void ConfigService::config_disable_tesselo() {
    // delete_data_after_upload keeps its value, so it still applies if the service is enabled
    // again.
    change_and_save([](AppConfig& c) {
        c.tesselo.is_enabled = false;
        c.tesselo.email.clear();
    });
}

void ConfigService::config_set_tesselo_login(std::string email) {
    // Both fields change under one lock, so no reader or save sees the service enabled with the
    // previous e-mail.
    change_and_save([&](AppConfig& c) {
        c.tesselo.email = std::move(email);
        c.tesselo.is_enabled = true;
    });
}

void ConfigService::config_clear_tesselo_email() {
    change_and_save([](AppConfig& c) { c.tesselo.email.clear(); });
}

void ConfigService::config_set_delete_data_after_upload(bool value) {
    change_and_save([&](AppConfig& c) { c.tesselo.delete_data_after_upload = value; });
}

void ConfigService::config_set_favorite(const device::Device& device, bool favorite) {
    change_and_save([&](AppConfig& c) {
        auto& keys = c.device.favorite;
        if (favorite) {
            // Passing end() to erase() is undefined behaviour, so a device that is not a favourite
            // is skipped.
            keys.insert(device::owned_device_key_from(device::device_key(device)));
        } else if (auto it = keys.find(device::device_key(device)); it != keys.end()) {
            keys.erase(it);
        }
    });
}

void ConfigService::config_add_connected_device(const device::Device& device) {
    // The key is built before the lock is taken, which keeps its string work out of the locked
    // part. Inserting a key already in the set has no effect.
    auto key = device::owned_device_key_from(device::device_key(device));
    change_and_save([&](AppConfig& c) { c.gateway.devices.insert(std::move(key)); });
}

void ConfigService::config_remove_connected_device(const device::Device& device) {
    change_and_save([&](AppConfig& c) {
        if (auto it = c.gateway.devices.find(device::device_key(device)); it != c.gateway.devices.end()) {
            c.gateway.devices.erase(it);
        }
    });
}

DeviceKeySet ConfigService::config_connected_devices() const {
    std::lock_guard lock{mutex_};
    // The returned copy is made before the guard releases the lock, so the caller can walk it
    // while setters go on changing the original.
    return config_.gateway.devices;
}

bool ConfigService::config_tesselo_enabled() const {
    std::lock_guard lock{mutex_};
    return config_.tesselo.is_enabled;
}

bool ConfigService::config_delete_data_after_upload() const {
    std::lock_guard lock{mutex_};
    return config_.tesselo.delete_data_after_upload;
}

TesseloServiceConfig ConfigService::config_tesselo_settings() const {
    std::lock_guard lock{mutex_};
    return config_.tesselo;
}

void ConfigService::config_favorites(device::Device& device) const {
    std::lock_guard lock{mutex_};
    // The favourites are passed without a copy, so the lock has to last for the whole call.
    device::device_apply_favorite(device, config_.device.favorite);
}

AppConfig ConfigService::config_snapshot() const {
    std::lock_guard lock{mutex_};
    return config_;
}

std::filesystem::path ConfigService::config_translation_path() const {
    std::string name;
    {
        std::lock_guard lock{mutex_};
        name = config_.language + ".json";
    }
    return paths.translations_dir / name;
}

void ConfigService::open_target(const std::string& target, std::string_view failure) const {
    // `failure` ends with its own colon and space, as the error chain follows it directly.
    if (auto opened = platform::open_in_shell(target); !opened) log_->error("{}{}", failure, opened.error().chain());
}

void ConfigService::open_backups_dir() const {
    open_target(paths.backups_dir.string(), "Failed to open backup directory: ");
}

void ConfigService::open_models_dir() const {
    open_target(paths.models_dir.string(), "Failed to open model directory: ");
}

void ConfigService::open_logs_dir() const { open_target(paths.logs_dir.string(), "Failed to open logs directory: "); }

void ConfigService::open_web_view() const {
    std::uint16_t port = 0;
    {
        std::lock_guard lock{mutex_};
        port = config_.last_used_port;
    }
    open_target(fmt::format("http://localhost:{}", port), "Failed to open browser: ");
}

std::shared_ptr<ConfigService> config_service_new(core::CliArgs cli_args, core::AppPaths paths,
                                                  std::shared_ptr<spdlog::logger> log, ConfigFileWriter writer) {
    // Must come before the next statement, which moves from both `paths` and `log`.
    auto config = load_app_config(paths.config_file, *log);
    return std::make_shared<ConfigService>(std::move(cli_args), std::move(paths), std::move(config), std::move(log),
                                           std::move(writer));
}

void ConfigService::config_save() {
    // Saves run one at a time, each with the settings of the moment it takes the lock, so the
    // file always ends with the newest settings.
    std::lock_guard save_lock{save_mutex_};
    util::Result<std::string> text;
    {
        std::lock_guard lock{mutex_};
        text = app_config_to_text(config_);
    }
    if (!text) {
        log_->error("Failed to write serialize config: {}", text.error().chain());
        return;
    }
    // A failed write is not repeated here; the settings stay in memory and go out with the next
    // save.
    if (auto written = writer_(paths.config_file, *text); !written) {
        log_->error("Failed to write config file: {}", written.error().chain());
    }
}

asio::awaitable<void> ConfigService::run(util::CancellationToken stop, asio::thread_pool& blocking,
                                         std::chrono::steady_clock::duration grace) {
    using namespace std::chrono_literals;
    log_->info("Config service started");
    bool running = true;
    while (running) {
        // A second lies between any two saves while the hub runs; once the token is cancelled the
        // last save follows at once, so the sleep never holds up the shut-down.
        co_await util::sleep_for(1s, stop);
        // Changes made during the sleep, say 0.2 and 0.7 seconds into it, share the one save that
        // follows. This relies on save_notify_ keeping a signal that arrives while nothing waits
        // on it.
        const bool signalled = co_await util::until_cancelled(stop, save_notify_.notified());
        // The loop is not left at once: the turn that sees the cancellation still posts a save,
        // whether or not a change was signalled.
        if (!signalled) running = false;
        // The save holds the service: one the join gives up on still writes after run() returns.
        auto save = [self = shared_from_this()] {
            try {
                // config_save() logs the failures returned to it; the handler below is for what is
                // thrown, such as a failed allocation.
                self->config_save();
            } catch (const std::exception& e) {
                self->log_->error("Failed to save config: {}", e.what());
            }
        };
        // The loop does not wait for the save. If one takes longer than a second, the next may
        // start meanwhile and then holds a pool thread while it waits for save_mutex_.
        saves_.post_blocking(blocking, std::move(save), "settings save");
    }
    // Joining every save means that none writes after the stop line, unless one is still running
    // after the grace, which counts from the stop: the last save starts at once after it.
    co_await saves_.join(grace);
    log_->info("Config service stopped");
}

}  // namespace kestrino::service::config
