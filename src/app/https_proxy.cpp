#include "app/https_proxy.hpp"

#include "util/url_text.hpp"
#include "util/utf8.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

namespace kestrino::app {

namespace urls = boost::urls;

std::string proxy_without_password(std::string_view value) {
    // The URL reader asserts on some texts (a scheme followed by a space) instead of refusing them:
    // only what can be a URL goes to it.
    if (util::is_url_text(value)) {
        if (auto uri = urls::parse_uri(value); uri && uri->has_authority()) {
            urls::url url{*uri};
            url.remove_password();
            return std::string{url.buffer()};
        }
    }
    if (auto authority = urls::parse_authority(value)) {
        urls::url url;
        url.set_encoded_authority(authority->buffer());
        url.remove_password();
        return std::string{url.encoded_authority()};
    }
    const auto at = value.rfind('@');
    if (at == std::string_view::npos) return std::string{value};
    const auto separator = value.find("://");
    const auto keep = separator == std::string_view::npos || separator > at ? 0 : separator + 3;
    return fmt::format("{}{}", value.substr(0, keep), value.substr(at + 1));
}

std::string https_proxy_log_line(const std::optional<std::string>& value) {
    if (!value || !util::is_valid_utf8(*value)) return "HTTPS Proxy is disabled";
    return fmt::format("HTTPS Proxy set to '{}'", proxy_without_password(*value));
}

}  // namespace kestrino::app
