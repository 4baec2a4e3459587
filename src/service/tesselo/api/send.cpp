/*
 * Runs cloud requests from coroutines and keeps the service's connection state in step with their
 * outcome. tesselo_api_perform does one exchange on the blocking pool, and tesselo_api_send loops
 * over it, renewing the session after a first 401. The client hands back an error status as an
 * ordinary response, so the send turns it into an error itself. Renewed cookies reach the second
 * attempt through the client's jar, not through the request.
 */
#include "service/tesselo/api/send.hpp"

#include "service/config/config_service.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "util/blocking.hpp"
#include "util/debug_form.hpp"

#include <utility>

namespace kestrino::service::tesselo::api {

boost::asio::awaitable<util::Result<HttpResponse>> tesselo_api_perform(const TesseloService& service, HttpRequest request,
                                                                       const util::CancellationToken* cancel) {
    // The job gets its own copy of the token and a share of the client, so it does not lean on the
    // caller's pointer while it runs.
    std::optional<util::CancellationToken> token;
    if (cancel != nullptr) token = *cancel;
    // Named: GCC 12 destroys a lambda temporary twice beside a co_await in one full-expression.
    auto exchange = [client = service.api().client(), request = std::move(request), token]() {
        return client->perform(request, token ? &*token : nullptr);
    };
    auto outcome = co_await util::spawn_blocking(service.blocking(), std::move(exchange));
    co_return outcome;
}

TesseloApiError tesselo_api_on_error(TesseloService& service, const util::Error& error) {
    service.log().error("Tesselo API: {}", util::debug_escaped(error.message()));
    const bool enabled = service.config().config_tesselo_enabled();
    const auto kind = tesselo_api_error_kind(error);
    // Disabled wins over any failure. With the service enabled, kinds such as NotFound or
    // InternalError leave the state alone: a 500 is logged and returned, nothing more.
    if (!enabled)
        service.set_state(ConnectionState::disabled());
    else if (kind == TesseloApiError::Unreachable || kind == TesseloApiError::Unauthorized)
        service.set_state(ConnectionState::failed(kind));
    return kind;
}

namespace {

bool is_error_status(long status) { return status >= 400 && status <= 599; }

// Carries the final URL, which tesselo_api_error_kind needs to tell a 400 of the login from other
// ones.
util::Error status_error(const HttpResponse& response) {
    return http_error(HttpError{.kind = HttpErrorKind::Status, .url = response.url, .status = response.status, .cause = {}});
}

// A failed exchange: Cancelled unreported, any other failure logged and recorded.
util::Error exchange_failure(TesseloService& service, const util::Error& error) {
    // Must come before tesselo_api_on_error, which would log the cancellation and class it as
    // InternalError.
    if (error.kind() == util::ErrorKind::stopping) return tesselo_api_error(TesseloApiError::Cancelled);
    return tesselo_api_error(tesselo_api_on_error(service, error));
}

}  // namespace

boost::asio::awaitable<ApiResult<HttpResponse>> tesselo_api_send(TesseloService& service, HttpRequest request,
                                                                 const util::CancellationToken* cancel) {
    // Spent by the first 401, which bounds the loop to three exchanges: request, refresh, request.
    // A second 401 ends as Unauthorized.
    bool refresh_allowed = true;
    for (;;) {
        // The request is copied, not moved, because a second pass sends it again.
        auto sent = co_await tesselo_api_perform(service, request, cancel);
        if (!sent) co_return exchange_failure(service, sent.error());
        auto& response = *sent;
        if (is_error_status(response.status)) {
            if (response.status != 401 || !refresh_allowed)
                co_return tesselo_api_error(tesselo_api_on_error(service, status_error(response)));
            refresh_allowed = false;
            HttpRequest refresh{.method = HttpMethod::Post,
                                .url = service.api().api_url() + "/auth/refresh",
                                .headers = {{"Content-Length", "0"}},
                                .body = std::nullopt,
                                .timeout = std::nullopt};
            // Goes through tesselo_api_perform and not tesselo_api_send, so a 401 to the refresh
            // is final and cannot start another refresh.
            auto renewed = co_await tesselo_api_perform(service, std::move(refresh), cancel);
            if (!renewed) co_return exchange_failure(service, renewed.error());
            const auto& answer = *renewed;
            if (is_error_status(answer.status))
                co_return tesselo_api_error(tesselo_api_on_error(service, status_error(answer)));
            service.api().mark_cookies_changed();
            continue;
        }
        // Read after the exchange, so a service switched off meanwhile ends as Disabled, though
        // the response is still returned. The status alone decides: response.body may yet hold a
        // Body error for the caller to check.
        const bool enabled = service.config().config_tesselo_enabled();
        service.set_state(enabled ? ConnectionState::connected() : ConnectionState::disabled());
        // `response` is a reference into `sent`, so without the move the whole body would be
        // copied.
        co_return std::move(response);
    }
}

}  // namespace kestrino::service::tesselo::api
