#include "app/https_proxy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace kestrino::app {
namespace {

struct ProxyCase {
    const char* name;
    std::optional<std::string> value;
    const char* line;
};
void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

const ProxyCase kCases[] = {
    {"unset", std::nullopt, "HTTPS Proxy is disabled"},
    {"not_utf8", std::string{"http://proxy\xff:3128"}, "HTTPS Proxy is disabled"},
    {"empty", std::string{}, "HTTPS Proxy set to ''"},
    {"plain_url", std::string{"http://proxy.example.com:3128"}, "HTTPS Proxy set to 'http://proxy.example.com:3128'"},
    {"url_with_path_kept_as_written", std::string{"http://Proxy.example.com:3128/a/../b?x=1"},
     "HTTPS Proxy set to 'http://Proxy.example.com:3128/a/../b?x=1'"},
    {"user_and_password", std::string{"http://alice:s3cret@proxy.example.com:3128"},
     "HTTPS Proxy set to 'http://alice@proxy.example.com:3128'"},
    {"user_only", std::string{"https://alice@proxy.example.com"}, "HTTPS Proxy set to 'https://alice@proxy.example.com'"},
    {"empty_password", std::string{"http://alice:@proxy.example.com"}, "HTTPS Proxy set to 'http://alice@proxy.example.com'"},
    {"password_only", std::string{"http://:s3cret@proxy.example.com"}, "HTTPS Proxy set to 'http://@proxy.example.com'"},
    {"encoded_password", std::string{"http://alice:p%40ss%3Aw@proxy.example.com"},
     "HTTPS Proxy set to 'http://alice@proxy.example.com'"},
    {"without_scheme", std::string{"proxy.example.com:3128"}, "HTTPS Proxy set to 'proxy.example.com:3128'"},
    {"without_scheme_with_password", std::string{"alice:s3cret@proxy.example.com:3128"},
     "HTTPS Proxy set to 'alice@proxy.example.com:3128'"},
    {"unreadable_with_password", std::string{"http://alice:s3 cret@proxy.example.com"},
     "HTTPS Proxy set to 'http://proxy.example.com'"},
    {"unreadable_without_scheme", std::string{"alice:s3 cret@proxy"}, "HTTPS Proxy set to 'proxy'"},
    {"unreadable_without_at", std::string{"not a url"}, "HTTPS Proxy set to 'not a url'"},
    // A scheme followed by a character that cannot begin a path, which the URL library asserts on.
    {"scheme_then_space", std::string{"a: "}, "HTTPS Proxy set to 'a: '"},
    {"scheme_then_bracket_with_password", std::string{"a:[@proxy"}, "HTTPS Proxy set to 'proxy'"},
};

class HttpsProxyLine : public testing::TestWithParam<ProxyCase> {};

TEST_P(HttpsProxyLine, ShowsTheSettingWithoutItsPassword) {
    EXPECT_EQ(https_proxy_log_line(GetParam().value), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Proxy, HttpsProxyLine, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace kestrino::app
