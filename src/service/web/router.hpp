#pragma once

#include "service/web/reply.hpp"
#include "util/cancellation.hpp"
#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrino::service::web {

namespace asio = boost::asio;

// Every route that reads a body, unless it asks for more.
inline constexpr std::uint64_t kDefaultBodyLimit = 2'097'152;

// The body of a request that the handler reads as it arrives (BodyKind::stream).
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The body's next bytes into `into` (not empty): as many as have arrived, up to its size, and
    // how many; 0 with no error at the end. An error when the connection fails or the body passes
    // the route's limit.
    virtual asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<char> into) = 0;
};

// The percent-decoded path parameters of a route, by name, in the pattern's order.
using PathParams = std::vector<std::pair<std::string, std::string>>;

// One request as a handler sees it: the whole request (body read within the route's limit), the
// raw query string and the percent-decoded path parameters. The services a handler uses are its
// route group's, bound when the group is mounted.
struct Call {
    const Request& request;
    std::string_view query;
    const PathParams& params;
    BodyStream* body_stream = nullptr;  // for BodyKind::stream: the body, unread; the request's body is empty

    // The value of the path parameter `{name}`; empty when the route has none of that name.
    std::string_view param(std::string_view name) const;
};

using Handler = std::function<asio::awaitable<Response>(Call& call)>;

// A WebSocket route takes over the connection once it has accepted the upgrade request; the
// session runs as a task of its own and ends with the connection.
using UpgradeHandler =
    std::function<asio::awaitable<void>(boost::beast::tcp_stream stream, Request request, util::CancellationToken stop)>;

// Whether a request to a WebSocket route is a valid upgrade: nothing, or the `Refusal` to answer
// with as the error's detail.
using UpgradeCheck = std::function<util::Result<void>(const Request&)>;

enum class BodyKind {
    none,  // the body, if any, is read within the limit and left to the handler
    json,  // a JSON body: a request without a JSON content type is refused (415) before it is read
    stream,  // the handler reads the body itself through Call::body_stream, within the limit
};

struct RouteOptions {
    BodyKind body = BodyKind::none;
    std::uint64_t body_limit = kDefaultBodyLimit;
};

struct Route {
    http::verb method = http::verb::get;
    // "/api/devices/{device_id}": a "{name}" segment matches any one non-empty segment, a last
    // segment "*" any rest of the path.
    std::string pattern;
    Handler handler;
    RouteOptions options;
};

struct UpgradeRoute {
    std::string pattern;
    UpgradeCheck check;
    UpgradeHandler handler;
};

// The outcome of looking a request up.
struct RouteMatch {
    const Route* route = nullptr;                   // the route for path and method
    const UpgradeRoute* upgrade = nullptr;          // or the WebSocket route of the path
    // The route's parameters; an error "Invalid UTF-8 in `{name}`" for one that is not UTF-8 once
    // decoded.
    util::Result<PathParams> params;
    std::string allow;                              // when the path exists but not for the method: "GET,HEAD"
};

// The route table: patterns matched segment by segment on the raw path, routes looked at in
// registration order. A GET route also answers HEAD.
class Router {
public:
    void add(http::verb method, std::string pattern, Handler handler, RouteOptions options = {});
    void add_upgrade(UpgradeRoute route);

    RouteMatch match(http::verb method, std::string_view path) const;

    // The routes in registration order, WebSocket routes apart.
    const std::vector<Route>& routes() const { return routes_; }
    const std::vector<UpgradeRoute>& upgrades() const { return upgrades_; }

private:
    // What every request's lookup needs of a pattern, worked out once as it is added: the table is
    // walked for every request, so a route whose number of segments differs is passed over at once.
    struct Shape {
        std::size_t segments = 0;
        bool rest = false;  // the last segment "*" takes the rest of the path
    };
    static Shape shape_of(std::string_view pattern);

    std::vector<Route> routes_;
    std::vector<Shape> route_shapes_;  // route_shapes_[i] is that of routes_[i]
    std::vector<UpgradeRoute> upgrades_;
    std::vector<Shape> upgrade_shapes_;
};

// Percent-decodes a path segment; nullopt when the result is not valid UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view text);

}  // namespace kestrino::service::web
