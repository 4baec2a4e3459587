#pragma once

#include "service/web/openapi/api_document.hpp"
#include "service/web/router.hpp"

#include <boost/beast/core/tcp_stream.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrino::service::web::routes {

// A handler of a route group: the request, and the services that the group is given when it is
// mounted (what its handlers use, nothing more).
template <class Services>
using GroupHandler = std::function<asio::awaitable<Response>(const Services& services, Call& call)>;

// The session of a group's WebSocket route, with the group's services.
template <class Services>
using GroupSession = std::function<asio::awaitable<void>(const Services& services, boost::beast::tcp_stream stream,
                                                         Request request, util::CancellationToken stop)>;

// One route of the API, declared once: the router serves it and the API document describes it.
template <class Services>
struct ApiRoute {
    http::verb method = http::verb::get;
    std::string path;  // below the group's prefix; "/" is the prefix itself
    GroupHandler<Services> handler;
    RouteOptions options{};
    openapi::Operation operation{};  // the document's operation, without its tag (the group's)
    openapi::Components components = nullptr;  // what the operation brings to the document's components
};

// A WebSocket route of a group: served, not documented.
template <class Services>
struct ApiUpgrade {
    std::string path;
    UpgradeCheck check;
    GroupSession<Services> session;
};

// The routes under one prefix, whose operations carry one tag.
template <class Services>
struct ApiGroup {
    std::string prefix;  // below "/api": "/devices"
    std::string tag;
    std::optional<std::string> tag_description{};  // the tag's entry in the tag list; none: the tag has no entry
    std::vector<ApiRoute<Services>> routes;
    std::vector<ApiUpgrade<Services>> upgrades{};
};

// The path of a route in the document, relative to "/api": the group's prefix and the route's
// path, a route path "/" adding nothing. The router serves it under "/api".
std::string document_path(std::string_view prefix, std::string_view path);
openapi::Method document_method(http::verb method);

// Adds the group's routes to `router` in their order, their handlers given `services`.
template <class Services>
void mount(Router& router, const ApiGroup<Services>& group, Services services) {
    const auto shared = std::make_shared<const Services>(std::move(services));
    for (const auto& route : group.routes) {
        router.add(route.method, "/api" + document_path(group.prefix, route.path),
                   [shared, handler = route.handler](Call& call) { return handler(*shared, call); }, route.options);
    }
    for (const auto& upgrade : group.upgrades) {
        router.add_upgrade(UpgradeRoute{
            .pattern = "/api" + document_path(group.prefix, upgrade.path),
            .check = upgrade.check,
            .handler = [shared, session = upgrade.session](boost::beast::tcp_stream stream, Request request,
                                                           util::CancellationToken stop) {
                return session(*shared, std::move(stream), std::move(request), std::move(stop));
            }});
    }
}

// Appends the group's operations, tagged, in their order, and its entry of the tag list.
template <class Services>
void document(const ApiGroup<Services>& group, std::vector<openapi::PathOperation>& operations,
              std::vector<openapi::Tag>& tags) {
    for (const auto& route : group.routes) {
        auto operation = route.operation;
        operation.tags = {group.tag};
        operations.push_back(openapi::PathOperation{.method = document_method(route.method),
                                                    .path = document_path(group.prefix, route.path),
                                                    .operation = std::move(operation),
                                                    .components = route.components});
    }
    if (group.tag_description) tags.push_back(openapi::Tag{.name = group.tag, .description = *group.tag_description});
}

}  // namespace kestrino::service::web::routes
