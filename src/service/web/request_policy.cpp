#include "service/web/request_policy.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <array>
#include <charconv>

namespace kestrino::service::web {

namespace beast = boost::beast;

namespace {

constexpr std::array<std::string_view, 2> kOwnNames{"localhost", "127.0.0.1"};

Refusal refuse(http::status status, std::string text, bool close) {
    return Refusal{.response = text_response(status, std::move(text)), .close = close};
}

// Sec-Fetch-Site "cross-site" marks a request that another site's page made. Only a top-level
// navigation outside the API passes: someone followed a link to the user interface.
bool is_refused_cross_site(const http::request_header<>& head, std::string_view path) {
    if (!beast::iequals(head["Sec-Fetch-Site"], "cross-site")) return false;
    const bool link = beast::iequals(head["Sec-Fetch-Mode"], "navigate") && beast::iequals(head["Sec-Fetch-Dest"], "document") &&
                      (head.method() == http::verb::get || head.method() == http::verb::head);
    const bool api = path == "/api" || path.starts_with("/api/");
    return !link || api;
}

}  // namespace

bool is_own_host(std::string_view host, std::uint16_t port) {
    // Checked on every request: the port's digits are compared in place, nothing is formatted.
    std::array<char, 8> digits{};
    const auto printed = std::to_chars(digits.data(), digits.data() + digits.size(), port).ptr;
    const std::string_view port_text{digits.data(), static_cast<std::size_t>(printed - digits.data())};
    for (const auto name : kOwnNames) {
        if (host.size() == name.size() + 1 + port_text.size() && beast::iequals(host.substr(0, name.size()), name) &&
            host[name.size()] == ':' && host.substr(name.size() + 1) == port_text)
            return true;
        if (port == 80 && beast::iequals(host, name)) return true;
    }
    return false;
}

bool is_own_origin(std::string_view origin, std::uint16_t port) {
    constexpr std::string_view scheme = "http://";
    if (origin.size() <= scheme.size() || !beast::iequals(origin.substr(0, scheme.size()), scheme)) return false;
    return is_own_host(origin.substr(scheme.size()), port);
}

std::optional<Refusal> request_refusal(const http::request_header<>& head, bool chunked, std::string_view path,
                                       std::uint16_t port) {
    if (head.count(http::field::host) > 1) return refuse(http::status::bad_request, "More than one Host header", true);
    if (head.count(http::field::origin) > 1) return refuse(http::status::bad_request, "More than one Origin header", true);
    if (!is_own_host(head[http::field::host], port)) return refuse(http::status::forbidden, "Host not allowed", false);
    const auto origin = head[http::field::origin];
    if (!origin.empty() && !is_own_origin(origin, port)) return refuse(http::status::forbidden, "Origin not allowed", false);
    if (is_refused_cross_site(head, path)) return refuse(http::status::forbidden, "Cross-site request not allowed", false);
    if (head.count(http::field::transfer_encoding) > 0 && !chunked)
        return refuse(http::status::bad_request, "Bad request: bad Transfer-Encoding", true);
    return std::nullopt;
}

bool is_request_syntax_error(const boost::system::error_code& ec) {
    using http::error;
    for (const auto syntax : {error::bad_line_ending, error::bad_method, error::bad_target, error::bad_version,
                              error::bad_field, error::bad_value, error::bad_content_length,
                              error::bad_transfer_encoding, error::bad_chunk, error::bad_chunk_extension,
                              error::bad_obs_fold, error::multiple_content_length}) {
        if (ec == syntax) return true;
    }
    return false;
}

std::optional<Response> head_error_reply(const boost::system::error_code& ec, const http::request_header<>& partial) {
    if (ec == http::error::header_limit) return status_response(http::status::request_header_fields_too_large);
    // The target is set once the request line has been read: before that, nothing says the peer
    // speaks HTTP at all.
    if (!is_request_syntax_error(ec) || partial.target().empty()) return std::nullopt;
    return text_response(http::status::bad_request, "Bad request: " + ec.message());
}

bool is_permanent_accept_error(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    return ec == error::invalid_argument || ec == error::bad_descriptor || ec == error::not_socket ||
           ec == error::fault;
}

}  // namespace kestrino::service::web
