/*
 * Finds the handler for a method and a path. Adding a route or an upgrade stores its shape in a
 * second list at the same index, and match reads both lists together. It tries the upgrades first,
 * then the routes in the order in which they were added, and the first fitting route of the right
 * method wins. Literal segments are compared with the path as it was received; percent-decoding is
 * applied to the parameter values of the chosen route.
 */
#include "service/web/router.hpp"

#include "util/percent_decode.hpp"
#include "util/utf8.hpp"

#include <boost/beast/http/verb.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace kestrino::service::web {

namespace {

// The segments of a path between its slashes, read one at a time: the route table is walked for
// every request, so nothing is allocated to compare a pattern.
class Segments {
public:
    explicit Segments(std::string_view path) : path_{path} {}
    // The empty text before a leading slash counts as a segment: "/a/b" has 3, and an empty path
    // has 1.
    static std::size_t count(std::string_view path) { return static_cast<std::size_t>(std::ranges::count(path, '/')) + 1; }
    // Past the last segment this returns empty text, which looks like a real empty segment, so
    // callers must stop by count.
    std::string_view next() {
        const auto end = path_.find('/', start_);
        const auto segment = path_.substr(start_, end == std::string_view::npos ? std::string_view::npos : end - start_);
        start_ = end == std::string_view::npos ? path_.size() : end + 1;
        return segment;
    }

private:
    std::string_view path_;
    std::size_t start_ = 0;
};

// The length test comes first because front and back need a non-empty segment. A parameter fills
// its whole segment: "{id}" is one, "{id}.png" is literal text.
bool is_param(std::string_view segment) {
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Whether `path`, of `have_count` segments, fits `pattern`, of `want_count` segments (the last
// one taking the rest of the path when `rest`); fills the raw parameter values.
bool fits(std::string_view pattern, std::size_t want_count, bool rest, std::string_view path, std::size_t have_count,
          PathParams& raw) {
    if (rest ? have_count < want_count : want_count != have_count) return false;
    // `raw` is reused from pattern to pattern, and an attempt that failed midway may have left
    // values in it.
    raw.clear();
    Segments want{pattern};
    Segments have{path};
    for (std::size_t i = 0; i < want_count; ++i) {
        if (rest && i + 1 == want_count) break;
        const auto w = want.next();
        const auto h = have.next();
        if (is_param(w)) {
            // An empty segment is no value: "/devices/" does not fit "/devices/{id}".
            if (h.empty()) return false;
            raw.emplace_back(std::string{w.substr(1, w.size() - 2)}, std::string{h});
        } else if (w != h) {
            return false;
        }
    }
    return true;
}

// One value that is not UTF-8 fails the whole set, and the error names its parameter.
util::Result<PathParams> decode_params(const PathParams& raw) {
    PathParams params;
    for (const auto& [name, value] : raw) {
        auto decoded = percent_decode_utf8(value);
        if (!decoded) return util::Error{fmt::format("Invalid UTF-8 in `{}`", name), util::ErrorKind::invalid_input};
        params.emplace_back(name, std::move(*decoded));
    }
    return params;
}

}  // namespace

// The view points into `params` and must not outlive it. An unknown name gives empty text instead
// of an error.
std::string_view Call::param(std::string_view name) const {
    for (const auto& [key, value] : params) {
        if (key == name) return value;
    }
    return {};
}

std::optional<std::string> percent_decode_utf8(std::string_view text) {
    auto out = util::percent_decode(text);
    // Checked after decoding, because escapes can hide bad bytes: "%FF" is plain ASCII before it
    // and invalid UTF-8 after.
    if (!util::is_valid_utf8(out)) return std::nullopt;
    return out;
}

Router::Shape Router::shape_of(std::string_view pattern) {
    // A last segment "*" matches the rest of the path, whatever it holds (also nothing).
    return Shape{.segments = Segments::count(pattern), .rest = pattern == "*" || pattern.ends_with("/*")};
}

void Router::add(http::verb method, std::string pattern, Handler handler, RouteOptions options) {
    // The shape is taken before the pattern is moved away, and both lists must grow together to
    // keep their indexes equal.
    route_shapes_.push_back(shape_of(pattern));
    routes_.push_back(Route{.method = method, .pattern = std::move(pattern), .handler = std::move(handler),
                            .options = options});
}

void Router::add_upgrade(UpgradeRoute route) {
    upgrade_shapes_.push_back(shape_of(route.pattern));
    upgrades_.push_back(std::move(route));
}

RouteMatch Router::match(http::verb method, std::string_view path) const {
    RouteMatch out;
    PathParams raw;
    const auto path_segments = Segments::count(path);
    // An upgrade fits by path alone: the method is not looked at, and neither parameters nor
    // allowed methods are filled in.
    for (std::size_t i = 0; i < upgrades_.size(); ++i) {
        const auto& shape = upgrade_shapes_[i];
        if (fits(upgrades_[i].pattern, shape.segments, shape.rest, path, path_segments, raw)) {
            out.upgrade = &upgrades_[i];
            return out;
        }
    }
    // HEAD is answered by the GET route, which is why the allowed methods below name HEAD after
    // GET.
    const auto lookup = method == http::verb::head ? http::verb::get : method;
    for (std::size_t i = 0; i < routes_.size(); ++i) {
        const auto& route = routes_[i];
        const auto& shape = route_shapes_[i];
        if (!fits(route.pattern, shape.segments, shape.rest, path, path_segments, raw)) continue;
        if (route.method == lookup && out.route == nullptr) {
            out.route = &route;
            // Decoded at once, since the next call of fits clears `raw`. The result may be an
            // error although the route is set, so it has to be checked before use.
            out.params = decode_params(raw);
        }
        // The walk goes on to collect the methods of the path: with GET and DELETE routes, a POST
        // ends with "GET,HEAD,DELETE".
        if (!out.allow.empty()) out.allow += ",";
        out.allow += std::string{http::to_string(route.method)};
        if (route.method == http::verb::get) out.allow += ",HEAD";
    }
    // Without an upgrade or a route, a non-empty list means that the path exists under other
    // methods, and an empty one that no pattern fits.
    if (out.route != nullptr) out.allow.clear();
    return out;
}

}  // namespace kestrino::service::web
