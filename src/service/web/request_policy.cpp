/*
 * Decides whether a request may go on to the routes, and what a failed read of its head is
 * answered with. check_request stops at the first check that fails and returns its reply inside an
 * error; the host and origin checks both end in is_own_host, which compares with kOwnNames and the
 * served port. head_error sorts parser errors into those that get a closing reply and those that
 * end without one. No state is kept between calls.
 */
#include "service/web/request_policy.hpp"

#include "util/ascii_case.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <iterator>

namespace kestrino::service::web {

namespace beast = boost::beast;

namespace {

// A name added here widens the Host check and the Origin check together, since is_own_origin goes
// through is_own_host.
constexpr std::array<std::string_view, 2> kOwnNames{"localhost", "127.0.0.1"};

// Sec-Fetch-Site "cross-site" marks a request that another site's page made. Only a top-level
// navigation outside the API passes: someone followed a link to the user interface.
bool is_refused_cross_site(const http::request_header<>& head, std::string_view path) {
    // A missing header reads as empty text and passes here, as do "same-origin", "same-site" and
    // "none".
    if (!beast::iequals(head["Sec-Fetch-Site"], "cross-site")) return false;
    const bool link = beast::iequals(head["Sec-Fetch-Mode"], "navigate") && beast::iequals(head["Sec-Fetch-Dest"], "document") &&
                      (head.method() == http::verb::get || head.method() == http::verb::head);
    // The slash matters: "/api/images" is inside the API, while "/apidocs" is outside it.
    const bool api = path == "/api" || path.starts_with("/api/");
    return !link || api;
}

// How many transfer codings the request names, over all its Transfer-Encoding fields.
std::size_t transfer_codings(const http::request_header<>& head) {
    // Summing over all fields makes the spelling irrelevant: one field "gzip, chunked" and two
    // fields "gzip" and "chunked" both give 2.
    std::size_t count = 0;
    for (auto [field, end] = head.equal_range(http::field::transfer_encoding); field != end; ++field) {
        const http::token_list codings{field->value()};
        count += static_cast<std::size_t>(std::distance(codings.begin(), codings.end()));
    }
    return count;
}

// The characters that HTTP allows in a token such as a method name. The cast is needed because
// std::isalnum is undefined for negative char values.
bool is_token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view{"!#$%&'*+-.^_`|~"}.find(c) != std::string_view::npos;
}

// Whether `received` begins with a request line, "METHOD SP target SP HTTP/d.d", that ends in a
// bare line feed instead of CR LF.
bool begins_with_bare_line_feed_request_line(std::string_view received) {
    const auto line_end = received.find('\n');
    if (line_end == std::string_view::npos) return false;
    const auto line = received.substr(0, line_end);
    const auto first_space = line.find(' ');
    const auto last_space = line.rfind(' ');
    // Method and target must both be non-empty. In "GET / HTTP/1.1" the spaces are at 3 and 5, and
    // 5 is greater than 4, so the target is "/"; with two adjacent spaces they are at 3 and 4 and
    // the line is rejected, as it is with a single space.
    if (first_space == std::string_view::npos || first_space == 0 || last_space <= first_space + 1) return false;
    const auto method = line.substr(0, first_space);
    const auto target = line.substr(first_space + 1, last_space - first_space - 1);
    const auto version = line.substr(last_space + 1);
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    // A line that ended in CR LF fails here, because its CR is still part of `version` and makes
    // it nine characters long. A further space inside the target fails the isgraph test.
    return std::ranges::all_of(method, is_token_char) &&
           std::ranges::all_of(target, [](char c) { return std::isgraph(static_cast<unsigned char>(c)) != 0; }) &&
           version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' &&
           digit(version[7]);
}

}  // namespace

std::optional<AbsoluteTarget> split_absolute_target(std::string_view target) {
    constexpr std::string_view scheme = "http://";
    if (target.size() < scheme.size() || !util::iequals_ascii(target.substr(0, scheme.size()), scheme)) return std::nullopt;
    const auto rest = target.substr(scheme.size());
    const auto authority_end = std::min(rest.find_first_of("/?"), rest.size());
    const auto tail = rest.substr(authority_end);
    // The authority is a view, so the caller must keep the target's text alive; the origin form is
    // a string of its own because it may need a slash that the target lacks.
    return AbsoluteTarget{.authority = rest.substr(0, authority_end),
                          .origin_form = tail.starts_with('/') ? std::string{tail} : "/" + std::string{tail}};
}

bool is_own_host(std::string_view host, std::uint16_t port) {
    // Checked on every request: the port's digits are compared in place, nothing is formatted.
    std::array<char, 8> digits{};
    // A port has at most five digits (65535), so eight bytes suffice and the conversion cannot
    // fail.
    const auto printed = std::to_chars(digits.data(), digits.data() + digits.size(), port).ptr;
    const std::string_view port_text{digits.data(), static_cast<std::size_t>(printed - digits.data())};
    for (const auto name : kOwnNames) {
        // The length is compared first, which keeps the index and the last substr in range. For
        // port 8080, "localhost:8080" must have 9 + 1 + 4 = 14 characters; "localhost:08080" has
        // 15 and does not match.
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

util::Result<void> check_request(const http::request_header<>& head, bool chunked, std::string_view path,
                                 std::uint16_t port, std::optional<std::string_view> target_authority) {
    // Repeated fields are refused before a value is read, because the lookups below see one field
    // of a name and would leave a second one unexamined.
    if (head.count(http::field::host) > 1) return refused(http::status::bad_request, "More than one Host header", true);
    if (head.count(http::field::origin) > 1)
        return refused(http::status::bad_request, "More than one Origin header", true);
    if (head.count("Sec-Fetch-Site") > 1)
        return refused(http::status::bad_request, "More than one Sec-Fetch-Site header", true);
    const auto host = head.find(http::field::host);
    if (host == head.end()) return refused(http::status::bad_request, "Missing Host header", true);
    // An authority in the target replaces the Host value, but the header must still be present:
    // its absence has already been answered above.
    if (!is_own_host(target_authority.value_or(host->value()), port))
        return refused(http::status::forbidden, "Host not allowed", false);
    // A request without an Origin reads as empty and goes on to the cross-site check.
    const auto origin = head[http::field::origin];
    if (!origin.empty() && !is_own_origin(origin, port))
        return refused(http::status::forbidden, "Origin not allowed", false);
    if (is_refused_cross_site(head, path))
        return refused(http::status::forbidden, "Cross-site request not allowed", false);
    if (head.count(http::field::transfer_encoding) > 0) {
        // Once `chunked` holds, a count of 1 is the chunked coding itself; "gzip, chunked" counts
        // 2 and gets the 501.
        if (!chunked) return refused(http::status::bad_request, "Bad request: bad Transfer-Encoding", true);
        if (transfer_codings(head) > 1)
            return refused(http::status::not_implemented, "Transfer-Encoding other than chunked is not implemented",
                           true);
    }
    return {};
}

bool is_request_syntax_error(const boost::system::error_code& ec) {
    using http::error;
    // The header limit is not listed, since head_error answers it before asking here; nor is the
    // end of the stream, which says nothing about syntax.
    for (const auto syntax : {error::bad_line_ending, error::bad_method, error::bad_target, error::bad_version,
                              error::bad_field, error::bad_value, error::bad_content_length,
                              error::bad_transfer_encoding, error::bad_chunk, error::bad_chunk_extension,
                              error::bad_obs_fold, error::multiple_content_length}) {
        if (ec == syntax) return true;
    }
    return false;
}

util::Error head_error(const boost::system::error_code& ec, const http::request_header<>& partial,
                       std::string_view received) {
    auto error = util::Error::from_system(ec).context("Failed to read request head");
    // Moves `error` out, so a path may call this once and must return the result directly.
    const auto answered = [&](Response response) {
        return std::move(error).with_detail(Refusal{.response = std::move(response), .close = true});
    };
    if (ec == http::error::header_limit)
        return answered(status_response(http::status::request_header_fields_too_large));
    if (!is_request_syntax_error(ec)) return error;
    if (!partial.target().empty())
        return answered(text_response(http::status::bad_request, "Bad request: " + ec.message()));
    // The target is set once the request line has been read: before that, nothing says the peer
    // speaks HTTP at all, unless its request line is whole but for its line ending.
    if (begins_with_bare_line_feed_request_line(received)) {
        // The reply names the line ending whatever the parser reported, while the returned error
        // is still the one built from `ec`.
        const boost::system::error_code line_ending = http::error::bad_line_ending;
        return answered(text_response(http::status::bad_request, "Bad request: " + line_ending.message()));
    }
    return error;
}

// These errors concern the listening socket or the arguments of the call, so repeating the call
// unchanged would fail alike.
bool is_permanent_accept_error(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    return ec == error::invalid_argument || ec == error::bad_descriptor || ec == error::not_socket ||
           ec == error::fault;
}

}  // namespace kestrino::service::web
