/*
 * Sorts failed exchanges into the few kinds that callers act on, and carries those kinds inside
 * util::Error. tesselo_api_error_kind classifies an HttpError, tesselo_api_error packs the kind
 * into an error, and tesselo_api_error_of reads it back from the error kind alone. The last two
 * must stay inverse, so a new kind needs an ErrorKind of its own in both.
 */
#include "service/tesselo/api/tesselo_api_error.hpp"

#include <boost/url/parse.hpp>

namespace kestrino::service::tesselo::api {

std::string_view tesselo_api_error_display(TesseloApiError kind) noexcept {
    switch (kind) {
    case TesseloApiError::Unreachable: return "Tesselo is unreachable";
    case TesseloApiError::Unauthorized: return "Tesselo credentials are missing or invalid";
    case TesseloApiError::NotFound: return "Entity not found";
    case TesseloApiError::InternalError: return "Tesselo returned an unknown error";
    case TesseloApiError::Cancelled: return "Tesselo request was cancelled";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new kind is left out.
    return "Tesselo returned an unknown error";
}

std::string_view tesselo_api_error_debug(TesseloApiError kind) noexcept {
    switch (kind) {
    case TesseloApiError::Unreachable: return "Unreachable";
    case TesseloApiError::Unauthorized: return "Unauthorized";
    case TesseloApiError::NotFound: return "NotFound";
    case TesseloApiError::InternalError: return "InternalError";
    case TesseloApiError::Cancelled: return "Cancelled";
    }
    return "InternalError";
}

// The display text becomes the message, and the ErrorKind is what survives for
// tesselo_api_error_of: Unauthorized travels as invalid_input and comes back as Unauthorized.
util::Error tesselo_api_error(TesseloApiError kind) {
    const auto error_kind = [kind] {
        switch (kind) {
        case TesseloApiError::Unreachable: return util::ErrorKind::unavailable;
        case TesseloApiError::Unauthorized: return util::ErrorKind::invalid_input;
        case TesseloApiError::NotFound: return util::ErrorKind::not_found;
        case TesseloApiError::InternalError: return util::ErrorKind::other;
        case TesseloApiError::Cancelled: return util::ErrorKind::stopping;
        }
        return util::ErrorKind::other;
    }();
    return util::Error{std::string{tesselo_api_error_display(kind)}, error_kind};
}

// Meant for errors made by tesselo_api_error. One from http_error uses the same kinds differently:
// an unusable URL is invalid_input there and would read as Unauthorized here.
TesseloApiError tesselo_api_error_of(const util::Error& error) noexcept {
    switch (error.kind()) {
    case util::ErrorKind::unavailable: return TesseloApiError::Unreachable;
    case util::ErrorKind::invalid_input: return TesseloApiError::Unauthorized;
    case util::ErrorKind::not_found: return TesseloApiError::NotFound;
    case util::ErrorKind::stopping: return TesseloApiError::Cancelled;
    case util::ErrorKind::other:
    // tesselo_api_error does not produce io, so it falls in with the unknown errors.
    case util::ErrorKind::io: return TesseloApiError::InternalError;
    }
    return TesseloApiError::InternalError;
}

namespace {

// Searches the path only, so "/auth/login" inside a query does not count, while a base path in
// front of it does no harm. A URL that does not parse counts as no login.
bool path_has_login(std::string_view url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return false;
    return parsed->encoded_path().find("/auth/login") != std::string_view::npos;
}

}  // namespace

TesseloApiError tesselo_api_error_kind(const HttpError& error) {
    switch (error.kind) {
    case HttpErrorKind::Status:
        // At the login a 400 is taken as refused credentials; anywhere else it says nothing about
        // them.
        if (error.status == 400) return path_has_login(error.url) ? TesseloApiError::Unauthorized : TesseloApiError::InternalError;
        if (error.status == 401) return TesseloApiError::Unauthorized;
        // A 403 counts as a missing entity, not as a lost login, so tesselo_api_on_error does not
        // mark an enabled service as failed for it.
        if (error.status == 403 || error.status == 404) return TesseloApiError::NotFound;
        // The server's own time limit is treated like a request that got no response.
        if (error.status == 408) return TesseloApiError::Unreachable;
        return TesseloApiError::InternalError;
    case HttpErrorKind::Request: return TesseloApiError::Unreachable;
    case HttpErrorKind::Builder:
    case HttpErrorKind::Redirect:
    case HttpErrorKind::Body:
    case HttpErrorKind::Decode:
    // tesselo_api_send sorts out cancellations before it classifies, so they do not reach this
    // case from there.
    case HttpErrorKind::Cancelled: return TesseloApiError::InternalError;
    }
    return TesseloApiError::InternalError;
}

TesseloApiError tesselo_api_error_kind(const util::Error& error) {
    // Needs the HttpError record. An error made by tesselo_api_error has none and would come out
    // as InternalError whatever its kind, so read those with tesselo_api_error_of.
    const auto* exchange = http_error_of(error);
    return exchange == nullptr ? TesseloApiError::InternalError : tesselo_api_error_kind(*exchange);
}

}  // namespace kestrino::service::tesselo::api
