#pragma once

#include "service/web/decode/decode_error.hpp"
#include "service/web/reply.hpp"
#include "service/web/router.hpp"
#include "util/error.hpp"

#include <string_view>
#include <utility>

namespace kestrino::service::web {

// Whether a Content-Type value names JSON: type "application" and subtype "json" or "…+json",
// parameters allowed, compared without regard to case.
bool is_json_content_type(std::string_view value);

// The refusals before a handler runs.
Response unsupported_media_type();                        // 415
Response body_refusal(std::string_view cause, bool too_large);  // 413 or 400
// Of a decoder's failure (a decode_failure).
Response json_decode_refusal(const util::Error& error);   // 400 (syntax) or 422 (data)
Response query_decode_refusal(const util::Error& error);  // 400

// A route group's handler that runs with its decoded input, and the handler that decodes the
// input first and answers a refusal itself: `.handler = with_json_body(parse_set_theme, app_set_theme)`.
template <class Services, class T>
using DecodedHandler = asio::awaitable<Response> (*)(const Services& services, Call& call, T input);

namespace detail {
asio::awaitable<Response> ready(Response reply);  // an awaitable that answers `reply` at once
}  // namespace detail

template <class Services, class T>
auto with_json_body(util::Result<T> (*parse)(std::string_view), DecodedHandler<Services, T> handler) {
    return [parse, handler](const Services& services, Call& call) {
        auto decoded = parse(call.request.body());
        if (!decoded) return detail::ready(json_decode_refusal(decoded.error()));
        return handler(services, call, std::move(*decoded));
    };
}

template <class Services, class T>
auto with_query(util::Result<T> (*parse)(std::string_view), DecodedHandler<Services, T> handler) {
    return [parse, handler](const Services& services, Call& call) {
        auto decoded = parse(call.query);
        if (!decoded) return detail::ready(query_decode_refusal(decoded.error()));
        return handler(services, call, std::move(*decoded));
    };
}

}  // namespace kestrino::service::web
