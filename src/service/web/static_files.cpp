/*
 * Answers GET and HEAD requests with files from a folder on disk. A request passes through
 * serve_static in a fixed order: method, path text, place on disk, folder handling, opening, date
 * conditions and finally the byte range. The first step that settles the matter returns its own
 * reply, so later steps can rely on what earlier ones established. The helpers turn path and
 * header text into values and report unusable input as an empty optional, which serve_static
 * answers with a 404 for a path and by ignoring the header for a date or range. Calls share no
 * mutable state.
 */
#include "service/web/static_files.hpp"

#include "service/web/router.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <vector>

#include <fmt/format.h>

namespace kestrino::service::web {

namespace fs = std::filesystem;

namespace {

Response not_found() {
    auto res = status_response(http::status::not_found);
    res.set(http::field::location, "/");
    return res;
}

// Whether `path` lies inside `root` (both canonical).
bool is_below(const fs::path& root, const fs::path& path) {
    // Compares whole path components, not characters: a string prefix test would place
    // "/srv/web-old" inside "/srv/web". The root itself counts as inside, which a request for "/"
    // needs.
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

// The decoded request path as a relative path, or nullopt when it tries to climb or is no
// valid text.
std::optional<fs::path> relative_path(std::string_view raw_path) {
    // Decoding comes before splitting, so that "%2e%2e" and "%2f" are judged as the ".." and "/"
    // they stand for.
    auto decoded = percent_decode_utf8(raw_path);
    if (!decoded) return std::nullopt;
    fs::path rel;
    std::size_t start = 0;
    const std::string& text = *decoded;
    // The bound is inclusive because start may equal the size after a trailing "/"; that last
    // segment is empty, and start then moves past the size and ends the loop.
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const auto segment = std::string_view{text}.substr(start, end - start);
        start = end + 1;
        // "/a//./b" splits into "", "a", "", "." and "b", and ends as "a/b". For "/" alone the
        // result stays empty, which means the root.
        if (segment.empty() || segment == ".") continue;
        // A NUL would cut the name short in system calls, and a backslash separates folders on
        // some platforms, so both refuse the whole path.
        if (segment == ".." || segment.find('\0') != std::string_view::npos ||
            segment.find('\\') != std::string_view::npos)
            return std::nullopt;
        rel /= fs::path{std::string{segment}};
    }
    return rel;
}

// Both ends are inclusive: {0, 0} is one byte, and an empty range cannot be expressed.
struct Range {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// One "bytes=" range against a file of `size` bytes: nullopt when the header is not a single
// byte range (then the whole file is sent), an empty optional inner value when unsatisfiable.
std::optional<std::optional<Range>> parse_range(std::string_view header, std::uint64_t size) {
    // With a size of 1000, "bytes=0-499" gives {0, 499}, "bytes=-200" gives {800, 999},
    // "bytes=900-5000" gives {900, 999}, and "bytes=1000-" is unsatisfiable.
    constexpr std::string_view kPrefix = "bytes=";
    if (!header.starts_with(kPrefix)) return std::nullopt;
    auto spec = header.substr(kPrefix.size());
    if (spec.find(',') != std::string_view::npos) return std::nullopt;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
        while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
        while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
        if (s.empty()) return std::nullopt;
        std::uint64_t v = 0;
        // The digits must fill the trimmed text; trailing characters or a value beyond 64 bits
        // give nullopt.
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
        return v;
    };
    const auto first_text = spec.substr(0, dash);
    const auto last_text = spec.substr(dash + 1);
    const auto first = number(first_text);
    const auto last = number(last_text);
    if (!first) {
        // A suffix: the last N bytes.
        if (!last) return std::nullopt;
        // This returns a present outer optional around an empty inner one. A plain nullopt here
        // would mean "ignore the header" and send the whole file.
        if (*last == 0 || size == 0) return std::optional<Range>{};
        // Asking for more bytes than the file has yields all of it; without the cap, size - n
        // would wrap around.
        const auto n = std::min(*last, size);
        return std::optional<Range>{Range{size - n, size - 1}};
    }
    // An empty end means "to the end of the file", but text there that is no number makes the
    // header unusable.
    if (!last_text.empty() && !last) return std::nullopt;
    if (last && *last < *first) return std::nullopt;
    // This also catches every start in an empty file, so size - 1 below cannot wrap.
    if (*first >= size) return std::optional<Range>{};
    return std::optional<Range>{Range{*first, last ? std::min(*last, size - 1) : size - 1}};
}

}  // namespace

// The views point at string literals, so the result outlives the call. Just the last extension
// counts: "app.min.js" is looked up as ".js".
std::string_view content_type_for(const fs::path& file) {
    static const std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain"},
        {".xml", "text/xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".bmp", "image/bmp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".wasm", "application/wasm"},
        {".pdf", "application/pdf"},
        {".webmanifest", "application/manifest+json"},
    }};
    std::string ext = file.extension().string();
    // The cast to unsigned char is required: tolower is undefined for negative values, which a
    // plain char may hold for non-ASCII bytes.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [known, type] : kTypes) {
        if (known == ext) return type;
    }
    return "application/octet-stream";
}

namespace {

// The order matters: c_encoding() counts from Sunday as 0, and months are indexed by their number
// minus one.
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string http_date(std::int64_t unix_seconds) {
    using namespace std::chrono;
    const sys_seconds t{seconds{unix_seconds}};
    // Rounding down, not toward zero, keeps times before 1970 right: -1 gives "Wed, 31 Dec 1969
    // 23:59:59 GMT".
    const auto day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss time{t - day};
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[weekday{day}.c_encoding()],
                       static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                       static_cast<int>(date.year()), time.hours().count(), time.minutes().count(),
                       time.seconds().count());
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
    bool day_ok = false;
    for (auto d : kDays) day_ok = day_ok || text.substr(0, 3) == d;
    if (!day_ok) return std::nullopt;
    // Reads a number at a fixed column and requires it to fill all `len` characters. The size
    // check above keeps these columns within the text.
    auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
        int v = 0;
        auto [p, ec] = std::from_chars(text.data() + at, text.data() + at + len, v);
        if (ec != std::errc{} || p != text.data() + at + len) return std::nullopt;
        return v;
    };
    const auto day = num(5, 2);
    const auto year = num(12, 4);
    const auto hour = num(17, 2);
    const auto minute = num(20, 2);
    const auto second = num(23, 2);
    if (!day || !year || !hour || !minute || !second || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':')
        return std::nullopt;
    int month = -1;
    for (int m = 0; m < 12; ++m) {
        if (text.substr(8, 3) == kMonths[static_cast<std::size_t>(m)]) month = m;
    }
    if (month < 0) return std::nullopt;
    // Out-of-range fields carry over into the next unit, as the C library's conversion does.
    namespace chrono = std::chrono;
    // The day is added to the first of the month instead of being part of the date, so 31 Feb 1995
    // becomes 3 March 1995.
    const chrono::sys_days first_of_month{chrono::year{*year} / chrono::month{static_cast<unsigned>(month) + 1} / 1};
    const auto t = first_of_month + chrono::days{*day - 1} + chrono::hours{*hour} + chrono::minutes{*minute} +
                   chrono::seconds{*second};
    return static_cast<std::int64_t>(chrono::duration_cast<chrono::seconds>(t.time_since_epoch()).count());
}

StaticReply serve_static(const fs::path& root, const Request& request) {
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        auto res = status_response(http::status::method_not_allowed);
        res.set(http::field::allow, "GET,HEAD");
        return res;
    }
    const std::string_view target = request.target();
    const auto question = target.find('?');
    const auto raw_path = target.substr(0, question);
    const auto rel = relative_path(raw_path);
    if (!rel) return not_found();

    std::error_code ec;
    // The root is resolved too, since is_below compares canonical paths and the root may itself be
    // reached through a link.
    const auto real_root = fs::canonical(root, ec);
    if (ec) return not_found();
    // canonical fails for a path that does not exist, so a missing file already ends here as a
    // 404. Links are resolved before the check, so one leading out of the root is noticed.
    auto real = fs::canonical(real_root / *rel, ec);
    if (ec || !is_below(real_root, real)) return not_found();

    if (fs::is_directory(real, ec)) {
        // Without the final "/", a browser would resolve the page's relative links against the
        // parent folder. The query is kept: "/docs?x=1" leads to "/docs/?x=1".
        if (!raw_path.ends_with('/')) {
            auto res = status_response(http::status::temporary_redirect);
            std::string location{raw_path};
            location += '/';
            if (question != std::string_view::npos) location += target.substr(question);
            res.set(http::field::location, location);
            return res;
        }
        // index.html may be a link of its own, so its place is checked again.
        real = fs::canonical(real / "index.html", ec);
        if (ec || !is_below(real_root, real)) return not_found();
    }

    // Missing and forbidden look alike to the client; anything else is our failure.
    auto opened = platform::open_readable(real);
    if (!opened) return status_response(http::status::internal_server_error);
    if (!*opened) return not_found();
    platform::UniqueFd file = std::move(**opened);
    // Size and time are read from the open descriptor, not the path, so they describe the very
    // file that will be sent even if the name is replaced meanwhile.
    const auto status = platform::file_status(file.get());
    if (!status) return status_response(http::status::internal_server_error);
    if (status->type != platform::FileType::regular) return not_found();

    const auto size = status->size;
    const std::int64_t modified = status->modified;

    FileReply reply;
    reply.header.version(request.version());
    reply.header.set(http::field::last_modified, http_date(modified));
    reply.header.set(http::field::accept_ranges, "bytes");

    // Checked before If-Modified-Since, so a 412 wins over a 304 when both would apply. A date
    // that does not parse is ignored.
    if (auto since = request.find(http::field::if_unmodified_since); since != request.end()) {
        if (auto t = parse_http_date(since->value()); t && modified > *t) {
            auto res = status_response(http::status::precondition_failed);
            res.set(http::field::last_modified, http_date(modified));
            return res;
        }
    }
    if (auto since = request.find(http::field::if_modified_since); since != request.end()) {
        // Equal times count as unmodified, so a client that echoes Last-Modified gets a 304.
        if (auto t = parse_http_date(since->value()); t && modified <= *t) {
            auto res = status_response(http::status::not_modified);
            res.set(http::field::last_modified, http_date(modified));
            return res;
        }
    }

    // The type follows the resolved path: index.html for a folder, the target's name for a link.
    reply.header.set(http::field::content_type, content_type_for(real));
    reply.offset = 0;
    reply.length = size;
    reply.header.result(http::status::ok);
    if (auto range = request.find(http::field::range); range != request.end()) {
        // An unusable Range header skips this block and leaves the 200 with the full length set
        // above.
        if (auto parsed = parse_range(range->value(), size)) {
            if (!*parsed) {
                auto res = status_response(http::status::range_not_satisfiable);
                res.set(http::field::content_range, fmt::format("bytes */{}", size));
                return res;
            }
            reply.header.result(http::status::partial_content);
            reply.offset = (*parsed)->first;
            // Both ends are inclusive, hence the + 1: 0-499 is 500 bytes.
            reply.length = (*parsed)->last - (*parsed)->first + 1;
            reply.header.set(http::field::content_range,
                             fmt::format("bytes {}-{}/{}", (*parsed)->first, (*parsed)->last, size));
        }
    }
    // Set after the range is settled, so that it matches the bytes to be sent.
    reply.header.content_length(reply.length);
    reply.file = std::move(file);
    return reply;
}

}  // namespace kestrino::service::web
