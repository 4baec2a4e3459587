#pragma once

#include "service/tesselo/api/http_client.hpp"
#include "util/error.hpp"

#include <string_view>

namespace kestrino::service::tesselo::api {

// The kind of a failed cloud request; its display text is what users see.
enum class TesseloApiError { Unreachable, Unauthorized, NotFound, InternalError, Cancelled };

// "Tesselo is unreachable", "Tesselo credentials are missing or invalid", "Entity not found",
// "Tesselo returned an unknown error", "Tesselo request was cancelled".
std::string_view tesselo_api_error_display(TesseloApiError kind) noexcept;
// "Unreachable", "Unauthorized", "NotFound", "InternalError", "Cancelled".
std::string_view tesselo_api_error_debug(TesseloApiError kind) noexcept;

// The error value of a kind: its display text, and an error kind of its own for each
// (Unreachable: unavailable, Unauthorized: invalid_input, NotFound: not_found, InternalError:
// other, Cancelled: stopping), so that tesselo_api_error_of gives the kind back.
util::Error tesselo_api_error(TesseloApiError kind);
TesseloApiError tesselo_api_error_of(const util::Error& error) noexcept;

// The classification alone: no log, no state change. A 400 counts as Unauthorized only when the
// URL's path holds "/auth/login".
TesseloApiError tesselo_api_error_kind(const HttpError& error);
// The same for an exchange's error (http_error); any other error is an InternalError.
TesseloApiError tesselo_api_error_kind(const util::Error& error);

}  // namespace kestrino::service::tesselo::api
