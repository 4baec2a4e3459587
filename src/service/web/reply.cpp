/*
 * Turns texts, errors and finished JSON into HTTP/1.1 responses, which is what the version number
 * 11 means. Handlers' messages pass through `ApiMessage` and are written as JSON, while a refused
 * request gets a plain-text response that travels inside an error until the caller sends it.
 */
#include "service/web/reply.hpp"

#include "util/json_text.hpp"

#include <algorithm>

namespace kestrino::service::web {

ApiMessage api_message_ok(std::string_view message) {
    return ApiMessage{.message = std::string{message}, .status = http::status::ok};
}

ApiMessage api_error_from(const util::Error& error) {
    return ApiMessage{.message = error.message(), .status = http::status::internal_server_error};
}

// Appends to `out` and keeps what is already there, so the caller decides whether it starts empty.
void message_response_to_json(std::string_view message, std::string& out) {
    out += R"({"message":)";
    util::append_json_string(out, message);
    out += '}';
}

Response message_response_into_response(const ApiMessage& message) {
    std::string body;
    // Room for a short message without growing; a longer one still fits, at the cost of another
    // allocation.
    body.reserve(128);
    message_response_to_json(message.message, body);
    Response res{message.status, 11};
    res.set(http::field::content_type, kJsonType);
    res.body() = std::move(body);
    return res;
}

Response json_response(std::string body) {
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, kJsonType);
    res.body() = std::move(body);
    return res;
}

Response status_response(http::status status) { return Response{status, 11}; }

Response text_response(http::status status, std::string text) {
    Response res{status, 11};
    res.set(http::field::content_type, kTextType);
    res.body() = std::move(text);
    return res;
}

// Header fields are compared in sequence and by exact spelling, so the same fields in another
// order, or a name in another case, make two refusals unequal.
bool operator==(const Refusal& a, const Refusal& b) {
    const auto same_field = [](const auto& x, const auto& y) {
        return x.name_string() == y.name_string() && x.value() == y.value();
    };
    return a.close == b.close && a.response.result() == b.response.result() && a.response.body() == b.response.body() &&
           std::ranges::equal(a.response.base(), b.response.base(), same_field);
}

util::Error refused(http::status status, std::string text, bool close) {
    // The response takes a copy of the text, because the next statement moves the original into
    // the error.
    auto response = text_response(status, text);
    return util::Error{std::move(text), util::ErrorKind::invalid_input}.with_detail(
        Refusal{.response = std::move(response), .close = close});
}

}  // namespace kestrino::service::web
