/*
 * Checks the route table and the reply helpers directly, without a server or a connection. A
 * router is filled with patterns and asked to match a method and a path; the result carries the
 * route, the decoded parameters or their error, and the Allow list for a wrong method. The reply
 * tests turn messages into responses and compare status, body and content type.
 */
#include "service/web/extract.hpp"
#include "service/web/reply.hpp"
#include "service/web/router.hpp"

#include <gtest/gtest.h>

namespace kestrino::service::web {
namespace {

// The tests only match and never run a handler, so one that does nothing fits every route.
asio::awaitable<Response> nothing(Call&) { co_return status_response(http::status::ok); }

// A table shaped like the device and image groups: parameters, several methods on one path.
Router device_like_router() {
    // The order of the two /api/images routes shows in the Allow list that a later test expects,
    // GET before DELETE.
    Router router;
    router.add(http::verb::get, "/api/devices", nothing);
    router.add(http::verb::patch, "/api/devices/{device_id}", nothing);
    router.add(http::verb::delete_, "/api/devices/connected/{device_id}", nothing);
    router.add(http::verb::get, "/api/images", nothing);
    router.add(http::verb::delete_, "/api/images", nothing);
    // The limit is 2 to the power of 31, one more than a signed 32-bit integer holds, so a
    // narrower type along the way would show up.
    router.add(http::verb::put, "/api/backup/import", nothing, RouteOptions{.body_limit = 2'147'483'648});
    return router;
}

TEST(Router, MatchesPathsAndDecodesParameters) {
    const auto router = device_like_router();
    const auto list = router.match(http::verb::get, "/api/devices");
    ASSERT_NE(list.route, nullptr);
    EXPECT_EQ(list.route->pattern, "/api/devices");
    EXPECT_NE(router.match(http::verb::head, "/api/images").route, nullptr);  // a GET route answers HEAD

    // The escape takes exactly two digits: in "A%201_7" the "%20" becomes a space and the "1"
    // after it stays, which gives "A 1_7".
    const auto one = router.match(http::verb::patch, "/api/devices/A%201_7");
    ASSERT_NE(one.route, nullptr);
    ASSERT_TRUE(one.params);
    EXPECT_EQ(*one.params, (PathParams{{"device_id", "A 1_7"}}));

    // The byte FF never occurs in UTF-8, so decoding fails after the path has matched.
    const auto bad = router.match(http::verb::patch, "/api/devices/%FF");
    ASSERT_NE(bad.route, nullptr);  // found: its body limit and content type still apply
    ASSERT_FALSE(bad.params);
    EXPECT_EQ(bad.params.error().message(), "Invalid UTF-8 in `device_id`");

    EXPECT_EQ(router.match(http::verb::put, "/api/backup/import").route->options.body_limit, 2'147'483'648u);

    // A last segment "*" takes the rest of the path, whatever its length (also none).
    Router rest;
    rest.add(http::verb::get, "/files/*", nothing);
    for (const char* path : {"/files/", "/files/a", "/files/a/b/c"})
        EXPECT_NE(rest.match(http::verb::get, path).route, nullptr) << path;
    // The part before the star still has to match.
    EXPECT_EQ(rest.match(http::verb::get, "/other/a").route, nullptr);
}

TEST(Router, ListsThePathsMethodsWhenOnlyTheMethodIsWrong) {
    const auto router = device_like_router();
    // HEAD is listed right after the GET it comes from, although no route was added for it.
    EXPECT_EQ(router.match(http::verb::post, "/api/images").allow, "GET,HEAD,DELETE");
    EXPECT_EQ(router.match(http::verb::get, "/api/devices/x").allow, "PATCH");
    // No route for the path at all: neither a route nor an Allow list (the static files answer).
    for (const char* path : {"/api/devices/", "/api/device", "/api/devices/a/b", "/api/images/"}) {
        // A trailing slash makes another path, an empty segment does not fill a parameter, and one
        // parameter does not span two segments.
        const auto none = router.match(http::verb::get, path);
        EXPECT_EQ(none.route, nullptr) << path;
        EXPECT_EQ(none.allow, "") << path;
    }
}

TEST(Replies, WriteMessagesCompactAndEscaped) {
    const auto ok = message_response_into_response(api_message_ok("Success"));
    EXPECT_EQ(ok.result_int(), 200);
    EXPECT_EQ(ok.body(), R"({"message":"Success"})");
    EXPECT_EQ(ok[http::field::content_type], "application/json");

    const auto quoted = message_response_into_response(api_message_ok("say \"hi\"\nüber\x01"));
    EXPECT_EQ(quoted.body(), "{\"message\":\"say \\\"hi\\\"\\n\xC3\xBC" "ber\\u0001\"}");

    // Only the outer context reaches the client; the inner "disk full" is dropped from the
    // message.
    const auto failed = api_error_from(util::Error{"disk full"}.context("Failed to save"));
    EXPECT_EQ(failed, (ApiMessage{.message = "Failed to save", .status = http::status::internal_server_error}));
}

TEST(Replies, RecogniseJsonContentTypes) {
    // Case and parameters do not matter, and a "+json" suffix counts as JSON.
    for (const char* json : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                             "application/problem+json"})
        EXPECT_TRUE(is_json_content_type(json)) << json;
    for (const char* other : {"", "text/plain", "text/json", "application/jsonx", "application/", "json"})
        EXPECT_FALSE(is_json_content_type(other)) << other;
}

}  // namespace
}  // namespace kestrino::service::web
