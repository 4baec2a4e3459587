/*
 * Runs a live web service and talks HTTP to it over loopback connections, comparing status codes,
 * headers and bodies, and then checks the stored settings and the captured log lines for side
 * effects. Requests go through send() for the ordinary cases, through exchange_raw() where the
 * Host header itself is under test, and through plain sockets where a request must stop halfway.
 * The parameterised suite feeds a table of bad requests through one test body, while the static
 * file suite first fills the website folder with known files. The shutdown test depends on its
 * order: both connections must have been served once before stop_ is cancelled.
 */
#include "web_fixture.hpp"

#include "service/web/static_files.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

namespace kestrino::service::web::test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Shared by the requests whose body has to get past the content type check. A request without this
// header ends in the 415 rows of kRefusals before its JSON is looked at.
const std::vector<std::string> kJson{"Content-Type: application/json"};

// Adds nothing to WebFixture. It gives the tests their suite name and is the base of
// RefusedRequest and StaticFilesTest.
class WebServiceTest : public WebFixture {};

TEST_F(WebServiceTest, StartsOnTheSystemsPortRecordsItAndOpensTheBrowser) {
    EXPECT_NE(port_, 0);
    EXPECT_TRUE(sink_->has("info Web service started"));
    EXPECT_TRUE(sink_->has("info Open API docs at http://localhost:" + std::to_string(port_) + "/docs/"));
    EXPECT_TRUE(sink_->has("info Website dir " + config_->paths.www_dir.string()));
    // The browser callback may run later than the log lines appear, so the count is waited for
    // rather than read once. Comparing with 1 fails if it has been opened twice by then.
    EXPECT_TRUE(eventually([this] { return browser_opened_ == 1; }));
}

TEST_F(WebServiceTest, AnswersInTheThreeReplyForms) {
    const auto status = send("GET", "/api/app");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.response.result_int(), 200);
    EXPECT_EQ(status.response[http::field::content_type], "application/json");
    // ordered_json keeps the keys in the order of the document, whereas plain json would sort them
    // by name. ElementsAre below therefore checks the order of the fields as well as their
    // presence.
    const auto json = nlohmann::ordered_json::parse(status.response.body());
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, testing::ElementsAre("theme", "language", "languages", "version", "autoScanner", "nics", "devices",
                                           "storage", "backup", "tesselo", "notifications", "protocolState"));
    // With no devices known, the field is still an object holding an empty list, not null and not
    // a bare array.
    EXPECT_EQ(json["devices"], nlohmann::ordered_json::parse(R"({"list":[]})"));

    // The charset parameter after the media type must not make the content type check fail.
    const auto set = send("PUT", "/api/app/theme", {"Content-Type: application/json; charset=utf-8"}, R"({"value":"dark"})");
    EXPECT_EQ(set.response.result_int(), 200);
    EXPECT_EQ(set.response.body(), R"({"message":"Success"})");
    // Checks the settings themselves, since a handler could answer Success without having stored
    // the value.
    EXPECT_EQ(config_->config_snapshot().theme, config::Theme::Dark);
    // The status shows the change at once, however recently the same status was asked for.
    EXPECT_EQ(nlohmann::ordered_json::parse(send("GET", "/api/app").response.body())["theme"], "dark");

    // The trailing space is the point of this value: it is refused and not trimmed to the valid
    // "en". A value that parses as JSON but is turned down afterwards gives 500 with a JSON
    // message, unlike the plain text refusals in kRefusals.
    const auto language = send("PUT", "/api/app/language", kJson, R"({"value":"en "})");
    EXPECT_EQ(language.response.result_int(), 500);
    EXPECT_EQ(language.response.body(), R"({"message":"Language is invalid"})");
    EXPECT_EQ(config_->config_snapshot().language, "en");

    const auto head = send("HEAD", "/api/app");
    EXPECT_EQ(head.response.result_int(), 200);
    // A HEAD reply has no body, but its length header must still give the size a GET would have,
    // so zero would be wrong here.
    EXPECT_NE(head.response[http::field::content_length], "0");
}

// One bad request and the exact answer expected for it. The name becomes part of the test's name,
// so it may hold only letters, digits and underscores and must be unique in the table.
struct Refusal {
    const char* name;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string text;
};

// The texts are compared whole, positions included. In {"value":"Dark"} the value's closing quote
// is the 15th character, hence column 15; in {} the missing field is noticed at the closing brace,
// column 2. The body of 2'097'153 spaces is one byte more than 2 MiB (2 * 1024 * 1024 =
// 2'097'152). The WebSocket rows each get one check further than the row before: method, Upgrade
// header, key, version. Mixed spellings such as "WebSocket" and a list in Connection must be
// accepted on the way.
const Refusal kRefusals[] = {
    {"no_content_type", "PUT", "/api/app/theme", {}, R"({"value":"dark"})", 415,
     "Expected request with `Content-Type: application/json`"},
    {"text_content_type", "PUT", "/api/app/theme", {"Content-Type: text/plain"}, R"({"value":"dark"})", 415,
     "Expected request with `Content-Type: application/json`"},
    {"lone_brace", "PUT", "/api/app/theme", kJson, "{", 400,
     "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
    {"wrong_literal", "PUT", "/api/app/theme", kJson, R"({"value":"Dark"})", 422,
     "Failed to deserialize the JSON body into the target type: value: unknown variant `Dark`, expected `light` or "
     "`dark` at line 1 column 15"},
    {"empty_object", "PUT", "/api/app/language", kJson, "{}", 422,
     "Failed to deserialize the JSON body into the target type: missing field `value` at line 1 column 2"},
    {"body_over_limit", "PUT", "/api/app/theme", kJson, std::string(2'097'153, ' '), 413,
     "Failed to buffer the request body: length limit exceeded"},
    {"device_id_not_utf8", "PUT", "/api/devices/favorites/%FF", {}, "", 400,
     "Invalid URL: Invalid UTF-8 in `device_id`"},
    {"ws_by_post", "POST", "/api/app/ws", {"Connection: upgrade", "Upgrade: websocket"}, "", 405,
     "Request method must be `GET`"},
    {"ws_without_upgrade", "GET", "/api/app/ws", {"Connection: Upgrade"}, "", 400,
     "`Upgrade` header did not include 'websocket'"},
    {"ws_without_key", "GET", "/api/app/ws", {"Connection: keep-alive, Upgrade", "Upgrade: WebSocket"}, "", 400,
     "`Sec-WebSocket-Key` header missing"},
    {"ws_old_version", "GET", "/api/app/ws",
     {"Connection: upgrade", "Upgrade: websocket", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
      "Sec-WebSocket-Version: 8"}, "", 400, "`Sec-WebSocket-Version` header did not include '13'"},
};

// Combines the running service with one row of the table, so that each row is reported as a test
// of its own.
class RefusedRequest : public WebServiceTest, public testing::WithParamInterface<Refusal> {};

TEST_P(RefusedRequest, GetsTheStatusAndTextAndChangesNothing) {
    const auto& c = GetParam();
    const auto reply = send(c.method, c.target, c.headers, c.body);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.response.result_int(), c.status);
    EXPECT_EQ(reply.response.body(), c.text);
    // Refusals are plain text, while the messages of the handlers themselves are JSON, so a client
    // can't parse all error bodies alike.
    EXPECT_EQ(reply.response[http::field::content_type], "text/plain; charset=utf-8");
    // Several rows try to set the dark theme. Finding Light shows that the refusal came before the
    // handler could store anything.
    EXPECT_EQ(config_->config_snapshot().theme, config::Theme::Light);
}

// The lambda names each test after its row instead of its index, so a failure reads as
// "lone_brace" and not as a number.
INSTANTIATE_TEST_SUITE_P(Web, RefusedRequest, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(WebServiceTest, UnknownMethodsAndPathsFallToTheRightReplies) {
    const auto post_app = send("POST", "/api/app");
    EXPECT_EQ(post_app.response.result_int(), 405);
    // The path exists but has no POST handler. The Allow header lists HEAD although only GET may
    // have been thought of, because HEAD is answered wherever GET is.
    EXPECT_EQ(post_app.response[http::field::allow], "GET,HEAD");
    EXPECT_EQ(post_app.response.body(), "");

    const auto missing = send("GET", "/api/nothing");
    EXPECT_EQ(missing.response.result_int(), 404);
    // The 404 carries a Location of "/" with an empty body. The static file tests expect the same
    // answer, since unknown paths end in the same fallback.
    EXPECT_EQ(missing.response[http::field::location], "/");
    EXPECT_EQ(missing.response.body(), "");

    // An unknown path gives 405 and not 404 here: the fallback takes GET and HEAD only, so the
    // method is turned down before anything is looked up.
    const auto post_missing = send("POST", "/api/nothing");
    EXPECT_EQ(post_missing.response.result_int(), 405);
    EXPECT_EQ(post_missing.response[http::field::allow], "GET,HEAD");
}

TEST_F(WebServiceTest, ServesTheApiDocumentAndTheDocsPage) {
    const auto doc = send("GET", "/docs/openapi.json");
    EXPECT_EQ(doc.response.result_int(), 200);
    EXPECT_EQ(nlohmann::json::parse(doc.response.body())["openapi"], "3.1.0");

    const auto root = send("GET", "/docs");
    EXPECT_EQ(root.response.result_int(), 303);
    // The redirect adds the closing slash, and the page is then served under /docs/.
    EXPECT_EQ(root.response[http::field::location], "/docs/");

    const auto page = send("GET", "/docs/");
    EXPECT_EQ(page.response.result_int(), 200);
    // The page has to refer to the very path from which the document was fetched above; moving one
    // without the other would leave the docs page empty.
    EXPECT_THAT(page.response.body(), HasSubstr("/docs/openapi.json"));
}

TEST_F(WebServiceTest, RefusesForeignOriginsAndHostsBeforeAnyRoute) {
    // The service's own origin includes the port, which the system chose, so it can be built only
    // after the start.
    const std::string own = "Origin: http://localhost:" + std::to_string(port_);

    const auto foreign_route = send("PUT", "/api/app/theme",
                                    {"Origin: https://evil.example", "Content-Type: application/json"},
                                    R"({"value":"dark"})");
    EXPECT_EQ(foreign_route.response.result_int(), 403);
    // The status alone would not show whether the handler ran before the refusal; the unchanged
    // theme does.
    EXPECT_EQ(config_->config_snapshot().theme, config::Theme::Light);

    const auto foreign_preflight = send("OPTIONS", "/api/app/theme", {"Origin: https://evil.example",
                                                                      "Access-Control-Request-Method: PUT"});
    EXPECT_EQ(foreign_preflight.response.result_int(), 403);
    // Without this header a browser will not go on to send the real PUT.
    EXPECT_EQ(foreign_preflight.response.count(http::field::access_control_allow_origin), 0u);

    const auto foreign_ws = send("GET", "/api/app/ws",
                                 {"Origin: http://127.0.0.2:" + std::to_string(port_), "Connection: upgrade",
                                  "Upgrade: websocket", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                  "Sec-WebSocket-Version: 13"});
    EXPECT_EQ(foreign_ws.response.result_int(), 403);

    // Written out by hand so that the Host header names a foreign site while the connection goes
    // to the local port. This is how a request looks after a foreign name has been made to resolve
    // to this machine; it has no Origin header, so the Host must be checked separately.
    const auto rebound = exchange_raw(port_, "GET /api/app HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port_) +
                                             "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(rebound.response.result_int(), 403);

    // No route is called /anything, yet the preflight gets 200: preflights are answered before the
    // routes are consulted.
    const auto preflight = send("OPTIONS", "/anything", {own, "Access-Control-Request-Method: PUT"});
    EXPECT_EQ(preflight.response.result_int(), 200);
    EXPECT_EQ(preflight.response[http::field::access_control_allow_origin], "http://localhost:" + std::to_string(port_));
    EXPECT_EQ(preflight.response.body(), "");

    const auto own_route = send("GET", "/api/app", {own});
    EXPECT_EQ(own_route.response.result_int(), 200);
    EXPECT_EQ(own_route.response[http::field::access_control_allow_origin], "http://localhost:" + std::to_string(port_));
    // The reply differs by origin, so caches must be told to keep the variants apart.
    EXPECT_EQ(own_route.response[http::field::vary],
              "origin, access-control-request-method, access-control-request-headers");
}

// Fills the website folder before each test: index files at the root and in assets, a ten-byte
// script, a folder without an index, and a link that leads to a file outside the folder.
class StaticFilesTest : public WebServiceTest {
protected:
    void SetUp() override {
        // Must come first, because the next line takes the website folder from config_.
        WebServiceTest::SetUp();
        www_ = config_->paths.www_dir;
        kestrino::test::write_file(www_ / "index.html", "<h1>hub</h1>");
        std::filesystem::create_directories(www_ / "assets");
        kestrino::test::write_file(www_ / "assets/index.html", "assets");
        kestrino::test::write_file(www_ / "assets/app.js", "0123456789");
        std::filesystem::create_directories(www_ / "empty");
        kestrino::test::write_file(dir_ / "secret.txt", "secret");
        // The link has an ordinary name inside the website folder, so checking the request path
        // alone would not reveal that its target is outside.
        std::filesystem::create_symlink(dir_ / "secret.txt", www_ / "leak.txt");
        // A fixed modification time, so that the conditional requests have a known answer.
        const timeval times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
        ::utimes((www_ / "assets/app.js").c_str(), times);
    }
    std::filesystem::path www_;
};

TEST_F(StaticFilesTest, ServesFilesFoldersAndRedirects) {
    const auto root = send("GET", "/");
    EXPECT_EQ(root.response.result_int(), 200);
    EXPECT_EQ(root.response.body(), "<h1>hub</h1>");
    EXPECT_EQ(root.response[http::field::content_type], "text/html");

    // The query takes no part in finding the file; it must not be looked up as a name ending in
    // "?v=1".
    const auto js = send("GET", "/assets/app.js?v=1");
    EXPECT_EQ(js.response.body(), "0123456789");
    EXPECT_EQ(js.response[http::field::content_type], "text/javascript");
    // The 1'600'000'000 seconds set in SetUp(), written as an HTTP date.
    EXPECT_EQ(js.response[http::field::last_modified], "Sun, 13 Sep 2020 12:26:40 GMT");
    EXPECT_EQ(js.response.count(http::field::cache_control), 0u);

    // Without the redirect a browser would resolve the page's relative links against "/" instead
    // of "/assets/".
    const auto folder = send("GET", "/assets");
    EXPECT_EQ(folder.response.result_int(), 307);
    EXPECT_EQ(folder.response[http::field::location], "/assets/");
    EXPECT_EQ(send("GET", "/assets/").response.body(), "assets");

    const auto head = send("HEAD", "/assets/app.js");
    EXPECT_EQ(head.response.result_int(), 200);
    EXPECT_EQ(head.response[http::field::content_length], "10");
}

TEST_F(StaticFilesTest, HonoursRangesAndConditions) {
    // Both ends of a range are inclusive and count from zero, so 2-4 is three bytes, "234" of
    // "0123456789".
    const auto part = send("GET", "/assets/app.js", {"Range: bytes=2-4"});
    EXPECT_EQ(part.response.result_int(), 206);
    EXPECT_EQ(part.response.body(), "234");
    EXPECT_EQ(part.response[http::field::content_range], "bytes 2-4/10");

    // A range without a start counts from the end: the last three of ten bytes are offsets 7 to 9.
    const auto tail = send("GET", "/assets/app.js", {"Range: bytes=-3"});
    EXPECT_EQ(tail.response.body(), "789");

    // The last valid offset is 9, so 10 is the first one that can't be met. The reply then names
    // only the full size, after an asterisk.
    const auto outside = send("GET", "/assets/app.js", {"Range: bytes=10-"});
    EXPECT_EQ(outside.response.result_int(), 416);
    EXPECT_EQ(outside.response[http::field::content_range], "bytes */10");

    // A date equal to the modification time counts as not modified. One second earlier, in the
    // next request, is enough to get the file again.
    const auto fresh = send("GET", "/assets/app.js", {"If-Modified-Since: Sun, 13 Sep 2020 12:26:40 GMT"});
    EXPECT_EQ(fresh.response.result_int(), 304);
    const auto stale = send("GET", "/assets/app.js", {"If-Modified-Since: Sun, 13 Sep 2020 12:26:39 GMT"});
    EXPECT_EQ(stale.response.result_int(), 200);
    // The file is newer than the date given, so the condition fails and the reply is 412 rather
    // than the content.
    const auto changed = send("GET", "/assets/app.js", {"If-Unmodified-Since: Sat, 12 Sep 2020 00:00:00 GMT"});
    EXPECT_EQ(changed.response.result_int(), 412);
}

TEST_F(StaticFilesTest, PathsOutOfTheRootCountAsMissing) {
    // Covers parent steps written plainly and percent-encoded in either case, the link leading
    // out, a folder without an index, a missing file and a byte that is not UTF-8. The answers are
    // identical, so a client can't tell a file that exists outside the root from one that doesn't
    // exist.
    for (const std::string target : {"/../secret.txt", "/%2e%2e/secret.txt", "/assets/%2E%2E/%2E%2E/secret.txt",
                                     "/leak.txt", "/empty/", "/nothing.js", "/%ff"}) {
        const auto reply = send("GET", target);
        EXPECT_EQ(reply.response.result_int(), 404) << target;
        EXPECT_EQ(reply.response[http::field::location], "/") << target;
        EXPECT_EQ(reply.response.body(), "") << target;
    }
}

TEST_F(WebServiceTest, StopWaitsForTheRunningRequestAndEndsIdleConnections) {
    // An idle keep-alive connection, and one whose request is still being sent.
    asio::io_context io;
    asio::ip::tcp::socket idle{io};
    asio::ip::tcp::socket busy{io};
    // One whole request on each first, so that both are taken from the listen queue.
    for (auto* socket : {&idle, &busy}) {
        socket->connect({asio::ip::address_v4::loopback(), port_});
        // HTTP/1.1 keeps the connection open unless told otherwise, so both sockets stay usable
        // after this reply.
        const std::string get = "GET /api/app HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n";
        asio::write(*socket, asio::buffer(get));
        beast::flat_buffer first_buffer;
        http::response<http::string_body> first;
        http::read(*socket, first_buffer, first);
        ASSERT_EQ(first.result_int(), 200);
    }
    // Sixteen bytes that are announced in Content-Length but held back until after the stop.
    const std::string body = R"({"value":"dark"})";
    const std::string head = "PUT /api/app/theme HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n";
    // Only the header goes out, which leaves the service with a request it has begun and can't
    // finish yet.
    asio::write(busy, asio::buffer(head));

    stop_.cancel();
    // The idle one is closed by the hub; the busy one still gets its reply.
    char byte = 0;
    boost::system::error_code ec;
    // Blocks until the service closes the connection. Getting this end of stream before the body
    // is sent shows that the stop has taken effect while the other request is still open.
    idle.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);

    asio::write(busy, asio::buffer(body));
    beast::flat_buffer buffer;
    http::response<http::string_body> reply;
    http::read(busy, buffer, reply, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(reply.body(), R"({"message":"Success"})");
    // The reply must announce the close, or a client would try to send its next request on a
    // connection that is going away.
    EXPECT_FALSE(reply.keep_alive());

    // The log is examined only after the service has ended, since the stopped line is written at
    // the end of the run.
    ASSERT_TRUE(stop_and_wait());
    EXPECT_FALSE(sink_->has("error "));  // run() ended without a failure
    EXPECT_TRUE(sink_->has("info Web service stopped"));
    EXPECT_EQ(config_->config_snapshot().theme, config::Theme::Dark);
}

// Occupies a port first and then starts the service with that same port as the wanted one. It
// derives from WebFixture directly, because the ordinary SetUp() would start the service without
// it.
class BusyPortTest : public WebFixture {
protected:
    void SetUp() override {
        taken_.open(asio::ip::tcp::v4());
        // Port 0 lets the system pick a free one, so the test does not depend on a fixed number
        // being available.
        taken_.bind({asio::ip::address_v4::loopback(), 0});
        taken_.listen();
        SetUpWith(taken_.local_endpoint().port());
    }
    asio::io_context other_;
    // Declared after other_, which it is built on, and so also destroyed before it. It stays open
    // for the whole test and keeps the port taken.
    asio::ip::tcp::acceptor taken_{other_};
};

TEST_F(BusyPortTest, FallsBackToAPortTheSystemChoosesWithoutAWarning) {
    EXPECT_NE(port_, taken_.local_endpoint().port());
    EXPECT_NE(port_, 0);
    EXPECT_EQ(send("GET", "/api/app").response.result_int(), 200);
    // Captured lines begin with their level, so a prefix check finds a warning whatever its text.
    for (const auto& line : sink_->lines()) EXPECT_THAT(line, testing::Not(StartsWith("warning")));
}

TEST(HttpDate, RoundTripsTheFixedForm) {
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    // The older form with the full weekday and a two-digit year is not understood: the parser
    // returns no value instead of guessing the century.
    EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), std::nullopt);
}

}  // namespace
}  // namespace kestrino::service::web::test
