#pragma once

#include "service/web/reply.hpp"
#include "util/error.hpp"

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrino::service::web {

// Which requests the local server takes at all. It listens on 127.0.0.1 only, but every web page
// the user opens runs in a browser on this machine: these checks keep other pages out.

// The allowed hosts and origins of a hub serving on `port`: only its own. On port 80 a browser
// leaves the port out of both.
bool is_own_host(std::string_view host, std::uint16_t port);
bool is_own_origin(std::string_view origin, std::uint16_t port);

// A request target in absolute form, "http://authority/path?query" (RFC 9112 3.2.2): the
// authority it names and the rest in origin form ("/path?query", "/" for an empty path). Nothing
// for a target in any other form.
struct AbsoluteTarget {
    std::string_view authority;  // within the target
    std::string origin_form;
};
std::optional<AbsoluteTarget> split_absolute_target(std::string_view target);

// The checks of a request before any route looks at it: nothing, or the `Refusal` (its reply
// carries no CORS headers) as the error's detail. In this order: a second Host, Origin or
// Sec-Fetch-Site header (400, RFC 9112: no second value may slip past the checks); no Host (400, RFC 9112); a foreign host (403, DNS rebinding), which
// is the Host header's, or `target_authority` for a target in absolute form; a foreign Origin
// (403); a request that the browser marks as cross-site (403: a page's <img> or no-cors fetch
// sends no Origin), except a top-level navigation outside /api, which is a link to the user
// interface; a Transfer-Encoding that does not end in chunked (400: the body's length cannot be
// known), or that has a coding before chunked (501: none is implemented). Those that answer 400
// or 501 close the connection.
util::Result<void> check_request(const http::request_header<>& head, bool chunked, std::string_view path,
                                 std::uint16_t port, std::optional<std::string_view> target_authority = {});

// The failure of a request head that could not be read, "Failed to read request head" over the
// parser's error. Where the head deserves an answer it carries the `Refusal` that closes the
// connection: 431 for a head over the limit, 400 for a malformed head (RFC 9112: ambiguous framing
// is answered, then the connection is closed), also for a request line that ends in a bare line
// feed. Where the connection just ends (the client went away or was too slow, or the request line
// itself is not HTTP), it carries none. `partial` is what the parser took of the head, `received`
// the bytes it was given, from the head's start.
util::Error head_error(const boost::system::error_code& ec, const http::request_header<>& partial,
                       std::string_view received);

// True for parse errors of a request's syntax (head or chunked body), as opposed to a connection
// that failed or ended.
bool is_request_syntax_error(const boost::system::error_code& ec);

// True when accepting can never succeed again on this listener (it no longer listens, or it is no
// socket): serving ends. Everything else (no descriptors left, a connection aborted before it was
// taken, network errors) passes.
bool is_permanent_accept_error(const boost::system::error_code& ec);

}  // namespace kestrino::service::web
