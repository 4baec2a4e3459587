#include "app/launch_url.hpp"

#include "util/percent_decode.hpp"
#include "util/url_text.hpp"
#include "util/utf8.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace kestrino::app {

namespace {

bool is_hex(char c) { return util::hex_digit_value(c) >= 0; }

// `port` holds digits only; empty is no port.
bool port_in_range(std::string_view port) {
    port.remove_prefix(std::min(port.find_first_not_of('0'), port.size()));
    return port.size() < 5 || (port.size() == 5 && port <= "65535");
}

void append_escaped(std::string& out, char c) { out += fmt::format("%{:02X}", static_cast<unsigned char>(c)); }

// Launchers hand over URLs as browsers read them, which forgives more than RFC 3986 does:
// surrounding spaces and controls are dropped, tabs and line breaks removed, non-ASCII text is
// taken as if percent-encoded, and so are characters such as spaces after the host. Boost.URL
// reads RFC 3986, so the text is brought into that form first. Apart from non-ASCII text the
// authority is left as it is, so a malformed host still fails to read.
std::string to_rfc3986_form(std::string_view url) {
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);

    std::string s;
    s.reserve(url.size());
    for (const char c : url)
        if (c != '\t' && c != '\n' && c != '\r') s += c;

    std::string out;
    std::size_t rest = 0;
    if (const auto authority = s.find("://"); authority != std::string::npos) {
        rest = std::min(s.find_first_of("/?#", authority + 3), s.size());
        out = s.substr(0, authority + 3);
        for (std::size_t i = authority + 3; i < rest; ++i) {
            if (static_cast<unsigned char>(s[i]) >= 0x80)
                append_escaped(out, s[i]);
            else
                out += s[i];
        }
    } else {
        // No authority: all after the scheme is path, query and fragment. Boost.URL must not see
        // raw bytes there either; it asserts on some instead of refusing them.
        const auto colon = s.find(':');
        if (colon == std::string::npos) return s;  // no scheme: does not read as a URL
        rest = colon + 1;
        out = s.substr(0, rest);
    }
    bool in_fragment = false;
    for (std::size_t i = rest; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '#' && !in_fragment) {
            in_fragment = true;
            out += c;
        } else if (c == '%') {
            const bool escape = i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]);
            out += escape ? "%" : "%25";  // a lone '%' stands for itself
        } else if (boost::urls::pchars(c) || c == '/' || c == '?') {
            out += c;
        } else {
            append_escaped(out, c);
        }
    }
    return out;
}

// One name or value of a form-encoded query, as text.
std::string form_decode(std::string_view text) {
    return util::to_valid_utf8(util::percent_decode(text, /*plus_is_space=*/true));
}

}  // namespace

std::optional<std::vector<std::string>> launch_url_arguments(std::string_view program, std::string_view url) {
    const std::string text = to_rfc3986_form(url);
    if (!util::is_url_text(text)) return std::nullopt;
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    // RFC 3986 takes any run of digits as a port and a port or user without a host; a browser
    // refuses both.
    if (!port_in_range(parsed->port())) return std::nullopt;
    if (parsed->encoded_host().empty() && (parsed->has_port() || parsed->has_userinfo())) return std::nullopt;

    std::vector<std::string> args{std::string{program}};
    if (!parsed->has_query()) return args;

    for (const auto& [name, value] : util::query_pieces(parsed->encoded_query())) {
        args.push_back(form_decode(name));
        if (value && !value->empty()) args.push_back(form_decode(*value));
    }
    return args;
}

bool started_from_launch_url(std::span<const std::string> args) {
    return args.size() == 2 && args[1].starts_with(kLaunchUrlPrefix);
}

ExpandedArgs apply_launch_url_rule(std::span<const std::string> args) {
    ExpandedArgs out{.args = {args.begin(), args.end()}, .origin = ArgsOrigin::command_line};
    if (!started_from_launch_url(args)) return out;
    if (auto converted = launch_url_arguments(args[0], args[1])) {
        out.args = std::move(*converted);
        out.origin = ArgsOrigin::launch_url;
    }
    return out;
}

}  // namespace kestrino::app
