/*
 * Sets up the access to the cloud and keeps its login cookies in a file. tesselo_api_new loads
 * that file into a jar, builds the client on the same jar and derives the base URL. Because client
 * and TesseloApi share the jar, cookies the client stores are the ones tesselo_api_save_cookies
 * writes. Changes to the jar stay in memory until that save, and the changed mark is what tells
 * the service task that one is due.
 */
#include "service/tesselo/api/tesselo_api.hpp"

#include "platform/fs.hpp"
#include "service/config/config_service.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <utility>

namespace kestrino::service::tesselo::api {

namespace {

// The cookie file holds a login of a few cookies; anything bigger is not ours, and is refused
// before it is parsed.
constexpr std::size_t kMaxCookieFile = 1024 * 1024;
constexpr std::size_t kMaxCertFile = 16 * 1024 * 1024;

// Any failure gives an empty store, so a bad cookie file costs the login but does not stop the
// start.
CookieStore load_cookies(const std::filesystem::path& file, spdlog::logger& log) {
    auto text = platform::read_regular_file(file, kMaxCookieFile);
    if (!text) {
        log.error("Failed to read cookies file: {}", text.error().chain());
        return {};
    }
    // The outer result tells a failed read, the inner one a missing file, which is normal and not
    // logged.
    if (!*text) return {};  // no file yet
    auto store = CookieStore::from_lines(**text, Clock::now());
    if (!store) {
        log.error("Failed to read cookies: {}", store.error().chain());
        return {};
    }
    return std::move(*store);
}

std::string load_extra_roots(const std::optional<std::filesystem::path>& path, spdlog::logger& log) {
    if (!path) return {};
    auto text = platform::read_regular_file(*path, kMaxCertFile);
    // A missing file is an error here, unlike for the cookies, because its path was given
    // explicitly.
    if (!text || !*text) {
        log.error("Failed to read certificate file '{}'", path->string());
        return {};
    }
    // Checked ahead because HttpClient::create fails on roots that do not parse. Dropping them
    // here keeps a bad certificate file from failing the whole of tesselo_api_new.
    if (!count_pem_certificates(**text)) {
        log.error("Failed to parse certificate file '{}'", path->string());
        return {};
    }
    return std::move(**text);
}

}  // namespace

TesseloApi::TesseloApi(std::string api_url, std::shared_ptr<config::ConfigService> config,
                       std::shared_ptr<HttpClient> client, std::shared_ptr<CookieJar> cookie_jar,
                       std::filesystem::path cookies_file, std::shared_ptr<spdlog::logger> log)
    : api_url_{std::move(api_url)},
      config_{std::move(config)},
      client_{std::move(client)},
      cookie_jar_{std::move(cookie_jar)},
      cookies_file_{std::move(cookies_file)},
      log_{std::move(log)} {}

util::Result<std::string> derive_api_url(std::string_view website) {
    auto parsed = boost::urls::parse_uri(website);
    if (!parsed) return util::Error{"Failed to parse Tesselo URL"};
    if (!parsed->has_authority()) return util::Error{"Tesselo URL is missing authority"};
    // Only a registered name can take a prefix: an IPv6 or future literal cannot.
    const auto kind = parsed->host_type();
    if (kind == boost::urls::host_type::ipv6 || kind == boost::urls::host_type::ipvfuture)
        return util::Error{"Failed to extract Tesselo host"};
    const std::string host = "api-" + std::string{parsed->encoded_host()};
    // Parses the prefixed host in a minimal URL and compares, to prove that it is read back as
    // exactly one host before it is put into the real address.
    const std::string probe = "https://" + host + "/";
    auto host_check = boost::urls::parse_uri(probe);
    if (!host_check || host_check->encoded_host() != host) return util::Error{"Failed to extract Tesselo host"};
    boost::urls::url api{*parsed};
    try {
        api.set_encoded_host(host);
    } catch (const std::exception&) {
        return util::Error{"Failed to build Tesselo API URL"};
    }
    // Endpoint paths such as "/auth/refresh" bring their own slash, so one left at the end would
    // be doubled.
    std::string text{api.buffer()};
    while (text.ends_with('/')) text.pop_back();
    return util::Result<std::string>{boost::system::in_place_value, std::move(text)};
}

util::Result<std::unique_ptr<TesseloApi>> tesselo_api_new(std::shared_ptr<config::ConfigService> config,
                                                          std::shared_ptr<spdlog::logger> log) {
    auto jar = std::make_shared<CookieJar>(load_cookies(config->paths.cookies_file, *log));
    HttpClientConfig client_config{.timeout = std::chrono::seconds{3},
                                   .extra_roots_pem = load_extra_roots(config->cli_args.tesselo_cert_path, *log)};
    auto client = HttpClient::create(std::move(client_config), jar);
    if (!client) return std::move(client.error()).context("Failed to initialize HTTP client");

    const auto& website = config->cli_args.tesselo_url;
    // On failure the website address itself serves as the base URL, so the object is still built.
    auto api_url = derive_api_url(website);
    if (!api_url) log->error("{}", api_url.error().message());
    // Copied out first, since config is given away in the call below.
    auto cookies_file = config->paths.cookies_file;
    return std::make_unique<TesseloApi>(api_url ? std::move(*api_url) : website, std::move(config),
                                        std::move(*client), std::move(jar), std::move(cookies_file), std::move(log));
}

void tesselo_api_clear_cookies(TesseloApi& api) {
    api.cookie_jar()->with([](CookieStore& s) { s.clear(); });
    // Marked after the clear: the other way round, the service task could take the mark and save
    // the old cookies, and nothing would ask for another save.
    api.mark_cookies_changed();
}

util::Result<void> tesselo_api_save_cookies(const TesseloApi& api) {
    // The lock is held through the write, so that two saves land in the order of their contents.
    return api.cookie_jar()->with([&](const CookieStore& store) -> util::Result<void> {
        // Runs under the jar's lock, so requests that need the cookies wait for the write, and
        // nothing in here may call with() on the jar again, as its mutex is not recursive. The
        // changed mark is left alone: a caller that takes it before saving does not lose a change
        // made during the save.
        const auto text = store.to_lines(Clock::now());
        auto written = platform::replace_file_durably(api.cookies_file(), text, platform::ReplaceOptions{.mode = 0600});
        if (written) return {};
        auto error = std::move(written.error()).context("Failed to save cookies");
        api.log().error("{}", error.chain());
        return error;
    });
}

// Looks only at the local store. The cloud may have ended the session already, so true can still
// be followed by a 401.
bool tesselo_api_has_session(const TesseloApi& api) {
    return api.cookie_jar()->with([](const CookieStore& s) { return s.has_unexpired(Clock::now()); });
}

}  // namespace kestrino::service::tesselo::api
