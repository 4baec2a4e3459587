#pragma once

#include "service/web/api_state.hpp"
#include "service/web/reply.hpp"
#include "util/cancellation.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <functional>
#include <optional>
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
    // The next piece of the body into `out` (replaced): empty with no error at the end. An error
    // when the connection fails or the body passes the route's limit.
    virtual asio::awaitable<boost::system::error_code> next(std::string& out) = 0;
};

// One request as a handler sees it: the whole request (body read within the route's limit), the
// raw query string, the percent-decoded path parameters and the shared service handles.
struct Call {
    const Request& request;
    std::string_view query;
    const std::vector<std::pair<std::string, std::string>>& params;
    const ApiState& state;
    BodyStream* body_stream = nullptr;  // for BodyKind::stream: the body, unread; the request's body is empty

    // The value of the path parameter `{name}`; empty when the route has none of that name.
    std::string_view param(std::string_view name) const;
};

using Handler = std::function<asio::awaitable<Response>(Call& call)>;

// A WebSocket route takes over the connection once it has accepted the upgrade request; the
// session runs as a task of its own and ends with the connection.
using UpgradeHandler = std::function<asio::awaitable<void>(boost::beast::tcp_stream stream, Request request,
                                                            const ApiState& state, util::CancellationToken stop)>;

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
    std::function<std::optional<Response>(const Request&)> refusal;  // a reply when it is no valid upgrade
    UpgradeHandler handler;
};

// The outcome of looking a request up.
struct RouteMatch {
    const Route* route = nullptr;                   // the route for path and method
    const UpgradeRoute* upgrade = nullptr;          // or the WebSocket route of the path
    std::vector<std::pair<std::string, std::string>> params;
    std::string allow;                              // when the path exists but not for the method: "GET,HEAD"
    std::optional<std::string> bad_param;           // a parameter that is not UTF-8 once decoded
};

class RouteGroup;

// The route table: patterns matched segment by segment on the raw path, routes looked at in
// registration order. A GET route also answers HEAD.
class Router {
public:
    void add(http::verb method, std::string pattern, Handler handler, RouteOptions options = {});
    void add_upgrade(UpgradeRoute route);
    // The routes of one group under a common prefix ("/api/app"); the group's "/" is the prefix.
    RouteGroup group(std::string prefix);

    RouteMatch match(http::verb method, std::string_view path) const;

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

class RouteGroup {
public:
    RouteGroup(Router& router, std::string prefix) : router_{router}, prefix_{std::move(prefix)} {}
    RouteGroup& get(std::string_view path, Handler handler, RouteOptions options = {});
    RouteGroup& put(std::string_view path, Handler handler, RouteOptions options = {});
    RouteGroup& post(std::string_view path, Handler handler, RouteOptions options = {});
    RouteGroup& patch(std::string_view path, Handler handler, RouteOptions options = {});
    RouteGroup& del(std::string_view path, Handler handler, RouteOptions options = {});
    RouteGroup& upgrade(std::string_view path, std::function<std::optional<Response>(const Request&)> refusal,
                        UpgradeHandler handler);

private:
    std::string full(std::string_view path) const;
    Router& router_;
    std::string prefix_;
};

// Percent-decodes a path segment; nullopt when the result is not valid UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view text);

}  // namespace kestrino::service::web
