#include "service/tesselo/api/send.hpp"

#include "service/config/config_service.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "util/blocking.hpp"
#include "util/debug_form.hpp"

#include <utility>

namespace kestrino::service::tesselo::api {

boost::asio::awaitable<std::variant<HttpResponse, HttpError>> tesselo_api_perform(
    const TesseloService& service, HttpRequest request, const util::CancellationToken* cancel) {
    std::optional<util::CancellationToken> token;
    if (cancel != nullptr) token = *cancel;
    // Named: GCC 12 destroys a lambda temporary twice beside a co_await in one full-expression.
    auto exchange = [client = service.api().client(), request = std::move(request), token]() {
        return client->perform(request, token ? &*token : nullptr);
    };
    auto outcome = co_await util::spawn_blocking(service.blocking(), std::move(exchange));
    co_return outcome;
}

TesseloApiError tesselo_api_on_error(TesseloService& service, const HttpError& error) {
    service.log().error("Tesselo API: {}", util::debug_escaped(error.to_string()));
    const bool enabled = service.config().config_tesselo_enabled();
    const auto kind = tesselo_api_error_kind(error);
    if (!enabled)
        service.set_state(ConnectionState::disabled());
    else if (kind == TesseloApiError::Unreachable || kind == TesseloApiError::Unauthorized)
        service.set_state(ConnectionState::failed(kind));
    return kind;
}

namespace {

bool is_error_status(long status) { return status >= 400 && status <= 599; }

HttpError status_error(const HttpResponse& response) {
    return HttpError{.kind = HttpErrorKind::Status, .url = response.url, .status = response.status, .cause = {}};
}

}  // namespace

boost::asio::awaitable<ApiResult<HttpResponse>> tesselo_api_send(TesseloService& service, HttpRequest request,
                                                                 const util::CancellationToken* cancel) {
    bool refresh_allowed = true;
    for (;;) {
        auto sent = co_await tesselo_api_perform(service, request, cancel);
        if (auto* error = std::get_if<HttpError>(&sent)) {
            if (error->kind == HttpErrorKind::Cancelled) co_return tesselo_api_error(TesseloApiError::Cancelled);
            co_return tesselo_api_error(tesselo_api_on_error(service, *error));
        }
        auto& response = std::get<HttpResponse>(sent);
        if (is_error_status(response.status)) {
            if (response.status != 401 || !refresh_allowed)
                co_return tesselo_api_error(tesselo_api_on_error(service, status_error(response)));
            refresh_allowed = false;
            HttpRequest refresh{.method = HttpMethod::Post,
                                .url = service.api().api_url() + "/auth/refresh",
                                .headers = {{"Content-Length", "0"}},
                                .body = std::nullopt,
                                .timeout = std::nullopt};
            auto renewed = co_await tesselo_api_perform(service, std::move(refresh), cancel);
            if (auto* error = std::get_if<HttpError>(&renewed)) {
                if (error->kind == HttpErrorKind::Cancelled) co_return tesselo_api_error(TesseloApiError::Cancelled);
                co_return tesselo_api_error(tesselo_api_on_error(service, *error));
            }
            const auto& answer = std::get<HttpResponse>(renewed);
            if (is_error_status(answer.status))
                co_return tesselo_api_error(tesselo_api_on_error(service, status_error(answer)));
            service.api().mark_cookies_changed();
            continue;
        }
        const bool enabled = service.config().config_tesselo_enabled();
        service.set_state(enabled ? ConnectionState::connected() : ConnectionState::disabled());
        co_return std::move(response);
    }
}

}  // namespace kestrino::service::tesselo::api
