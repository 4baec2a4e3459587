#pragma once

#include "service/web/decode/decode_error.hpp"
#include "service/web/reply.hpp"
#include "service/web/router.hpp"
#include "util/error.hpp"

#include <string_view>
#include <variant>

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

// A handler's input, decoded before it runs: the record, or the refusal to answer with.
template <class T>
using Extracted = std::variant<T, Response>;

template <class T>
Extracted<T> json_body(const Call& call, util::Result<T> (*parse)(std::string_view)) {
    auto decoded = parse(call.request.body());
    if (!decoded) return json_decode_refusal(decoded.error());
    return std::move(*decoded);
}

template <class T>
Extracted<T> query_of(const Call& call, util::Result<T> (*parse)(std::string_view)) {
    auto decoded = parse(call.query);
    if (!decoded) return query_decode_refusal(decoded.error());
    return std::move(*decoded);
}

// A handler that runs with its decoded input, and the handler that decodes the input first and
// answers a refusal itself: `router.put("/theme", with_json_body(parse_set_theme, app_set_theme), json)`.
template <class T>
using DecodedHandler = asio::awaitable<Response> (*)(Call& call, T input);

namespace detail {
asio::awaitable<Response> refused(Response refusal);

template <class T>
asio::awaitable<Response> run_decoded(Extracted<T> input, Call& call, DecodedHandler<T> handler) {
    if (auto* refusal = std::get_if<Response>(&input)) return refused(std::move(*refusal));
    return handler(call, std::get<T>(std::move(input)));
}
}  // namespace detail

template <class T>
Handler with_json_body(util::Result<T> (*parse)(std::string_view), DecodedHandler<T> handler) {
    return [parse, handler](Call& call) { return detail::run_decoded(json_body(call, parse), call, handler); };
}

template <class T>
Handler with_query(util::Result<T> (*parse)(std::string_view), DecodedHandler<T> handler) {
    return [parse, handler](Call& call) { return detail::run_decoded(query_of(call, parse), call, handler); };
}

}  // namespace kestrino::service::web
