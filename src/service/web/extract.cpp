/*
 * Decides whether a request's Content-Type counts as JSON and builds the plain-text replies for
 * input that is refused before a handler runs. The connection checks the type before it reads a
 * JSON route's body; the decoding wrappers then turn a parser's error into one of the refusals
 * here.
 */
#include "service/web/extract.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace kestrino::service::web {

namespace {

std::string lower_trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    std::string out{s};
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_token(std::string_view s) {
    // The unsigned char parameter matters: isalnum is undefined for negative char values.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view{"!#$&-^_.+"}.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

}  // namespace

bool is_json_content_type(std::string_view value) {
    // Parameters are cut off first: "Application/Problem+JSON; charset=utf-8" becomes
    // "application/problem+json", which is accepted. Without a ";" the whole value is kept.
    const auto essence = lower_trimmed(value.substr(0, value.find(';')));
    const auto slash = essence.find('/');
    if (slash == std::string::npos) return false;
    const auto type = std::string_view{essence}.substr(0, slash);
    const auto subtype = std::string_view{essence}.substr(slash + 1);
    // This also refuses an empty half, as in "application/", and a second slash, as in
    // "application/json/x".
    if (!is_token(type) || !is_token(subtype)) return false;
    return type == "application" && (subtype == "json" || subtype.ends_with("+json"));
}

Response unsupported_media_type() {
    return text_response(http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
}

Response body_refusal(std::string_view cause, bool too_large) {
    return text_response(too_large ? http::status::payload_too_large : http::status::bad_request,
                         "Failed to buffer the request body: " + std::string{cause});
}

Response json_decode_refusal(const util::Error& error) {
    // An error without decode details is answered as a data error, 422.
    const auto* decoded = decode::decode_error_of(error);
    if (decoded != nullptr && decoded->category == decode::ErrorCategory::syntax)
        return text_response(http::status::bad_request, "Failed to parse the request body as JSON: " + error.message());
    return text_response(http::status::unprocessable_entity,
                         "Failed to deserialize the JSON body into the target type: " + error.message());
}

Response query_decode_refusal(const util::Error& error) {
    return text_response(http::status::bad_request, "Failed to deserialize query string: " + error.message());
}

namespace detail {
// The reply is taken by value so that the coroutine's frame owns it: the body starts only when
// awaited, after the caller's temporary is gone.
asio::awaitable<Response> ready(Response reply) { co_return reply; }
}  // namespace detail

}  // namespace kestrino::service::web
