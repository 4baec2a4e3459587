#include "service/tesselo/api/cookie_store.hpp"

#include "core/cli_args.hpp"
#include "service/config/config_service.hpp"
#include "service/tesselo/api/tesselo_api.hpp"
#include "support/app_paths_under.hpp"
#include "support/capturing_logger.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

namespace kestrino::service::tesselo::api {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

const Clock::time_point kNow = Clock::time_point{} + std::chrono::hours{24 * 365 * 56};  // 2025-12-21

CookieUrl url(std::string_view text) { return cookie_url_from(text).value(); }

struct Matching {
    const char* name;
    const char* set_from;    // the URL of the response that set the cookie
    const char* set_cookie;
    const char* request;     // the URL of a later request
    bool sent;
};

const Matching kMatching[] = {
    {"host_only_to_same_host", "https://api.example.com/a", "s=1", "https://api.example.com/x", true},
    {"host_only_not_to_subdomain", "https://example.com/", "s=1", "https://api.example.com/", false},
    {"host_only_not_to_parent", "https://api.example.com/", "s=1", "https://example.com/", false},
    {"domain_to_subdomain", "https://api.example.com/", "s=1; Domain=example.com", "https://x.example.com/", true},
    {"domain_leading_dot", "https://api.example.com/", "s=1; Domain=.EXAMPLE.com", "https://example.com/", true},
    {"domain_not_to_lookalike", "https://api.example.com/", "s=1; Domain=example.com", "https://badexample.com/", false},
    {"foreign_domain_refused", "https://api.example.com/", "s=1; Domain=other.com", "https://other.com/", false},
    {"path_attribute_prefix", "https://h.com/", "s=1; Path=/auth", "https://h.com/auth/refresh", true},
    {"path_attribute_exact", "https://h.com/", "s=1; Path=/auth", "https://h.com/auth", true},
    {"path_not_a_segment_prefix", "https://h.com/", "s=1; Path=/auth", "https://h.com/authx", false},
    {"path_other", "https://h.com/", "s=1; Path=/auth", "https://h.com/devices", false},
    {"default_path_of_request", "https://h.com/base/auth/login", "s=1", "https://h.com/base/auth/x", true},
    {"default_path_not_above", "https://h.com/base/auth/login", "s=1", "https://h.com/base/devices", false},
    {"relative_path_attribute_is_default", "https://h.com/a/b", "s=1; Path=x", "https://h.com/a/c", true},
    {"secure_not_over_http", "https://h.com/", "s=1; Secure", "http://h.com/", false},
    {"expired_by_max_age", "https://h.com/", "s=1; Max-Age=0", "https://h.com/", false},
    {"max_age_wins_over_expires", "https://h.com/", "s=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=60",
     "https://h.com/", true},
    {"expired_by_date", "https://h.com/", "s=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "https://h.com/", false},
    {"ip_host_only_itself", "https://127.0.0.1/", "s=1; Domain=127.0.0.1", "https://127.0.0.1/", true},
    {"nameless_ignored", "https://h.com/", "=1", "https://h.com/", false},
};

class CookieMatching : public testing::TestWithParam<Matching> {};

TEST_P(CookieMatching, SendsTheCookieOnlyWhereItBelongs) {
    const auto& c = GetParam();
    CookieStore store;
    store.store_response_cookies({c.set_cookie}, url(c.set_from), kNow);
    EXPECT_EQ(store.cookie_header(url(c.request), kNow), c.sent ? "s=1" : "");
}

INSTANTIATE_TEST_SUITE_P(CookieStore, CookieMatching, testing::ValuesIn(kMatching),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(CookieStore, ReplacesByNameDomainAndPathAndOrdersLongerPathsFirst) {
    CookieStore store;
    const auto from = url("https://h.com/base/auth/login");
    store.store_response_cookies({"a=1; Path=/", "b=2; Path=/base", "a=3; Path=/"}, from, kNow);
    EXPECT_EQ(store.cookie_header(url("https://h.com/base/x"), kNow), "b=2; a=3");
    // An expired cookie of the same name, domain and path deletes it; expiry also ends sending.
    store.store_response_cookies({"b=; Max-Age=0; Path=/base", "c=4; Max-Age=10; Path=/"}, from, kNow);
    EXPECT_EQ(store.cookie_header(url("https://h.com/base/x"), kNow), "a=3; c=4");
    EXPECT_EQ(store.cookie_header(url("https://h.com/base/x"), kNow + 11s), "a=3");
}

TEST(CookieStore, DatesOfEveryCommonFormParse) {
    const auto expected = parse_rfc3339("1994-11-06T08:49:37Z");
    ASSERT_TRUE(expected);
    for (const auto* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994", "6 nov 1994 8:49:37"})
        EXPECT_EQ(parse_cookie_date(text), expected) << text;
    for (const auto* text : {"", "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994", "06 Nov 1994 25:00:00"})
        EXPECT_FALSE(parse_cookie_date(text)) << text;
}

TEST(CookieStore, FileFormKeepsPersistentCookiesOnlyAndReadsThemBack) {
    CookieStore store;
    store.store_response_cookies({"session=abc; Max-Age=3600; Path=/; Secure; HttpOnly",
                                  "refresh=def; Expires=Wed, 01 Jan 2098 00:00:00 GMT; Domain=example.com",
                                  "temporary=1"},
                                 url("https://api.example.com/auth/login"), kNow);
    ASSERT_TRUE(store.has_unexpired(kNow));
    const auto text = store.to_lines(kNow);
    const std::string first = R"({"raw_cookie":"session=abc; Max-Age=3600; Path=/; Secure; HttpOnly",)"
                              R"("path":["/",true],"domain":{"HostOnly":"api.example.com"},)"
                              R"("expires":{"AtUtc":")" + format_rfc3339(std::chrono::floor<std::chrono::seconds>(kNow) + 3600s) +
                              R"("}})" "\n";
    const std::string second = R"({"raw_cookie":"refresh=def; Expires=Wed, 01 Jan 2098 00:00:00 GMT; Domain=example.com",)"
                               R"("path":["/auth",false],"domain":{"Suffix":"example.com"},)"
                               R"("expires":{"AtUtc":"2098-01-01T00:00:00Z"}})" "\n";
    EXPECT_EQ(text, first + second);  // the session cookie without expiry is never written

    // Read back with "\r\n" endings; the session cookie has expired by then, the other not.
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string{"\r\n"} : std::string(1, c);
    auto loaded = CookieStore::from_lines(crlf, kNow + 2h);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_EQ(loaded->cookies().size(), 1u);
    EXPECT_EQ(loaded->cookie_header(url("https://x.example.com/auth/refresh"), kNow + 2h), "refresh=def");
    EXPECT_TRUE(CookieStore{}.to_lines(kNow).empty());
    EXPECT_TRUE(CookieStore::from_lines("", kNow)->cookies().empty());
}

TEST(CookieStore, AnyBadLineRefusesTheWholeFile) {
    const std::string good = R"({"raw_cookie":"a=1","path":["/",false],"domain":{"HostOnly":"h.com"},)"
                             R"("expires":{"AtUtc":"2098-01-01T00:00:00Z"}})";
    for (const auto& bad : {std::string{"{not json"}, std::string{R"({"raw_cookie":"a=1"})"},
                            good.substr(0, good.size() - 1) + R"(,"x":1)",  // cut short
                            std::string{R"({"raw_cookie":"a=1","path":["/",false],"domain":"Nowhere","expires":"SessionEnd"})"},
                            std::string{R"({"raw_cookie":"a=1","path":["/",false],"domain":"Empty","expires":{"AtUtc":"yesterday"}})"}}) {
        auto loaded = CookieStore::from_lines(good + "\n" + bad + "\n", kNow);
        ASSERT_FALSE(loaded) << bad;
        EXPECT_THAT(loaded.error().message(), HasSubstr("line 2: ")) << bad;
    }
}

// "Never expires" dates lie past the year 2262, where a count of nanoseconds ends.
TEST(CookieStore, ExpiryInTheYear9999IsKeptSentSavedAndReadBack) {
    CookieStore store;
    store.store_response_cookies({"far=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT; Path=/"}, url("https://h.com/"), kNow);
    EXPECT_EQ(store.cookie_header(url("https://h.com/"), kNow), "far=1");
    const auto text = store.to_lines(kNow);
    EXPECT_EQ(text, R"({"raw_cookie":"far=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT; Path=/","path":["/",true],)"
                    R"("domain":{"HostOnly":"h.com"},"expires":{"AtUtc":"9999-12-31T23:59:59Z"}})" "\n");
    auto loaded = CookieStore::from_lines(text, kNow);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_TRUE(loaded->has_unexpired(kNow));
    EXPECT_EQ(loaded->to_lines(kNow), text);
    // An offset that carries the instant into the year 10000 is read as the latest instant kept.
    auto later = CookieStore::from_lines(R"({"raw_cookie":"a=1","path":["/",false],"domain":{"HostOnly":"h.com"},)"
                                         R"("expires":{"AtUtc":"9999-12-31T23:59:59-01:00"}})", kNow);
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_THAT(later->to_lines(kNow), HasSubstr(R"("AtUtc":"9999-12-31T23:59:59Z")"));
}

// What is taken from a response is exactly what the file can hold and give back.
TEST(CookieStore, CookiesTheFileCannotHoldAreRefusedOnReceipt) {
    CookieStore store;
    const auto from = url("https://h.com/");
    store.store_response_cookies({"latin1=caf\xe9; Max-Age=60", "cut=\xc3; Max-Age=60", "attr=1; Max-Age=60; Path=/\xff",
                                  "big=" + std::string(9000, 'v') + "; Max-Age=60", "utf8=caf\xc3\xa9; Max-Age=60"},
                                 from, kNow);
    EXPECT_EQ(store.cookie_header(from, kNow), "utf8=caf\xc3\xa9");
    auto loaded = CookieStore::from_lines(store.to_lines(kNow), kNow);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->cookie_header(from, kNow), "utf8=caf\xc3\xa9");
}

// The cookie file through the client: missing, malformed, unreadable, and the saved file's mode.
class CookieFile : public testing::Test {
protected:
    std::unique_ptr<TesseloApi> load() {
        auto config = config::config_service_new(core::CliArgs{}, test::app_paths_under(dir_.path()), log_);
        return tesselo_api_new(config, log_).value();
    }
    std::filesystem::path file() const { return test::app_paths_under(dir_.path()).cookies_file; }
    void write(const std::string& text) {
        std::filesystem::create_directories(file().parent_path());
        test::write_file(file(), text);
    }
    // One line of the file: a host-only cookie for h.com, expiring at `instant`.
    static std::string line(const std::string& raw_cookie, const std::string& instant) {
        return R"({"raw_cookie":")" + raw_cookie + R"(","path":["/",false],"domain":{"HostOnly":"h.com"},)"
               R"("expires":{"AtUtc":")" + instant + R"("}})" "\n";
    }

    test::TempDir dir_;
    std::ostringstream log_text_;
    std::shared_ptr<spdlog::logger> log_ = test::capturing_logger(log_text_, "tesselo", "%l %v");
};

TEST_F(CookieFile, MissingFileIsAnEmptyStoreWithoutALogLine) {
    auto api = load();
    EXPECT_FALSE(tesselo_api_has_session(*api));
    EXPECT_EQ(log_text_.str(), "");
}

TEST_F(CookieFile, MalformedLineDropsEveryCookieOfTheFile) {
    write(line("a=1", "2098-01-01T00:00:00Z") + "not json\n");
    auto api = load();
    EXPECT_FALSE(tesselo_api_has_session(*api));
    EXPECT_EQ(log_text_.str(), "error Failed to read cookies: line 2: not a JSON object\n");
}

TEST_F(CookieFile, SavesAtomicallyForTheUserOnlyAndKeepsOnlyUnexpiredPersistentCookies) {
    write(line("old=1", "2001-01-01T00:00:00Z") + line("keep=2", "2098-01-01T00:00:00Z"));
    ::chmod(file().c_str(), 0644);
    auto api = load();
    EXPECT_TRUE(tesselo_api_has_session(*api));
    api->cookie_jar()->with([](CookieStore& s) { s.store_response_cookies({"session=x"}, url("https://h.com/"), Clock::now()); });
    tesselo_api_save_cookies(*api);
    EXPECT_EQ(test::read_file(file()), line("keep=2", "2098-01-01T00:00:00Z"));
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    tesselo_api_clear_cookies(*api);
    EXPECT_TRUE(api->take_cookies_changed());
    tesselo_api_save_cookies(*api);
    EXPECT_EQ(test::read_file(file()), "");
    EXPECT_EQ(log_text_.str(), "");
}

// A save that fails is logged, and the failure is returned to the caller as well.
TEST_F(CookieFile, AFailedSaveIsReturnedAsWellAsLogged) {
    auto api = load();
    std::filesystem::create_directories(file());  // a folder where the file goes
    auto saved = tesselo_api_save_cookies(*api);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(), "Failed to save cookies");
    EXPECT_EQ(log_text_.str(), "error " + saved.error().chain() + "\n");
}

TEST_F(CookieFile, NeverExpiringLoginSurvivesARestart) {
    write(line("keep=2", "9999-12-31T23:59:59Z"));
    auto api = load();
    EXPECT_TRUE(tesselo_api_has_session(*api));
    EXPECT_EQ(log_text_.str(), "");
}

// A file or a line far larger than any login is refused before it is parsed.
TEST_F(CookieFile, OversizedFileOrLineIsRefusedUnread) {
    struct Case {
        std::string text;
        std::string log;
    };
    const Case cases[] = {
        {std::string(2 << 20, '['), "error Failed to read cookies file: file is larger than 1048576 bytes\n"},
        {line("a=1", "2098-01-01T00:00:00Z") + std::string(300 << 10, '[') + "\n",
         "error Failed to read cookies: line 2: longer than 262144 bytes\n"},
    };
    for (const auto& c : cases) {
        log_text_.str("");
        write(c.text);
        auto api = load();
        EXPECT_FALSE(tesselo_api_has_session(*api));
        EXPECT_EQ(log_text_.str(), c.log);
    }
}

TEST_F(CookieFile, UnreadableFileIsLoggedAndGivesAnEmptyStore) {
    std::filesystem::create_directories(file());  // a folder where the file should be
    auto api = load();
    EXPECT_FALSE(tesselo_api_has_session(*api));
    EXPECT_THAT(log_text_.str(), HasSubstr("error Failed to read cookies file: "));
}

}  // namespace
}  // namespace kestrino::service::tesselo::api
