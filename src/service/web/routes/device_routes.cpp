#include "service/web/routes/device_routes.hpp"

#include "service/config/config_service.hpp"
#include "service/device/device.hpp"
#include "service/device/device_key.hpp"
#include "service/device/device_registry.hpp"
#include "service/discovery/discovery_service.hpp"
#include "service/gateway/gateway_service.hpp"
#include "service/storage/storage_service.hpp"
#include "service/tesselo/api/endpoints.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "service/web/decode/request_types.hpp"
#include "service/web/extract.hpp"
#include "util/blocking.hpp"
#include "util/debug_form.hpp"

#include <nlohmann/json.hpp>

namespace kestrino::service::web::routes {

namespace {

ApiMessage message(http::status status, std::string_view text) { return ApiMessage{std::string{text}, status}; }

Response reply(const ApiMessage& m) { return message_response_into_response(m); }

// A device whose cloud part names a hub that is not this host.
bool held_by_another_hub(const device::Device& d) {
    return d.ai_features && d.ai_features->kestrino_ip && !d.ai_features->is_connected_to_local_kestrino;
}

asio::awaitable<Response> device_get_all(Call& call) {
    const auto devices = call.state.device->list();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& d : devices) list.push_back(d);
    co_return json_response(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

asio::awaitable<Response> set_favorite(Call& call, bool favorite) {
    if (!call.state.device->set_favorite(call.param("device_id"), favorite))
        co_return reply(message(http::status::not_found, "Device not found"));
    co_return reply(api_message_ok(favorite ? "Device is favored" : "Device is no longer favored"));
}

asio::awaitable<Response> device_add_to_favorites(Call& call) { return set_favorite(call, true); }
asio::awaitable<Response> device_remove_from_favorites(Call& call) { return set_favorite(call, false); }

asio::awaitable<Response> device_configure(Call& call, discovery::DeviceConfigureOptions options) {
    std::string id{call.param("device_id")};
    call.state.log->info("Change: {}, {}", util::debug_quoted(id), discovery::debug_form(options));
    auto done = co_await call.state.discovery->configure_device(std::move(id), std::move(options));
    // A request refused before anything was sent (a name too long for one datagram) is the caller's to mend.
    if (!done && done.error().kind() == util::ErrorKind::invalid_input)
        co_return reply(message(http::status::bad_request, done.error().message()));
    if (!done) co_return reply(api_error_from(done.error()));
    co_return reply(api_message_ok(discovery::kConfigurationChangedMessage));
}

asio::awaitable<Response> device_localize(Call& call, discovery::DeviceLocalizeOptions options) {
    std::string id{call.param("device_id")};
    call.state.log->info("Localize: {}, {}", util::debug_quoted(id), discovery::debug_form(options));
    auto done = co_await call.state.discovery->localize_device(std::move(id), std::move(options));
    if (!done) co_return reply(api_error_from(done.error()));
    co_return reply(api_message_ok("Localizing processed successfully"));
}

// Checks the device, registers it in the cloud account unless that is off, and lets the gateway
// connect to it; the flag says whether the cloud accepted the registration.
asio::awaitable<util::Result<bool>> connect_flow(const ApiState& state, std::string_view id) {
    auto found = state.device->get(id);
    if (!found) co_return util::Error{"Device not found"};
    if (!found->is_accessible) co_return util::Error{"Device is not accessible"};
    if (held_by_another_hub(*found)) co_return util::Error{"Device is already connected to a Kestrino"};
    // Named: GCC 12 destroys a class prvalue argument of a coroutine twice beside a co_await.
    device::OwnedDeviceKey key{found->article_number, found->serial_number};
    const bool registered = co_await tesselo::api::tesselo_service_register_device(*state.tesselo, std::move(key));
    state.gateway->connect_device(*found);
    co_return registered;
}

asio::awaitable<Response> device_connect(Call& call) {
    auto connected = co_await connect_flow(call.state, call.param("device_id"));
    if (!connected) {
        call.state.log->error("{}", connected.error().message());
        co_return reply(message(http::status::internal_server_error,
                                "Not connected to device. Not registered in Tesselo"));
    }
    if (*connected) co_return reply(api_message_ok("Connected to device. Registered in Tesselo"));
    co_return reply(api_message_ok(tesselo::tesselo_service_is_disabled(*call.state.tesselo)
                                       ? "Connected to device. Tesselo connection disabled"
                                       : "Connected to device. Not registered in Tesselo"));
}

// Checks the device, decides by the mode and the cloud connection whether its waiting images go,
// deregisters it from the cloud account, and lets the gateway forget it. `unsent` tells the
// refusal of a disconnect that would drop images still waiting for upload from the other errors.
asio::awaitable<util::Result<void>> disconnect_flow(const ApiState& state, std::string_view id,
                                                    DisconnectMode mode, bool& unsent) {
    auto found = state.device->get(id);
    if (!found) co_return util::Error{"Device not found"};
    if (held_by_another_hub(*found)) co_return util::Error{"Device is connected to different Kestrino"};
    bool discard = false;
    if (tesselo::tesselo_service_is_connected(*state.tesselo)) {
        switch (mode) {
        case DisconnectMode::DeleteData: discard = true; break;
        case DisconnectMode::KeepData: discard = false; break;
        case DisconnectMode::FailOnUnsentData: {
            auto db = state.db;
            auto test = [db, a = found->article_number, s = found->serial_number] {
                return storage::upload_device_has_unsent(*db, a, s);
            };
            bool has_unsent = false;
            try {
                auto tested = co_await util::spawn_blocking(*state.blocking, std::move(test), "unsent data test");
                // A failed database read: refuse with its text and change nothing.
                if (!tested) co_return util::Error{tested.error().chain()};
                has_unsent = *tested;
            } catch (const std::exception& e) {
                co_return util::Error{e.what()};
            }
            if (has_unsent) {
                unsent = true;
                co_return util::Error{"Device has unsent messages"};
            }
            discard = true;
            break;
        }
        }
    }
    if (found->ai_features && found->ai_features->tesselo_status.is_registered) {
        device::OwnedDeviceKey key{found->article_number, found->serial_number};
        co_await tesselo::api::tesselo_service_deregister_device(*state.tesselo, std::move(key));
    }
    state.gateway->disconnect_device(*found, discard);
    co_return util::Result<void>{};
}

asio::awaitable<Response> device_disconnect(Call& call, DisconnectQuery query) {
    bool unsent = false;
    auto done = co_await disconnect_flow(call.state, call.param("device_id"), query.mode, unsent);
    if (!done) {
        if (unsent) co_return reply(message(http::status::conflict, "Device has unsent messages"));
        co_return reply(api_error_from(done.error()));
    }
    co_return reply(api_message_ok(tesselo::tesselo_service_is_disabled(*call.state.tesselo)
                                       ? "Not connected to device. Tesselo connection disabled"
                                       : "Not connected to device. Not registered in Tesselo"));
}

}  // namespace

void device_routes(Router& router) {
    const RouteOptions json{.body = BodyKind::json};
    router.group("/api/devices")
        .get("/", device_get_all)
        .put("/favorites/{device_id}", device_add_to_favorites)
        .del("/favorites/{device_id}", device_remove_from_favorites)
        .patch("/{device_id}", with_json_body(parse_device_configure_options, device_configure), json)
        .post("/localize/{device_id}", with_json_body(parse_device_localize_options, device_localize), json)
        .put("/connected/{device_id}", device_connect)
        .del("/connected/{device_id}", with_query(parse_disconnect_query, device_disconnect));
}

}  // namespace kestrino::service::web::routes
