#include "service/tesselo/api/http_client.hpp"

#include "util/ascii_case.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <mutex>
#include <stop_token>
#include <variant>

namespace kestrino::service::tesselo::api {

namespace {

constexpr int kMaxRedirects = 10;

constexpr auto iequals = util::iequals_ascii;

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

struct X509Free {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

util::Result<std::vector<X509Ptr>> parse_pem_certificates(std::string_view pem) {
    std::vector<X509Ptr> certs;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio{BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free};
    if (!bio) return util::Error{"out of memory"};
    for (;;) {
        ERR_clear_error();
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (cert == nullptr) {
            const auto err = ERR_peek_last_error();
            ERR_clear_error();
            // The end of the input shows as "no start line"; anything else is a broken certificate.
            if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
            return util::Error{"invalid PEM certificate"};
        }
        certs.emplace_back(cert);
    }
    return certs;
}

void ensure_curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// How many multi handles, each with the connections it keeps open, wait between requests.
constexpr std::size_t kMaxIdleTransfers = 16;

struct MultiDeleter {
    void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

}  // namespace

// DNS answers and TLS sessions are shared between all requests through the share object, under
// its locks. Connections are not: libcurl's shared connection cache is not safe across threads,
// so each multi handle keeps its own, and a multi handle serves one request at a time.
struct HttpClient::Shared {
    CURLSH* share{nullptr};
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::vector<X509Ptr> roots;
    std::mutex idle_mutex;
    std::vector<MultiPtr> idle;  // multi handles no request uses, with their open connections

    // A multi handle for one request, with the connections an earlier request left open; back to
    // the idle ones when the request ends (a surplus one closes its connections then).
    struct Lease {
        explicit Lease(Shared& owner) : shared{owner}, multi{owner.take_multi()} {}
        ~Lease() {
            if (multi) shared.give_back(std::move(multi));
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        Shared& shared;
        MultiPtr multi;
    };

    MultiPtr take_multi() {
        {
            std::lock_guard lock{idle_mutex};
            if (!idle.empty()) {
                auto multi = std::move(idle.back());
                idle.pop_back();
                return multi;
            }
        }
        return MultiPtr{curl_multi_init()};
    }
    void give_back(MultiPtr multi) {
        std::unique_lock lock{idle_mutex};
        if (idle.size() >= kMaxIdleTransfers) {
            lock.unlock();
            multi.reset();
            return;
        }
        idle.push_back(std::move(multi));
    }

    ~Shared() {
        idle.clear();  // their connections go before the share they used
        if (share != nullptr) curl_share_cleanup(share);
    }
};

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

CURLcode add_roots(CURL*, void* ssl_ctx, void* user) {
    auto* shared = static_cast<HttpClient::Shared*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const auto& cert : shared->roots) X509_STORE_add_cert(store, cert.get());  // a duplicate is harmless
    ERR_clear_error();
    return CURLE_OK;
}

// One exchange's state, filled by libcurl's callbacks.
struct Exchange {
    long status{0};
    bool headers_done{false};
    HttpHeaders headers;
    std::string body;
    std::optional<std::uint64_t> max_body;
};

// Whether taking `more` bytes would pass the exchange's body limit, counting the length the
// response announced as well.
bool over_body_limit(const Exchange& ex, std::size_t more) {
    if (!ex.max_body) return false;
    if (ex.body.size() + more > *ex.max_body) return true;
    for (const auto& [name, value] : ex.headers) {
        if (!iequals(name, "Content-Length")) continue;
        std::uint64_t announced = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), announced);
        if (ec == std::errc{} && end == value.data() + value.size() && announced > *ex.max_body) return true;
    }
    return false;
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto* ex = static_cast<Exchange*>(user);
    const std::string_view line{data, size * count};
    try {
        if (line.starts_with("HTTP/")) {
            // A new response begins (after an interim 1xx one): only the last one counts.
            ex->headers.clear();
            ex->headers_done = false;
            const auto sp = line.find(' ');
            ex->status = sp == std::string_view::npos ? 0 : std::atol(std::string{line.substr(sp + 1, 3)}.c_str());
        } else if (trim(line).empty()) {
            if (ex->status >= 200) ex->headers_done = true;
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            ex->headers.emplace_back(std::string{trim(line.substr(0, colon))}, std::string{trim(line.substr(colon + 1))});
        }
    } catch (...) {
        return 0;  // no exception crosses libcurl
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* ex = static_cast<Exchange*>(user);
    if (over_body_limit(*ex, size * count)) return 0;  // libcurl ends the transfer
    try {
        ex->body.append(data, size * count);
    } catch (...) {
        return 0;
    }
    return size * count;
}

struct EasyDeleter {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

std::string scheme_of(std::string_view url) {
    const auto colon = url.find(':');
    std::string s{url.substr(0, colon == std::string_view::npos ? 0 : colon)};
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string loggable_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string{url};
    const auto authority_start = scheme_end + 3;
    auto authority_end = url.find_first_of("/?#", authority_start);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    const auto at = url.substr(authority_start, authority_end - authority_start).rfind('@');
    if (at == std::string_view::npos) return std::string{url};
    std::string out{url.substr(0, authority_start)};
    out += url.substr(authority_start + at + 1);
    return out;
}

std::string_view status_reason(long status) {
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
    }
}

std::string HttpError::to_string() const {
    switch (kind) {
    case HttpErrorKind::Builder: return fmt::format("builder error: {}", cause);
    case HttpErrorKind::Request: return fmt::format("error sending request for url ({})", url);
    case HttpErrorKind::Redirect: return fmt::format("error following redirect for url ({})", url);
    case HttpErrorKind::Status: {
        const auto reason = status_reason(status);
        return fmt::format("HTTP status {} error ({}{}{}) for url ({})", status >= 500 ? "server" : "client", status,
                           reason.empty() ? "" : " ", reason, url);
    }
    case HttpErrorKind::Body: return fmt::format("error reading a body from connection for url ({})", url);
    case HttpErrorKind::Decode: return fmt::format("error decoding response body: {}", cause);
    case HttpErrorKind::Cancelled: return fmt::format("request cancelled for url ({})", url);
    }
    return "unknown error";
}

util::Error http_error(HttpError error) {
    const auto kind = [&] {
        switch (error.kind) {
        case HttpErrorKind::Cancelled: return util::ErrorKind::stopping;
        case HttpErrorKind::Request: return util::ErrorKind::unavailable;
        case HttpErrorKind::Builder:
        case HttpErrorKind::Decode: return util::ErrorKind::invalid_input;
        case HttpErrorKind::Body: return util::ErrorKind::io;
        case HttpErrorKind::Status: return error.status == 404 ? util::ErrorKind::not_found : util::ErrorKind::other;
        case HttpErrorKind::Redirect: break;
        }
        return util::ErrorKind::other;
    }();
    auto text = error.to_string();
    return util::Error{std::move(text), kind}.with_detail(std::move(error));
}

const HttpError* http_error_of(const util::Error& error) noexcept { return error.detail<HttpError>(); }

util::Result<std::size_t> count_pem_certificates(std::string_view pem) {
    auto certs = parse_pem_certificates(pem);
    if (!certs) return certs.error();
    return certs->size();
}

util::Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientConfig config, std::shared_ptr<CookieJar> jar) {
    ensure_curl_global();
    std::shared_ptr<HttpClient> client{new HttpClient};
    client->shared_ = std::make_unique<Shared>();
    auto roots = parse_pem_certificates(config.extra_roots_pem);
    if (!roots) return roots.error();
    client->shared_->roots = std::move(*roots);

    const auto* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0)
        return util::Error{"libcurl was built without TLS"};
    CURLSH* share = curl_share_init();
    if (share == nullptr) return util::Error{"cannot create a libcurl share"};
    client->shared_->share = share;
    curl_share_setopt(share, CURLSHOPT_USERDATA, client->shared_.get());
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    for (auto data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (curl_share_setopt(share, CURLSHOPT_SHARE, data) != CURLSHE_OK)
            return util::Error{"cannot share DNS answers and TLS sessions between requests"};
    }
    client->config_ = std::move(config);
    client->jar_ = std::move(jar);
    return client;
}

HttpClient::~HttpClient() = default;

namespace {

using std::chrono::steady_clock;

// Where a request stands between redirects: what the next hop sends, and where.
struct Hop {
    HttpMethod method;
    std::string url;
    const std::optional<std::string>* body;
    bool drop_content_type = false;  // a redirect turned the request into a GET without body
};

const std::optional<std::string> kNoBody;

// A redirect the server answered with, to `target`.
struct Redirect {
    long status;
    std::string target;
};

// A hop ends with a response or a redirect to follow; its failure is an http_error.
using HopResult = util::Result<std::variant<HttpResponse, Redirect>>;

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The caller's headers, less what libcurl writes itself or a redirect dropped, and the jar's cookies.
std::unique_ptr<curl_slist, SlistDeleter> header_list_for(const HttpRequest& request, bool drop_content_type,
                                                          const std::string& cookies) {
    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) {
        if (auto* next = curl_slist_append(list, line.c_str())) list = next;
    };
    bool typed = false;
    for (const auto& [name, value] : request.headers) {
        if (iequals(name, "Content-Length")) continue;  // libcurl writes it from the body
        if (iequals(name, "Content-Type")) {
            if (drop_content_type) continue;
            typed = true;
        }
        add(name + ": " + value);
    }
    // A body goes with the caller's type or none: not libcurl's form-data default on a POST.
    if (!typed) add("Content-Type:");
    add("Expect:");  // no 100-continue round trip
    if (!cookies.empty()) add("Cookie: " + cookies);
    return std::unique_ptr<curl_slist, SlistDeleter>{list};
}

// One hop's transfer: HTTP/1.1 to an http or https URL within the time left, redirects left to
// the caller, the client's extra roots trusted, the exchange filled by the callbacks.
void configure_transfer(CURL* e, const Hop& hop, std::chrono::milliseconds remaining, curl_slist* headers,
                        Exchange& exchange, HttpClient::Shared& shared) {
    curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SHARE, shared.share);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &exchange);
    if (!shared.roots.empty()) {
        curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, add_roots);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, shared.share ? &shared : nullptr);
    }
    switch (hop.method) {
    case HttpMethod::Get: curl_easy_setopt(e, CURLOPT_HTTPGET, 1L); break;
    case HttpMethod::Post: curl_easy_setopt(e, CURLOPT_POST, 1L); break;
    case HttpMethod::Put: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT"); break;
    case HttpMethod::Delete: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
    }
    if (hop.method == HttpMethod::Post || hop.method == HttpMethod::Put || hop.body->has_value()) {
        const std::string& data = hop.body->has_value() ? **hop.body : std::string{};
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, data.c_str());
    }
}

// How a transfer ended: cut short by the cancellation, or with libcurl's result.
struct TransferEnd {
    bool cancelled = false;
    CURLcode outcome = CURLE_OK;
};

// Runs the transfer on its multi handle until it ends; a cancellation wakes the wait and ends it.
TransferEnd run_transfer(CURLM* multi, CURL* e, const util::CancellationToken* cancel) {
    curl_multi_add_handle(multi, e);
    std::atomic<bool> cancelled{false};
    TransferEnd end;
    {
        std::optional<std::stop_callback<std::function<void()>>> wake;
        if (cancel != nullptr)
            wake.emplace(cancel->stop_token(), std::function<void()>{[&] {
                             cancelled = true;
                             curl_multi_wakeup(multi);
                         }});
        int running = 1;
        while (!cancelled) {
            curl_multi_perform(multi, &running);
            if (running == 0) break;
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        if (!cancelled) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE) end.outcome = msg->data.result;
        }
    }
    curl_multi_remove_handle(multi, e);  // a transfer cut short drops its connection
    end.cancelled = cancelled;
    return end;
}

// Cookies arrive with the headers, also on an answer whose body breaks off.
void store_cookies(CookieJar& jar, const Exchange& exchange, const CookieUrl& url) {
    std::vector<std::string> set_cookie;
    for (const auto& [name, value] : exchange.headers)
        if (iequals(name, "Set-Cookie")) set_cookie.push_back(value);
    if (!set_cookie.empty())
        jar.with([&](CookieStore& s) { s.store_response_cookies(set_cookie, url, std::chrono::system_clock::now()); });
}

// One request and its answer: a response, an error, or a redirect for the caller to follow.
HopResult exchange_once(HttpClient::Shared& shared, CookieJar& jar, const HttpRequest& request, const Hop& hop,
                        steady_clock::time_point deadline, const util::CancellationToken* cancel) {
    using namespace std::chrono;
    auto fail = [&](HttpErrorKind kind, std::string cause = {}) -> HopResult {
        return http_error(HttpError{.kind = kind, .url = loggable_url(hop.url), .status = 0, .cause = std::move(cause)});
    };
    const auto cookie_url = cookie_url_from(hop.url);
    if (!cookie_url) return fail(HttpErrorKind::Builder, "relative URL without a base");
    const auto scheme = scheme_of(hop.url);
    if (scheme != "https" && scheme != "http") return fail(HttpErrorKind::Builder, "URL scheme is not allowed");
    const auto remaining = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (remaining.count() <= 0) return fail(HttpErrorKind::Request);

    // The transfer runs on a multi handle no other request uses meanwhile, so that a cancellation
    // can wake its wait and its connections are never touched by two threads at once. It goes
    // back only after the easy handle is gone.
    HttpClient::Shared::Lease transfer{shared};
    if (!transfer.multi) return fail(HttpErrorKind::Builder, "cannot create a libcurl multi handle");
    std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
    if (!easy) return fail(HttpErrorKind::Builder, "cannot create a libcurl handle");
    Exchange exchange;
    exchange.max_body = request.max_body;
    const auto cookies = jar.with([&](const CookieStore& s) { return s.cookie_header(*cookie_url, system_clock::now()); });
    const auto headers = header_list_for(request, hop.drop_content_type, cookies);
    configure_transfer(easy.get(), hop, remaining, headers.get(), exchange, shared);

    const auto end = run_transfer(transfer.multi.get(), easy.get(), cancel);
    if (end.cancelled) return fail(HttpErrorKind::Cancelled);
    store_cookies(jar, exchange, *cookie_url);
    if (!exchange.headers_done) return fail(HttpErrorKind::Request);

    char* location = nullptr;
    if (is_redirect(exchange.status) && end.outcome == CURLE_OK &&
        curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
        return std::variant<HttpResponse, Redirect>{Redirect{.status = exchange.status, .target = location}};

    HttpResponse response;
    response.status = exchange.status;
    response.url = loggable_url(hop.url);
    response.headers = std::move(exchange.headers);
    if (end.outcome == CURLE_OK)
        response.body = util::Result<std::string>{boost::system::in_place_value, std::move(exchange.body)};
    else
        response.body =
            http_error(HttpError{.kind = HttpErrorKind::Body, .url = response.url, .status = response.status, .cause = {}});
    return std::variant<HttpResponse, Redirect>{std::move(response)};
}

// Takes the next hop to the redirect's target. A redirect may not carry the session to another
// host or off TLS, nor go past the last hop; a 303, and a 301 or 302 answering a POST, turn the
// request into a GET without body.
util::Result<void> follow_redirect(Hop& hop, Redirect redirect, bool last_hop) {
    const auto from = cookie_url_from(hop.url);
    const auto to = cookie_url_from(redirect.target);
    if (!to || !from || to->host != from->host || (scheme_of(hop.url) == "https" && scheme_of(redirect.target) != "https") ||
        last_hop)
        return http_error(HttpError{.kind = HttpErrorKind::Redirect, .url = loggable_url(hop.url), .status = 0, .cause = {}});
    const auto status = redirect.status;
    if (status == 303 || ((status == 301 || status == 302) && hop.method == HttpMethod::Post)) {
        hop.method = HttpMethod::Get;
        hop.body = &kNoBody;
        hop.drop_content_type = true;
    }
    hop.url = std::move(redirect.target);
    return {};
}

}  // namespace

util::Result<HttpResponse> HttpClient::perform(const HttpRequest& request, const util::CancellationToken* cancel) const {
    const auto deadline = steady_clock::now() + request.timeout.value_or(config_.timeout);
    Hop hop{.method = request.method, .url = request.url, .body = &request.body};
    for (int n = 0; n <= kMaxRedirects; ++n) {
        auto result = exchange_once(*shared_, *jar_, request, hop, deadline, cancel);
        if (!result) return std::move(result.error());
        if (auto* response = std::get_if<HttpResponse>(&*result)) return std::move(*response);
        if (auto followed = follow_redirect(hop, std::get<Redirect>(std::move(*result)), n == kMaxRedirects); !followed)
            return std::move(followed.error());
    }
    return http_error(HttpError{.kind = HttpErrorKind::Redirect, .url = loggable_url(hop.url), .status = 0, .cause = {}});
}

}  // namespace kestrino::service::tesselo::api
