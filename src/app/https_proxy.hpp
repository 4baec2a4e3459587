#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrino::app {

// `value` with the password of its user information removed; the user name and everything else
// stay as written. A value that is not an absolute URL is read as an authority ("user:pw@host:port",
// as proxy settings are often written). A value that is neither, but holds an "@", loses everything
// between its scheme and its last "@", since a password there cannot be told apart.
std::string proxy_without_password(std::string_view value);

// The line that reports the https_proxy setting (`value` empty when the variable is unset): the
// value without its password, or that the proxy is disabled when it is unset or not UTF-8.
std::string https_proxy_log_line(const std::optional<std::string>& value);

}  // namespace kestrino::app
