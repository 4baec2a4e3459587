#pragma once

#include "service/service_fwd.hpp"
#include "service/tesselo/api/http_client.hpp"
#include "util/error.hpp"

#include <spdlog/logger.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kestrino::service::tesselo::api {

// The hub's HTTP side of the cloud: the API base URL, the one client and the login cookies,
// which are kept in the cookie file across restarts.
class TesseloApi {
public:
    TesseloApi(std::string api_url, std::shared_ptr<config::ConfigService> config, std::shared_ptr<HttpClient> client,
               std::shared_ptr<CookieJar> cookie_jar, std::filesystem::path cookies_file,
               std::shared_ptr<spdlog::logger> log);
    TesseloApi(const TesseloApi&) = delete;
    TesseloApi& operator=(const TesseloApi&) = delete;

    // Every endpoint URL is this followed by the endpoint's path.
    const std::string& api_url() const noexcept { return api_url_; }
    const std::shared_ptr<HttpClient>& client() const noexcept { return client_; }
    const std::shared_ptr<CookieJar>& cookie_jar() const noexcept { return cookie_jar_; }
    const std::filesystem::path& cookies_file() const noexcept { return cookies_file_; }
    spdlog::logger& log() const noexcept { return *log_; }

    // The hint that the cookie file is stale: set after a clear or a (renewed) login, taken by the
    // service task, which then saves.
    void mark_cookies_changed() noexcept { cookies_changed_.store(true); }
    bool take_cookies_changed() noexcept { return cookies_changed_.exchange(false); }
    bool cookies_changed() const noexcept { return cookies_changed_.load(); }

private:
    std::string api_url_;
    std::shared_ptr<config::ConfigService> config_;
    std::shared_ptr<HttpClient> client_;
    std::shared_ptr<CookieJar> cookie_jar_;
    std::filesystem::path cookies_file_;
    std::shared_ptr<spdlog::logger> log_;
    std::atomic<bool> cookies_changed_{false};
};

// Loads the cookie file, builds the client with the extra roots of --tesselo-cert-path and
// derives the API base URL. Every problem is logged and replaced by a fallback; only a client
// that cannot be built is an error.
util::Result<std::unique_ptr<TesseloApi>> tesselo_api_new(std::shared_ptr<config::ConfigService> config,
                                                          std::shared_ptr<spdlog::logger> log);

// The API base URL of a website address: "api-" before the host, trailing "/" removed; or the
// message of the step that failed.
util::Result<std::string> derive_api_url(std::string_view website);

// Empties the store and marks it changed.
void tesselo_api_clear_cookies(TesseloApi& api);
// Writes the unexpired persistent cookies to the cookie file, atomically and readable by the
// user only; a failure is logged and returned. Blocking.
util::Result<void> tesselo_api_save_cookies(const TesseloApi& api);
// Whether the store holds a cookie that has not expired.
bool tesselo_api_has_session(const TesseloApi& api);

}  // namespace kestrino::service::tesselo::api
