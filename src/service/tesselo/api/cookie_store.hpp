#pragma once

#include "util/error.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrino::service::tesselo::api {

using Clock = std::chrono::system_clock;
// An expiry instant. Whole seconds, so that "never expires" dates up to the end of the year 9999
// fit (a count of nanoseconds ends in 2262).
using ExpiryTime = std::chrono::sys_seconds;

// The longest Set-Cookie text taken from a response; longer ones are ignored, so that every
// cookie kept fits a line of the cookie file.
inline constexpr std::size_t kMaxSetCookieText = 8 * 1024;
// The longest line of the cookie file that is parsed: room for any cookie kept, JSON escapes
// included.
inline constexpr std::size_t kMaxCookieLine = 256 * 1024;

// Where a cookie may be sent: to one host only, to a domain and its subdomains, or (for records
// read from a file that named neither) nowhere.
enum class CookieDomainKind { HostOnly, Suffix, NotPresent, Empty };

struct CookieDomain {
    CookieDomainKind kind{CookieDomainKind::NotPresent};
    std::string name;  // lower-case host or domain; empty for NotPresent and Empty

    friend bool operator==(const CookieDomain&, const CookieDomain&) = default;
};

struct CookiePath {
    std::string path;
    bool from_attribute{false};  // the Path attribute gave it, rather than the request's path

    friend bool operator==(const CookiePath&, const CookiePath&) = default;
};

// One stored cookie. `raw_cookie` is the Set-Cookie text it came from; name, value and the
// Secure flag are read from it.
struct StoredCookie {
    std::string raw_cookie;
    CookiePath path;
    CookieDomain domain;
    std::optional<ExpiryTime> expires;  // none: lasts until the process ends

    std::string name;
    std::string value;
    bool secure{false};

    bool is_expired(Clock::time_point now) const {
        return expires && *expires <= std::chrono::floor<std::chrono::seconds>(now);
    }
};

// The address a request goes to, as far as cookies care.
struct CookieUrl {
    bool https{false};
    std::string host;  // lower-case, IPv6 literals without brackets
    std::string path;  // "/" when the URL has none
};

// Reads the parts of a URL that cookie matching uses; nothing for a URL without a host.
std::optional<CookieUrl> cookie_url_from(std::string_view url);

// Cookies held after the rules of RFC 6265: domain and path matching, host-only cookies, expiry
// by Max-Age (which wins) or Expires. No public-suffix list: a Domain attribute is accepted when
// the request's host lies in it, and never for an IP address other than the host itself.
class CookieStore {
public:
    // Stores the cookies of one response's Set-Cookie header values; unusable ones are ignored,
    // as are those whose Domain attribute the host does not belong to and those the cookie file
    // could not give back as they are (not UTF-8, or longer than kMaxSetCookieText). An expired cookie removes
    // the stored one of the same name, domain and path.
    void store_response_cookies(const std::vector<std::string>& set_cookie, const CookieUrl& url,
                                Clock::time_point now);

    // The Cookie header value for a request ("a=1; b=2", longer paths first), empty when none.
    std::string cookie_header(const CookieUrl& url, Clock::time_point now) const;

    // Whether one cookie has not expired; session cookies count.
    bool has_unexpired(Clock::time_point now) const;

    void clear() noexcept { cookies_.clear(); }
    const std::vector<StoredCookie>& cookies() const noexcept { return cookies_; }

    // The file form: one JSON object and "\n" per unexpired cookie with an expiry instant.
    std::string to_lines(Clock::time_point now) const;

    // Reads the file form; every line must parse ("\r\n" endings too) and none may be longer than
    // kMaxCookieLine. Cookies already expired are dropped. The error names the first line that
    // does not parse.
    static util::Result<CookieStore> from_lines(std::string_view text, Clock::time_point now);

private:
    void insert(StoredCookie cookie, Clock::time_point now);

    std::vector<StoredCookie> cookies_;  // in creation order
};

// Parses one Set-Cookie value as received from `url`; nothing when the cookie is to be ignored.
std::optional<StoredCookie> parse_set_cookie(std::string_view header, const CookieUrl& url, Clock::time_point now);

// The cookie-date form of RFC 6265 (5.1.1), as used by Expires.
std::optional<ExpiryTime> parse_cookie_date(std::string_view text);

// RFC 3339 in UTC with whole seconds ("2026-01-02T03:04:05Z"), and its reader (any offset; a
// fraction of a second is dropped; an instant past the year 9999 reads as its last second).
std::string format_rfc3339(ExpiryTime t);
std::optional<ExpiryTime> parse_rfc3339(std::string_view text);

bool domain_matches(std::string_view host, std::string_view domain);
bool path_matches(std::string_view request_path, std::string_view cookie_path);

}  // namespace kestrino::service::tesselo::api
