#pragma once

#include "service/web/decode/decode_error.hpp"
#include "service/web/decode/json_decode.hpp"
#include "service/web/reply.hpp"
#include "service/web/router.hpp"

#include <string_view>
#include <variant>

namespace kestrino::service::web {

// Whether a Content-Type value names JSON: type "application" and subtype "json" or "…+json",
// parameters allowed, compared without regard to case.
bool is_json_content_type(std::string_view value);

// The refusals before a handler runs.
Response unsupported_media_type();                        // 415
Response body_refusal(std::string_view cause, bool too_large);  // 413 or 400
Response json_decode_refusal(const decode::DecodeError& error);   // 400 (syntax) or 422 (data)
Response query_decode_refusal(const decode::DecodeError& error);  // 400

// A handler's input, decoded before it runs: the record, or the refusal to answer with.
template <class T>
using Extracted = std::variant<T, Response>;

template <class T>
Extracted<T> json_body(const Call& call, decode::Decoded<T> (*parse)(std::string_view)) {
    auto decoded = parse(call.request.body());
    if (!decoded) return json_decode_refusal(decoded.error());
    return std::move(*decoded);
}

template <class T>
Extracted<T> query_of(const Call& call, decode::Decoded<T> (*parse)(std::string_view)) {
    auto decoded = parse(call.query);
    if (!decoded) return query_decode_refusal(decoded.error());
    return std::move(*decoded);
}

}  // namespace kestrino::service::web
