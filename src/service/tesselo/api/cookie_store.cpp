/*
 * Parses Set-Cookie headers, keeps the cookies, picks those that fit a request, and converts those
 * with an expiry to and from lines of JSON. A response header goes through parse_set_cookie, which
 * settles domain, path and expiry against the request's URL, and then into insert, which adds,
 * replaces or removes. cookie_header filters the kept cookies by expiry, scheme, domain and path.
 * A saved text comes back through from_lines and the same insert. Callers pass the time in, so one
 * call judges its cookies against a single instant.
 */
#include "service/tesselo/api/cookie_store.hpp"

#include "util/ascii_case.hpp"

#include "util/utf8.hpp"
#include "util/local_datetime.hpp"
#include "util/gcc12_bogus_warning.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>

namespace kestrino::service::tesselo::api {

namespace {

using namespace std::chrono;

std::string lower(std::string_view s) {
    std::string out{s};
    // The cast matters: std::tolower is undefined for a negative char other than EOF.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result is a view into the argument's text, so it must not outlive it; blank text gives an
// empty view.
std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kSpace);
    return s.substr(first, last - first + 1);
}

constexpr auto iequals = util::iequals_ascii;

bool is_ip_literal(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return true;  // IPv6
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
    });
}

// RFC 6265 5.1.4.
std::string default_path(std::string_view request_path) {
    // "/a/b/c" gives "/a/b"; "/a" has its last slash at 0 and gives "/".
    if (request_path.empty() || request_path.front() != '/') return "/";
    const auto last = request_path.rfind('/');
    if (last == 0) return "/";
    return std::string{request_path.substr(0, last)};
}

bool is_date_delimiter(char c) {
    const auto u = static_cast<unsigned char>(c);
    // The ranges leave out ':' (0x3A), which holds a time together, but contain '-', so
    // "09-Jun-2021" splits into three tokens.
    return u == 0x09 || (u >= 0x20 && u <= 0x2F) || (u >= 0x3B && u <= 0x40) || (u >= 0x5B && u <= 0x60) ||
           (u >= 0x7B && u <= 0x7E);
}

// Leading digits of `token`, between `min` and `max` of them; the value or nothing.
std::optional<int> leading_digits(std::string_view token, std::size_t min, std::size_t max, std::size_t* used) {
    // The whole run of digits is counted before the bounds are checked, so "2021" with a maximum
    // of 2 is refused, not read as 20. Callers ask for at most 4 digits, which cannot overflow an
    // int.
    std::size_t n = 0;
    while (n < token.size() && std::isdigit(static_cast<unsigned char>(token[n]))) ++n;
    if (n < min || n > max) return std::nullopt;
    int value = 0;
    std::from_chars(token.data(), token.data() + n, value);
    if (used) *used = n;
    return value;
}

// Reads three numbers of one or two digits: "8:49:37" gives {8, 49, 37}. Other text may follow the
// seconds, and the ranges are left to parse_cookie_date.
std::optional<std::array<int, 3>> parse_time_token(std::string_view token) {
    std::array<int, 3> hms{};
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t used = 0;
        auto part = leading_digits(token.substr(pos), 1, 2, &used);
        if (!part) return std::nullopt;
        hms[static_cast<std::size_t>(i)] = *part;
        pos += used;
        if (i < 2) {
            if (pos >= token.size() || token[pos] != ':') return std::nullopt;
            ++pos;
        }
    }
    if (pos < token.size() && std::isdigit(static_cast<unsigned char>(token[pos]))) return std::nullopt;
    return hms;
}

}  // namespace

std::optional<CookieUrl> cookie_url_from(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::nullopt;
    CookieUrl url;
    url.https = iequals(parsed->scheme(), "https");
    // Lower case is settled once here because domain_matches compares bytes. An IPv6 host is taken
    // without its brackets.
    url.host = lower(parsed->host_type() == boost::urls::host_type::ipv6 ? parsed->encoded_host_address()
                                                                          : parsed->encoded_host());
    url.path = std::string{parsed->encoded_path()};
    KESTRINO_GCC12_BOGUS_WARNING_BEGIN("-Wrestrict")
    if (url.path.empty()) url.path = "/";
    KESTRINO_GCC12_BOGUS_WARNING_END
    return url;
}

bool domain_matches(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    if (is_ip_literal(host)) return false;
    // The dot check keeps "badexample.com" out of "example.com" while "api.example.com" passes.
    // The size test comes first, as the index would otherwise wrap below zero.
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool path_matches(std::string_view request_path, std::string_view cookie_path) {
    if (request_path == cookie_path) return true;
    if (!request_path.starts_with(cookie_path)) return false;
    // "/docs" covers "/docs/a" but not "/docsx". The index is in range: the paths differ and one
    // begins with the other, so the request path is longer.
    return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

// Takes the parts in nearly any order: each token fills the first missing part it fits, tried as
// time, day, month, year, and is skipped if it fits none. In "Wed, 09 Jun 2021 10:18:14 GMT" the
// tokens "Wed" and "GMT" are skipped.
std::optional<ExpiryTime> parse_cookie_date(std::string_view text) {
    static constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
    std::optional<std::array<int, 3>> time;
    std::optional<int> day, month, year;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_date_delimiter(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !is_date_delimiter(text[j])) ++j;
        const auto token = text.substr(i, j - i);
        i = j;
        if (token.empty()) continue;
        if (!time) {
            if (auto t = parse_time_token(token)) {
                time = t;
                continue;
            }
        }
        // The day is tried before the year, so of two short numbers the first is the day: "06 Nov
        // 94" gives day 6 and year 94.
        if (!day) {
            std::size_t used = 0;
            if (auto d = leading_digits(token, 1, 2, &used);
                d && (used == token.size() || !std::isdigit(static_cast<unsigned char>(token[used])))) {
                day = d;
                continue;
            }
        }
        // Three letters decide, in either case, so "June" counts as "jun".
        if (!month && token.size() >= 3) {
            const auto prefix = lower(token.substr(0, 3));
            if (auto it = std::find(kMonths.begin(), kMonths.end(), prefix); it != kMonths.end()) {
                month = static_cast<int>(it - kMonths.begin()) + 1;
                continue;
            }
        }
        if (!year) {
            std::size_t used = 0;
            if (auto y = leading_digits(token, 2, 4, &used);
                y && (used == token.size() || !std::isdigit(static_cast<unsigned char>(token[used])))) {
                year = y;
                continue;
            }
        }
    }
    if (!time || !day || !month || !year) return std::nullopt;
    int y = *year;
    // Two-digit years fall between 1970 and 2069: 94 becomes 1994 and 21 becomes 2021. A
    // three-digit year stays as it is and fails the lower bound below.
    if (y >= 70 && y <= 99) y += 1900;
    if (y >= 0 && y <= 69) y += 2000;
    const auto [h, m, s] = *time;
    if (*day < 1 || *day > 31 || y < 1601 || h > 23 || m > 59 || s > 59) return std::nullopt;
    const year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(*month)},
                             std::chrono::day{static_cast<unsigned>(*day)}};
    // Catches days that pass the plain range check but do not exist in their month, such as 31
    // April.
    if (!ymd.ok()) return std::nullopt;
    return ExpiryTime{sys_days{ymd} + hours{h} + minutes{m} + seconds{s}};
}

std::string format_rfc3339(ExpiryTime t) {
    // floor rounds towards the past, so the time of day is not negative even before 1970: one
    // second before the epoch is 1969-12-31T23:59:59Z.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss time{t - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

std::optional<ExpiryTime> parse_rfc3339(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
    auto num = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
        // Refusing a place beyond the end lets the fixed positions below be tried on text of any
        // length.
        if (pos + len > s.size()) return std::nullopt;
        int v = 0;
        for (std::size_t k = pos; k < pos + len; ++k) {
            if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
            v = v * 10 + (s[k] - '0');
        }
        return v;
    };
    auto at = [&](std::size_t pos, std::string_view chars) {
        return pos < s.size() && chars.find(s[pos]) != std::string_view::npos;
    };
    auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
    if (!y || !mo || !d || !h || !mi || !se || !at(4, "-") || !at(7, "-") || !at(10, "Tt ") || !at(13, ":") ||
        !at(16, ":"))
        return std::nullopt;
    // The date and time take exactly 19 characters, so a fraction or the zone starts here.
    std::size_t pos = 19;
    if (at(pos, ".")) {  // a fraction of a second: the expiry keeps whole seconds
        ++pos;
        const auto start = pos;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
        if (pos == start) return std::nullopt;
    }
    minutes offset{0};
    if (at(pos, "Zz")) {
        ++pos;
    } else if (at(pos, "+-")) {
        const bool negative = s[pos] == '-';
        auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
        if (!oh || !om || !at(pos + 3, ":")) return std::nullopt;
        // The sign applies to hours and minutes together: "-05:30" is minus 330 minutes.
        offset = hours{*oh} + minutes{*om};
        if (negative) offset = -offset;
        // Skips the sign, two digits, the colon and two digits.
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    const year_month_day ymd{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*mo)},
                             std::chrono::day{static_cast<unsigned>(*d)}};
    // Second 60 is let through for a leap second; the addition below carries it into the next
    // minute.
    if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
    // The latest instant kept: the last second of the year 9999, which the file form can write.
    constexpr ExpiryTime kLatest{sys_days{std::chrono::year{9999} / 12 / 31} + hours{23} + minutes{59} + seconds{59}};
    // The offset is subtracted to reach UTC: 12:00+02:00 is 10:00Z. The cap matters for texts such
    // as 9999-12-31T23:00:00-05:00, which would fall in the year 10000.
    return std::min(ExpiryTime{sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*se} - offset}, kLatest);
}

// Splits the header at semicolons: the first piece is the name and value, the rest are attributes.
// An attribute that is unknown or unreadable does not reject the cookie, but a missing '=', an
// empty name or a domain foreign to the URL does.
std::optional<StoredCookie> parse_set_cookie(std::string_view header, const CookieUrl& url, Clock::time_point now) {
    // The cookie file holds UTF-8 text in lines of bounded length: a cookie that it could not give
    // back unchanged is not taken.
    if (header.size() > kMaxSetCookieText || !util::is_valid_utf8(header)) return std::nullopt;
    const auto semi = header.find(';');
    const auto pair = header.substr(0, semi);
    // The first '=' separates, so "a=b=c" has the name "a" and the value "b=c".
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    StoredCookie cookie;
    cookie.name = std::string{trim(pair.substr(0, eq))};
    cookie.value = std::string{trim(pair.substr(eq + 1))};
    if (cookie.name.empty()) return std::nullopt;
    cookie.raw_cookie = std::string{trim(header)};

    std::optional<ExpiryTime> max_age_expiry, expires_expiry;
    std::optional<std::string> domain_attr;
    std::optional<std::string> path_attr;
    std::string_view rest = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    while (!rest.empty()) {
        const auto next = rest.find(';');
        const auto av = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
        const auto av_eq = av.find('=');
        const auto name = trim(av.substr(0, av_eq));
        const auto value = av_eq == std::string_view::npos ? std::string_view{} : trim(av.substr(av_eq + 1));
        if (iequals(name, "expires")) {
            // A date that cannot be read leaves an earlier readable one in force.
            if (auto t = parse_cookie_date(value)) expires_expiry = t;
        } else if (iequals(name, "max-age")) {
            if (value.empty()) continue;
            const bool negative = value.front() == '-';
            const auto digits = negative ? value.substr(1) : value;
            if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                               [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
                continue;
            long long delta = 0;
            const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), delta);
            // On overflow from_chars leaves `delta` at 0, which would read as an immediate expiry;
            // the huge age becomes the cap instead.
            if (ec == std::errc::result_out_of_range) delta = std::numeric_limits<int>::max();
            (void)ptr;
            // A far future is capped at about 68 years, which no session outlives.
            delta = std::min<long long>(delta, std::numeric_limits<int>::max());
            // Zero or a negative age gives the epoch, an instant long past, so that insert removes
            // the stored cookie; 3600 gives an hour from now.
            max_age_expiry = negative || delta <= 0 ? ExpiryTime{} : floor<seconds>(now) + seconds{delta};
        } else if (iequals(name, "domain")) {
            if (value.empty()) continue;
            // One leading dot is dropped, so ".example.com" and "example.com" mean the same. A
            // lone dot leaves an empty name, which counts below as no domain at all.
            auto d = value.front() == '.' ? value.substr(1) : value;
            domain_attr = lower(d);
        } else if (iequals(name, "path")) {
            // A value without a leading slash also clears an earlier Path, so the default path
            // applies.
            path_attr = (!value.empty() && value.front() == '/') ? std::optional<std::string>{std::string{value}}
                                                                 : std::nullopt;
        } else if (iequals(name, "secure")) {
            cookie.secure = true;
        }
    }
    // Max-Age wins over Expires whichever comes first in the header. With neither, the cookie has
    // no expiry and to_lines leaves it out.
    cookie.expires = max_age_expiry ? max_age_expiry : expires_expiry;

    if (domain_attr && !domain_attr->empty()) {
        // A host may name itself or a parent: "api.example.com" can set a cookie for "example.com"
        // but not for "other.example.com".
        if (!domain_matches(url.host, *domain_attr)) return std::nullopt;
        // An IP address can only set a cookie for itself, and then it stays with that host.
        cookie.domain = is_ip_literal(url.host) ? CookieDomain{CookieDomainKind::HostOnly, url.host}
                                                : CookieDomain{CookieDomainKind::Suffix, *domain_attr};
    } else {
        cookie.domain = CookieDomain{CookieDomainKind::HostOnly, url.host};
    }
    cookie.path = path_attr ? CookiePath{*path_attr, true} : CookiePath{default_path(url.path), false};
    return cookie;
}

// Name, domain with its kind, and path text identify a cookie; whether the path came from an
// attribute plays no part.
void CookieStore::insert(StoredCookie cookie, Clock::time_point now) {
    auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const StoredCookie& c) {
        return c.name == cookie.name && c.domain == cookie.domain && c.path.path == cookie.path.path;
    });
    // An expired cookie is how a server deletes one, so it removes its stored twin and is not kept
    // itself.
    if (cookie.is_expired(now)) {
        if (same != cookies_.end()) cookies_.erase(same);
        return;
    }
    if (same != cookies_.end())
        *same = std::move(cookie);  // keeps its place, as the original creation time is kept
    else
        cookies_.push_back(std::move(cookie));
}

void CookieStore::store_response_cookies(const std::vector<std::string>& set_cookie, const CookieUrl& url,
                                         Clock::time_point now) {
    // Headers are taken in order: a later one replaces an earlier one with the same identity, and
    // an unusable one is skipped without stopping the rest.
    for (const auto& header : set_cookie)
        if (auto cookie = parse_set_cookie(header, url, now)) insert(std::move(*cookie), now);
}

std::string CookieStore::cookie_header(const CookieUrl& url, Clock::time_point now) const {
    // Pointers into `cookies_` avoid copies and stay valid because this method changes nothing
    // there.
    std::vector<const StoredCookie*> matching;
    for (const auto& c : cookies_) {
        if (c.is_expired(now)) continue;
        if (c.secure && !url.https) continue;
        // The other two domain kinds match no host, so such cookies are kept but not sent.
        const bool domain_ok = (c.domain.kind == CookieDomainKind::HostOnly && c.domain.name == url.host) ||
                               (c.domain.kind == CookieDomainKind::Suffix && domain_matches(url.host, c.domain.name));
        if (!domain_ok || !path_matches(url.path, c.path.path)) continue;
        matching.push_back(&c);
    }
    // Longer paths go first, so a cookie for "/docs" precedes one for "/"; the stable sort keeps
    // stored order among equal lengths.
    std::stable_sort(matching.begin(), matching.end(), [](const StoredCookie* a, const StoredCookie* b) {
        return a->path.path.size() > b->path.path.size();
    });
    std::string header;
    for (const auto* c : matching) {
        if (!header.empty()) header += "; ";
        header += c->name;
        header += '=';
        header += c->value;
    }
    return header;
}

bool CookieStore::has_unexpired(Clock::time_point now) const {
    return std::any_of(cookies_.begin(), cookies_.end(), [&](const StoredCookie& c) { return !c.is_expired(now); });
}

// Writes one compact JSON object per line. Line breaks inside strings are escaped by the dump, so
// a newline ends exactly one cookie.
std::string CookieStore::to_lines(Clock::time_point now) const {
    std::string out;
    for (const auto& c : cookies_) {
        if (!c.expires || c.is_expired(now)) continue;
        nlohmann::ordered_json line = nlohmann::ordered_json::object();
        line["raw_cookie"] = c.raw_cookie;
        line["path"] = nlohmann::ordered_json::array({c.path.path, c.path.from_attribute});
        switch (c.domain.kind) {
        case CookieDomainKind::HostOnly: line["domain"] = {{"HostOnly", c.domain.name}}; break;
        case CookieDomainKind::Suffix: line["domain"] = {{"Suffix", c.domain.name}}; break;
        case CookieDomainKind::NotPresent: line["domain"] = "NotPresent"; break;
        case CookieDomainKind::Empty: line["domain"] = "Empty"; break;
        }
        line["expires"] = {{"AtUtc", format_rfc3339(*c.expires)}};
        // With the `replace` handler, invalid UTF-8 is substituted where the default would throw.
        out += line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out += '\n';
    }
    return out;
}

namespace {

util::Result<StoredCookie> cookie_from_line(std::string_view text) {
    // The last argument turns exceptions off; bad text comes back as a discarded value, tested
    // next.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return util::Error{"not a JSON object"};
    auto raw = json.find("raw_cookie");
    auto path = json.find("path");
    auto domain = json.find("domain");
    auto expires = json.find("expires");
    if (raw == json.end() || !raw->is_string()) return util::Error{"missing or invalid raw_cookie"};
    if (path == json.end() || !path->is_array() || path->size() != 2 || !(*path)[0].is_string() ||
        !(*path)[1].is_boolean())
        return util::Error{"missing or invalid path"};
    if (domain == json.end()) return util::Error{"missing domain"};
    if (expires == json.end()) return util::Error{"missing expires"};

    StoredCookie cookie;
    cookie.raw_cookie = raw->get<std::string>();
    const auto semi = cookie.raw_cookie.find(';');
    const std::string_view pair = std::string_view{cookie.raw_cookie}.substr(0, semi);
    const auto eq = pair.find('=');
    // Name and value are not stored apart but cut again from the raw text, by the same rules as in
    // parse_set_cookie.
    if (eq == std::string_view::npos || trim(pair.substr(0, eq)).empty()) return util::Error{"invalid raw_cookie"};
    cookie.name = std::string{trim(pair.substr(0, eq))};
    cookie.value = std::string{trim(pair.substr(eq + 1))};
    // Only the Secure flag of the attributes matters once domain, path and expiry are stored.
    std::string_view attrs = semi == std::string::npos ? std::string_view{} : std::string_view{cookie.raw_cookie}.substr(semi + 1);
    while (!attrs.empty()) {
        const auto next = attrs.find(';');
        const auto av = attrs.substr(0, next);
        attrs = next == std::string_view::npos ? std::string_view{} : attrs.substr(next + 1);
        if (iequals(trim(av.substr(0, av.find('='))), "secure")) cookie.secure = true;
    }
    cookie.path = CookiePath{(*path)[0].get<std::string>(), (*path)[1].get<bool>()};

    if (domain->is_string()) {
        const auto& d = domain->get_ref<const std::string&>();
        if (d == "NotPresent")
            cookie.domain = {CookieDomainKind::NotPresent, {}};
        else if (d == "Empty")
            cookie.domain = {CookieDomainKind::Empty, {}};
        else
            return util::Error{"invalid domain"};
    } else if (domain->is_object() && domain->size() == 1) {
        const auto entry = domain->begin();
        const std::string& key = entry.key();
        const auto& value = entry.value();
        if (!value.is_string() || (key != "HostOnly" && key != "Suffix")) return util::Error{"invalid domain"};
        // Lower case again, since the text may have been written elsewhere and hosts are compared
        // byte by byte.
        cookie.domain = {key == "HostOnly" ? CookieDomainKind::HostOnly : CookieDomainKind::Suffix,
                         lower(value.get<std::string>())};
    } else {
        return util::Error{"invalid domain"};
    }

    // to_lines does not write "SessionEnd", but it is accepted here and gives a cookie without an
    // expiry.
    if (expires->is_string() && expires->get_ref<const std::string&>() == "SessionEnd") {
        cookie.expires = std::nullopt;
    } else if (expires->is_object() && expires->size() == 1 && expires->contains("AtUtc") &&
               (*expires)["AtUtc"].is_string()) {
        auto t = parse_rfc3339((*expires)["AtUtc"].get<std::string>());
        if (!t) return util::Error{"invalid expiry instant"};
        cookie.expires = *t;
    } else {
        return util::Error{"invalid expires"};
    }
    return cookie;
}

}  // namespace

// One bad line fails the whole load with its number, counted from 1, and no partial store is
// returned. A blank line is bad too, as it is no JSON object; a missing final newline is fine.
util::Result<CookieStore> CookieStore::from_lines(std::string_view text, Clock::time_point now) {
    CookieStore store;
    std::size_t line_number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++line_number;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // A line is parsed whole: one far longer than any cookie is refused unread.
        if (line.size() > kMaxCookieLine)
            return util::Error{fmt::format("line {}: longer than {} bytes", line_number, kMaxCookieLine)};
        auto cookie = cookie_from_line(line);
        if (!cookie) return util::Error{fmt::format("line {}: {}", line_number, cookie.error().message())};
        // Going through insert means that, of two lines with the same identity, the later one
        // wins.
        if (!cookie->is_expired(now)) store.insert(std::move(*cookie), now);
    }
    return store;
}

}  // namespace kestrino::service::tesselo::api
