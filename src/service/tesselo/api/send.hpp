#pragma once

#include "service/service_fwd.hpp"
#include "service/tesselo/api/api_result.hpp"
#include "service/tesselo/api/http_client.hpp"
#include "util/cancellation.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace kestrino::service::tesselo::api {

// Runs one exchange of the shared client on the blocking pool; a failure is an http_error. With a
// token, its cancellation ends the exchange at once.
boost::asio::awaitable<util::Result<HttpResponse>> tesselo_api_perform(const TesseloService& service, HttpRequest request,
                                                                       const util::CancellationToken* cancel = nullptr);

// Sends a request that needs the login: a 401 renews the session once through "/auth/refresh"
// and sends the request again. Returns a response with a status outside 400 to 599 (the
// connection state then becomes Connected, or Disabled when the settings say off), or the kind of
// the failure, logged and recorded by tesselo_api_on_error. A cancellation (only with a token)
// gives Cancelled without a log line or a state change.
boost::asio::awaitable<ApiResult<HttpResponse>> tesselo_api_send(TesseloService& service, HttpRequest request,
                                                                 const util::CancellationToken* cancel = nullptr);

// Logs ERROR "Tesselo API: " and the error, classifies it (tesselo_api_error_kind) and records
// Unreachable and Unauthorized in the state of an enabled service (any failure of a disabled one
// records Disabled); returns the kind.
TesseloApiError tesselo_api_on_error(TesseloService& service, const util::Error& error);

}  // namespace kestrino::service::tesselo::api
