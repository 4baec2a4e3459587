#pragma once

#include "util/error.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrino::service::web {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// The reply value that handlers build: a text for the client and the reply's status.
struct ApiMessage {
    std::string message;
    http::status status = http::status::ok;
    friend bool operator==(const ApiMessage&, const ApiMessage&) = default;
};

// Status 200 with the text.
ApiMessage api_message_ok(std::string_view message);
// Status 500 with the error's outermost text only: the causes stay in the logs.
ApiMessage api_error_from(const util::Error& error);

// {"message":"..."}, compact, strings escaped as JSON requires and otherwise written as UTF-8.
void message_response_to_json(std::string_view message, std::string& out);

// The three reply forms, and the plain-text refusals.
Response message_response_into_response(const ApiMessage& message);
Response json_response(std::string body);  // 200 with a record's compact JSON
Response status_response(http::status status);  // empty body, no headers added
Response text_response(http::status status, std::string text);

// A request answered before its handler runs, or in its place: the reply, and whether the
// connection ends after it. A check that refuses returns it as the detail of its error, whose
// message says why (for a plain-text refusal, the reply's text).
struct Refusal {
    Response response;
    bool close = false;
    friend bool operator==(const Refusal& a, const Refusal& b);
};

// The error of a plain-text refusal: `text` is its message and the reply's body.
util::Error refused(http::status status, std::string text, bool close = false);

}  // namespace kestrino::service::web
