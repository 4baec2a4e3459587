#pragma once

#include "core/app_paths.hpp"
#include "core/cli_args.hpp"
#include "service/config/app_config.hpp"
#include "service/device/device.hpp"
#include "service/device/favorite_settings.hpp"
#include "util/blocking.hpp"
#include "util/cancellation.hpp"
#include "util/error.hpp"
#include "util/notify.hpp"
#include "util/task_group.hpp"

#include "service/config/config_file.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrino::service::config {

namespace asio = boost::asio;

// Writes the settings file's whole text; write_config_file unless a test replaces it.
using ConfigFileWriter = std::function<util::Result<void>(const std::filesystem::path&, std::string_view)>;

// The one shared settings object. The command line and the paths never change and are read
// without a lock; the settings themselves lie under one mutex, which is innermost: it is never
// held across a file access, a launcher call or another lock. Always held by a shared_ptr
// (config_service_new makes one): a save on the blocking pool keeps the service alive.
class ConfigService : public std::enable_shared_from_this<ConfigService>, public device::FavoriteSettings {
public:
    ConfigService(core::CliArgs cli_args, core::AppPaths paths, AppConfig config, std::shared_ptr<spdlog::logger> log,
                  ConfigFileWriter writer);
    ConfigService(const ConfigService&) = delete;
    ConfigService& operator=(const ConfigService&) = delete;

    const core::CliArgs cli_args;
    const core::AppPaths paths;

    // The settings task: after every second of sleep, waits for a save signal or the
    // cancellation and starts a save on `blocking`; after the cancellation (which also ends the
    // sleep) it saves once more, waits for its saves and returns. So bursts of changes cost at
    // most one write a second. The wait for the saves gives up after `grace`, naming those still
    // running in one warning; they are left to write in their own time.
    asio::awaitable<void> run(util::CancellationToken stop, asio::thread_pool& blocking,
                              std::chrono::steady_clock::duration grace = util::kShutdownGrace);

    // Writes the settings file once with the settings as they are now; failures are logged only.
    // Blocking.
    void config_save();

    // Setters: each changes the settings and signals a save, also when nothing changed.
    void config_set_theme(Theme theme);
    // Accepts only de, en, es, fr, it, tr, zh in lower case; otherwise "Language is invalid".
    util::Result<void> config_set_language(std::string_view language);
    void config_set_last_used_port(std::uint16_t port);
    void config_enable_tesselo();
    void config_disable_tesselo();  // also forgets the e-mail
    void config_set_tesselo_login(std::string email);
    void config_clear_tesselo_email();
    void config_set_delete_data_after_upload(bool value);
    void config_set_favorite(const device::Device& device, bool favorite) override;
    void config_add_connected_device(const device::Device& device);
    void config_remove_connected_device(const device::Device& device);

    // Readers: copies, taken under the lock; they signal nothing.
    DeviceKeySet config_connected_devices() const;
    bool config_tesselo_enabled() const;
    bool config_delete_data_after_upload() const;
    TesseloServiceConfig config_tesselo_settings() const;
    // Sets the device's favourite mark: whether its key is among the favourites.
    void config_favorites(device::Device& device) const override;
    AppConfig config_snapshot() const;
    // translations_dir joined with the language code and ".json"; the code is used as stored.
    std::filesystem::path config_translation_path() const;

    // Launcher actions: open a folder or the user interface with the system's default handler.
    // A refusal is logged at ERROR and not reported to the caller.
    void open_backups_dir() const;
    void open_models_dir() const;
    void open_logs_dir() const;
    void open_web_view() const;

    // Signalled by every setter; waited on by run().
    util::Notify& save_notify() noexcept { return save_notify_; }
    // Signalled by the language setter; the tray keeps a copy of the handle and waits on it.
    std::shared_ptr<util::Notify> language_notify() const noexcept { return language_notify_; }

    spdlog::logger& log() const noexcept { return *log_; }

private:
    // Applies `change` under the lock, then signals a save.
    template <class Change>
    void change_and_save(Change change);
    void open_target(const std::string& target, std::string_view failure) const;

    mutable std::mutex mutex_;
    AppConfig config_;
    util::Notify save_notify_;
    std::shared_ptr<util::Notify> language_notify_;
    std::shared_ptr<spdlog::logger> log_;
    ConfigFileWriter writer_;
    std::mutex save_mutex_;  // one save at a time; taken before `mutex_`, never inside it
    util::TaskGroup saves_;  // the saves run() started, which it joins at its end
};

// Loads the settings file (a missing, unreadable or invalid file gives the defaults, never an
// error) and builds the service. Writes nothing.
std::shared_ptr<ConfigService> config_service_new(core::CliArgs cli_args, core::AppPaths paths,
                                                  std::shared_ptr<spdlog::logger> log,
                                                  ConfigFileWriter writer = write_config_file);

}  // namespace kestrino::service::config
