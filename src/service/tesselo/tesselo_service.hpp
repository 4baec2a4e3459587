#pragma once

#include "service/service_fwd.hpp"
#include "service/tesselo/api/api_result.hpp"
#include "service/tesselo/api/tesselo_api.hpp"
#include "service/tesselo/tesselo_status.hpp"
#include "util/cancellation.hpp"
#include "util/error.hpp"
#include "util/task_group.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace kestrino::service::tesselo {

namespace asio = boost::asio;
using api::TesseloApiError;

// Whether the cloud answered the last request. In memory only; starts afresh on every start.
struct ConnectionState {
    enum class Kind { Disabled, Error, Connected };
    Kind kind{Kind::Disabled};
    TesseloApiError error{TesseloApiError::Unauthorized};  // for Error: only Unreachable or Unauthorized

    static ConnectionState disabled() { return {Kind::Disabled, TesseloApiError::Unauthorized}; }
    static ConnectionState connected() { return {Kind::Connected, TesseloApiError::Unauthorized}; }
    static ConnectionState failed(TesseloApiError kind) { return {Kind::Error, kind}; }

    friend bool operator==(const ConnectionState& a, const ConnectionState& b) {
        return a.kind == b.kind && (a.kind != Kind::Error || a.error == b.error);
    }
};

inline constexpr std::chrono::seconds kTesseloCycle{3};

// The one cloud service object: the API client, the settings, the device registry, the upload
// service and the connection state. Shared by handle among the service task, the web handlers,
// the gateway's model downloads, the backup import and the status service.
class TesseloService : public std::enable_shared_from_this<TesseloService> {
public:
    // Checks and stores; tesselo_service_new builds the API client and the upload service.
    TesseloService(std::unique_ptr<api::TesseloApi> api, std::shared_ptr<config::ConfigService> config,
                   std::shared_ptr<device::DeviceRegistry> registry, std::shared_ptr<upload::UploadService> upload,
                   asio::thread_pool& blocking, std::shared_ptr<spdlog::logger> log, ConnectionState initial);
    TesseloService(const TesseloService&) = delete;
    TesseloService& operator=(const TesseloService&) = delete;

    // The service's task. With the service enabled and a kept login it starts tesselo_startup_task;
    // then every 3 s it saves the cookies when they changed and, unless the service is disabled or
    // not logged in, replaces the registry's registered keys with the account's devices. At the
    // cancellation it waits for the work started in the background, then stops the upload and
    // waits for its threads, both together at most the shut-down grace, and saves the cookies a
    // last time.
    asio::awaitable<void> run(util::CancellationToken stop);

    // Work that the service's operations start without awaiting it: run() waits for it at its end.
    // A blocking job (a cookie or model file save) on the blocking pool:
    template <class F>
    void start_blocking(F job, std::string_view name) {
        background_.post_blocking(blocking_, std::move(job), name);
    }
    // A task (the start-up or a logout) on `executor`:
    void start_task(asio::any_io_executor executor, asio::awaitable<void> task, std::string_view name);
    // Completes once the work started so far has ended, at most after the shut-down grace: for a
    // user of the service that does not run it.
    asio::awaitable<void> background_ended() const;

    api::TesseloApi& api() noexcept { return *api_; }
    const api::TesseloApi& api() const noexcept { return *api_; }
    config::ConfigService& config() const noexcept { return *config_; }
    device::DeviceRegistry& registry() const noexcept { return *registry_; }
    const std::shared_ptr<upload::UploadService>& upload() const noexcept { return upload_; }
    asio::thread_pool& blocking() const noexcept { return blocking_; }
    spdlog::logger& log() const noexcept { return *log_; }
    const std::shared_ptr<spdlog::logger>& log_handle() const noexcept { return log_; }

    // The state's lock is held for this read or write only, never with another lock.
    ConnectionState state() const;
    void set_state(ConnectionState state);

private:
    std::unique_ptr<api::TesseloApi> api_;
    std::shared_ptr<config::ConfigService> config_;
    std::shared_ptr<device::DeviceRegistry> registry_;
    std::shared_ptr<upload::UploadService> upload_;
    asio::thread_pool& blocking_;
    std::shared_ptr<spdlog::logger> log_;
    util::TaskGroup background_;

    mutable std::mutex state_mutex_;
    ConnectionState state_;  // under state_mutex_
};

// Builds the API client (the one failure: "Failed to initialize HTTP client") and the upload
// service; the state is Error with Unauthorized when the service is enabled, else Disabled.
// `blocking` runs the HTTP exchanges and file writes.
util::Result<std::shared_ptr<TesseloService>> tesselo_service_new(std::shared_ptr<config::ConfigService> config,
                                                                  std::shared_ptr<db::Database> db,
                                                                  std::shared_ptr<device::DeviceRegistry> registry,
                                                                  asio::thread_pool& blocking,
                                                                  std::shared_ptr<spdlog::logger> log);

bool tesselo_api_has_session(const TesseloService& service);

// Switching on: the state becomes Error with Unauthorized and the settings say enabled; no
// request. Switching off: settings cleared, upload stopped, a logout started in the background
// when the state was Connected, registrations forgotten, state Disabled.
asio::awaitable<void> tesselo_service_set_enabled(std::shared_ptr<TesseloService> service, bool enabled);

TesseloServiceStatus tesselo_service_status(const TesseloService& service);
bool tesselo_service_is_disabled(const TesseloService& service);
bool tesselo_service_is_connected(const TesseloService& service);

}  // namespace kestrino::service::tesselo
