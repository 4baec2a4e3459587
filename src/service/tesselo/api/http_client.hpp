#pragma once

#include "service/tesselo/api/cookie_store.hpp"
#include "util/cancellation.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrino::service::tesselo::api {

enum class HttpMethod { Get, Post, Put, Delete };

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A prepared request: everything is buffered, so it can be sent again as it is.
struct HttpRequest {
    HttpMethod method{HttpMethod::Get};
    std::string url;  // with its query
    HttpHeaders headers;
    std::optional<std::string> body;
    std::optional<std::chrono::milliseconds> timeout;  // replaces the client's limit
    // The most body bytes taken: a longer body, or one announced longer by Content-Length, is cut
    // off as soon as that shows and ends as a Body error, so it is never held whole.
    std::optional<std::uint64_t> max_body = std::nullopt;
};

// What went wrong with an exchange, as far as the callers tell failures apart.
enum class HttpErrorKind {
    Builder,    // the request could not be made (an unusable URL)
    Request,    // not sent, or no response arrived (connection, TLS, time limit)
    Redirect,   // a redirect that is not followed: another host, https to http, too many
    Status,     // an answer with a status from 400 to 599
    Body,       // the response body could not be read to its end
    Decode,     // the body did not hold what was expected
    Cancelled,  // the caller's token fired first
};

struct HttpError {
    HttpErrorKind kind{HttpErrorKind::Request};
    std::string url;  // for the log: without user information
    long status{0};   // for Status
    std::string cause;  // for Builder and Decode: what failed

    // The log text: names the failure and the URL, and for a status its code and reason.
    std::string to_string() const;

    friend bool operator==(const HttpError&, const HttpError&) = default;
};

// The failure as an error: the log text as its message, the record as its detail, and the kind
// callers act on (Cancelled: stopping, Request: unavailable, Builder and Decode: invalid_input,
// Body: io, a 404 Status: not_found, the rest: other).
util::Error http_error(HttpError error);
// The record of an error made by http_error; nullptr for any other error.
const HttpError* http_error_of(const util::Error& error) noexcept;

struct HttpResponse {
    long status{0};
    std::string url;  // the final URL, after redirects
    HttpHeaders headers;
    // The whole body, or the Body error when the status line and headers arrived but the body did
    // not come to its end.
    util::Result<std::string> body;
};

// A URL as it may appear in a log line: user information removed.
std::string loggable_url(std::string_view url);

// The standard reason phrase of a status code, empty when unknown.
std::string_view status_reason(long status);

// The cookie store behind one lock, shared by the client and its owner.
class CookieJar {
public:
    explicit CookieJar(CookieStore store = {}) : store_{std::move(store)} {}

    template <class F>
    auto with(F&& f) {
        std::lock_guard lock{mutex_};
        return std::forward<F>(f)(store_);
    }
    template <class F>
    auto with(F&& f) const {
        std::lock_guard lock{mutex_};
        return std::forward<F>(f)(std::as_const(store_));
    }

private:
    mutable std::mutex mutex_;
    CookieStore store_;
};

struct HttpClientConfig {
    std::chrono::milliseconds timeout{std::chrono::seconds{3}};  // total, per request
    std::string extra_roots_pem;  // further trusted root certificates, PEM; may be empty
};

// The one HTTP client of the cloud requests, on libcurl with OpenSSL: HTTP/1.1, proxies from the
// environment, the system's root certificates plus the configured ones, host names verified, the
// cookies of `jar` sent and stored. DNS answers and TLS sessions are shared between all requests,
// and the connections a request leaves open are taken up by later ones (never by two requests at
// once). Redirects are followed (at most 10) on the same host only and never from https
// to http, each step with the cookies for its own URL.
class HttpClient {
public:
    // Fails when the extra roots do not parse or libcurl cannot be set up.
    static util::Result<std::shared_ptr<HttpClient>> create(HttpClientConfig config, std::shared_ptr<CookieJar> jar);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and reads the whole response; a failure is an http_error. Blocking: run it
    // on the blocking pool. With a token, a cancellation ends the exchange within milliseconds
    // (Cancelled) and drops the connection.
    util::Result<HttpResponse> perform(const HttpRequest& request, const util::CancellationToken* cancel = nullptr) const;

    const std::shared_ptr<CookieJar>& jar() const noexcept { return jar_; }

    struct Shared;

private:
    HttpClient() = default;

    HttpClientConfig config_;
    std::shared_ptr<CookieJar> jar_;
    std::unique_ptr<Shared> shared_;
};

// Parses every PEM certificate in `pem`; the count, or an error when one does not parse.
util::Result<std::size_t> count_pem_certificates(std::string_view pem);

}  // namespace kestrino::service::tesselo::api
