/*
 * Lists the known devices and handles favorites, configuration, localizing, connecting and
 * disconnecting. The handlers take the device id from the path, call the registry, the discovery
 * service or the gateway, and turn the outcome into a message. Connecting and disconnecting are
 * each split in two: a flow coroutine makes the checks, speaks to the cloud and then to the
 * gateway, and the handler around it chooses the status and the text. The gateway call is the last
 * step of both flows, so a failed check leaves the gateway as it was.
 */
#include "service/web/routes/device_routes.hpp"

#include "service/config/config_service.hpp"
#include "service/device/device.hpp"
#include "service/device/device_key.hpp"
#include "service/device/device_registry.hpp"
#include "service/device/device_schema.hpp"
#include "service/discovery/discovery_schema.hpp"
#include "service/discovery/discovery_service.hpp"
#include "service/gateway/gateway_service.hpp"
#include "service/storage/storage_service.hpp"
#include "service/tesselo/api/endpoints.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "service/web/decode/request_types.hpp"
#include "service/web/extract.hpp"
#include "service/web/openapi/small_schemas.hpp"
#include "util/blocking.hpp"
#include "util/debug_form.hpp"

#include <nlohmann/json.hpp>

namespace kestrino::service::web::routes {

namespace {

using openapi::NamedSchemas;
using openapi::Schema;

// For answers whose status the handler picks itself, such as 404 or 409; the other messages come
// from api_message_ok and api_error_from.
ApiMessage message(http::status status, std::string_view text) { return ApiMessage{std::string{text}, status}; }

Response reply(const ApiMessage& m) { return message_response_into_response(m); }

// A device whose cloud part names a hub that is not this host.
bool held_by_another_hub(const device::Device& d) {
    // All three conditions have to hold: a device without a cloud part, or whose cloud part names
    // no hub, counts as free. With kestrino_ip set, the local flag decides: false means another
    // hub and both flows refuse, true means this host and they go on.
    return d.ai_features && d.ai_features->kestrino_ip && !d.ai_features->is_connected_to_local_kestrino;
}

asio::awaitable<Response> device_get_all(const DeviceServices& services, Call&) {
    const auto devices = services.device->list();
    // Begun as an array because a default JSON value is null: with no devices the answer is `[]`
    // and not `null`.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& d : devices) list.push_back(d);
    // The indent of -1 writes compact text. `replace` puts U+FFFD in place of bytes that are not
    // UTF-8; the default handler would throw, and one device with such a name would cost the
    // caller the whole list.
    co_return json_response(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Serves both favorites routes, `favorite` being the state to set. A false from the registry is
// answered with 404, and the success text follows the flag.
asio::awaitable<Response> set_favorite(const DeviceServices& services, Call& call, bool favorite) {
    if (!services.device->set_favorite(call.param("device_id"), favorite))
        co_return reply(message(http::status::not_found, "Device not found"));
    co_return reply(api_message_ok(favorite ? "Device is favored" : "Device is no longer favored"));
}

asio::awaitable<Response> device_add_to_favorites(const DeviceServices& services, Call& call) {
    // Not a coroutine: it passes on the awaitable of set_favorite, whose references are to the
    // caller's `services` and `call` and not to anything local here.
    return set_favorite(services, call, true);
}
asio::awaitable<Response> device_remove_from_favorites(const DeviceServices& services, Call& call) {
    return set_favorite(services, call, false);
}

asio::awaitable<Response> device_configure(const DeviceServices& services, Call& call,
                                           discovery::DeviceConfigureOptions options) {
    // An owned string, since param returns only a view and the id is moved into the discovery
    // call. The log line has to stay ahead of that call, because it reads both `id` and `options`
    // before they are moved from.
    std::string id{call.param("device_id")};
    services.log->info("Change: {}, {}", util::debug_quoted(id), discovery::debug_form(options));
    auto done = co_await services.discovery->configure_device(std::move(id), std::move(options));
    // A request refused before anything was sent (a name too long for one datagram) is the caller's to mend.
    if (!done && done.error().kind() == util::ErrorKind::invalid_input)
        co_return reply(message(http::status::bad_request, done.error().message()));
    // Has to follow the invalid_input case above: this test is true for that error too and would
    // answer it without the 400.
    if (!done) co_return reply(api_error_from(done.error()));
    co_return reply(api_message_ok(discovery::kConfigurationChangedMessage));
}

asio::awaitable<Response> device_localize(const DeviceServices& services, Call& call,
                                          discovery::DeviceLocalizeOptions options) {
    std::string id{call.param("device_id")};
    services.log->info("Localize: {}, {}", util::debug_quoted(id), discovery::debug_form(options));
    auto done = co_await services.discovery->localize_device(std::move(id), std::move(options));
    // There is no separate 400 case here as in device_configure; errors of each kind go through
    // api_error_from.
    if (!done) co_return reply(api_error_from(done.error()));
    co_return reply(api_message_ok("Localizing processed successfully"));
}

// Checks the device, registers it in the cloud account unless that is off, and lets the gateway
// connect to it; the flag says whether the cloud accepted the registration.
asio::awaitable<util::Result<bool>> connect_flow(const DeviceServices& services, std::string_view id) {
    // The checks go from existence to access to ownership, and each one returns before the cloud
    // or the gateway has been asked for anything. `id` is a view into the request's path
    // parameters, which stay alive because the handler awaits this flow.
    auto found = services.device->get(id);
    if (!found) co_return util::Error{"Device not found"};
    if (!found->is_accessible) co_return util::Error{"Device is not accessible"};
    if (held_by_another_hub(*found)) co_return util::Error{"Device is already connected to a Kestrino"};
    // Named: GCC 12 destroys a class prvalue argument of a coroutine twice beside a co_await.
    device::OwnedDeviceKey key{found->article_number, found->serial_number};
    // A registration that fails is no error of the flow: the flag carries it out and the gateway
    // connects all the same. Only the three checks above end in an error.
    const bool registered = co_await tesselo::api::tesselo_service_register_device(*services.tesselo, std::move(key));
    services.gateway->connect_device(*found);
    co_return registered;
}

asio::awaitable<Response> device_connect(const DeviceServices& services, Call& call) {
    auto connected = co_await connect_flow(services, call.param("device_id"));
    if (!connected) {
        // A missing, an inaccessible and a foreign device all get the same 500 text; only the log
        // tells which check failed.
        services.log->error("{}", connected.error().message());
        co_return reply(message(http::status::internal_server_error,
                                "Not connected to device. Not registered in Tesselo"));
    }
    // The result has two levels: whether the checks passed, and within it whether the cloud took
    // the device. For a false flag the service is asked whether it is disabled, so that a
    // registration switched off reads differently from one that failed; all three answers are
    // successes.
    if (*connected) co_return reply(api_message_ok("Connected to device. Registered in Tesselo"));
    co_return reply(api_message_ok(tesselo::tesselo_service_is_disabled(*services.tesselo)
                                       ? "Connected to device. Tesselo connection disabled"
                                       : "Connected to device. Not registered in Tesselo"));
}

// Checks the device, decides by the mode and the cloud connection whether its waiting images go,
// deregisters it from the cloud account, and lets the gateway forget it. `unsent` tells the
// refusal of a disconnect that would drop images still waiting for upload from the other errors.
asio::awaitable<util::Result<void>> disconnect_flow(const DeviceServices& services, std::string_view id,
                                                    DisconnectMode mode, bool& unsent) {
    // As in connect_flow, the checks come before any change, but is_accessible is not among them:
    // a device that cannot be reached can still be disconnected.
    auto found = services.device->get(id);
    if (!found) co_return util::Error{"Device not found"};
    if (held_by_another_hub(*found)) co_return util::Error{"Device is connected to different Kestrino"};
    // Stays false when the cloud service is not connected: the mode is then not looked at, and no
    // database test is made.
    bool discard = false;
    if (tesselo::tesselo_service_is_connected(*services.tesselo)) {
        switch (mode) {
        case DisconnectMode::DeleteData: discard = true; break;
        case DisconnectMode::KeepData: discard = false; break;
        case DisconnectMode::FailOnUnsentData: {
            // The job runs on a pool thread, so it gets its own reference to the database and
            // copies of both numbers, and needs nothing of `found`.
            auto db = services.db;
            auto test = [db, a = found->article_number, s = found->serial_number] {
                return storage::upload_device_has_unsent(*db, a, s);
            };
            bool has_unsent = false;
            // The test can fail in two ways: a read error comes back inside `tested`, and an
            // exception is caught below. Either one becomes an error of the flow, because without
            // an answer it is not known whether images would be lost.
            try {
                auto tested = co_await util::spawn_blocking(*services.blocking, std::move(test), "unsent data test");
                // A failed database read: refuse with its text and change nothing.
                if (!tested) co_return util::Error{tested.error().chain()};
                has_unsent = *tested;
            } catch (const std::exception& e) {
                co_return util::Error{e.what()};
            }
            if (has_unsent) {
                // Raised for this refusal alone, before anything has changed; the error text by
                // itself would not let the handler tell it from the others.
                unsent = true;
                co_return util::Error{"Device has unsent messages"};
            }
            // Reached only when the test found nothing waiting; otherwise the flow has already
            // returned.
            discard = true;
            break;
        }
        }
    }
    // The device's registration decides here, not the cloud connection tested above, so the
    // request is also made for a registered device while the service is not connected. The flow
    // goes on to the gateway whatever comes of it.
    if (found->ai_features && found->ai_features->tesselo_status.is_registered) {
        device::OwnedDeviceKey key{found->article_number, found->serial_number};
        co_await tesselo::api::tesselo_service_deregister_device(*services.tesselo, std::move(key));
    }
    // With the cloud connected, `discard` is true for DeleteData, false for KeepData, and true for
    // FailOnUnsentData once nothing was found waiting. Without that connection it is false for all
    // three modes.
    services.gateway->disconnect_device(*found, discard);
    co_return util::Result<void>{};
}

asio::awaitable<Response> device_disconnect(const DeviceServices& services, Call& call, DisconnectQuery query) {
    // Has to start as false, because the flow only ever raises it.
    bool unsent = false;
    auto done = co_await disconnect_flow(services, call.param("device_id"), query.mode, unsent);
    if (!done) {
        // Only this refusal becomes a 409, which tells the caller that the same request with
        // another mode can go through; a missing device, a foreign hub or a failed test goes
        // through api_error_from.
        if (unsent) co_return reply(message(http::status::conflict, "Device has unsent messages"));
        co_return reply(api_error_from(done.error()));
    }
    // After a disconnect the device is described as not registered, so the text depends only on
    // whether the cloud service is disabled.
    co_return reply(api_message_ok(tesselo::tesselo_service_is_disabled(*services.tesselo)
                                       ? "Not connected to device. Tesselo connection disabled"
                                       : "Not connected to device. Not registered in Tesselo"));
}

}  // namespace

ApiGroup<DeviceServices> device_routes() {
    const RouteOptions json{.body = BodyKind::json};
    // Builds a fresh parameter for each operation that takes an id. The name has to match
    // "{device_id}" in the paths and the string that the handlers give to param: for a name the
    // route does not have, param returns an empty view, and the lookup would run with an empty id.
    const auto device_id = [] {
        return openapi::Parameter{.name = "device_id", .in = "path", .description = "ID of the device",
                                  .required = true, .schema = Schema::string()};
    };
    return {
        .prefix = "/devices",
        .tag = "devices",
        .tag_description = "Device management.",
        .routes = {
            {.method = http::verb::get,
             .path = "/",
             .handler = device_get_all,
             .operation = {.summary = "Returns all discovered devices.",
                           .operation_id = "device_get_all",
                           .responses = {{"200", openapi::json_response(Schema::array(device::device_schema()))}}},
             .components = device::ai_features_schema},
            {.method = http::verb::patch,
             .path = "/{device_id}",
             .handler = with_json_body(parse_device_configure_options, device_configure),
             .options = json,
             .operation = {.summary = "Updates the properties of a device.",
                           .operation_id = "device_configure",
                           .parameters = {device_id()},
                           .request_body = openapi::json_body(Schema::ref("DeviceConfigureOptions")),
                           .responses = {{"200", openapi::message_response()}}},
             .components =
                 [](NamedSchemas& schemas) {
                     // Defines the schema that the PATCH body refers to; the name has to be the
                     // same in both places.
                     schemas.push_back({"DeviceConfigureOptions", discovery::device_configure_options_schema()});
                     openapi::message_response_component(schemas);
                 }},
            {.method = http::verb::post,
             .path = "/localize/{device_id}",
             .handler = with_json_body(parse_device_localize_options, device_localize),
             .options = json,
             .operation = {.summary = "Localizes the device.",
                           .operation_id = "device_localize",
                           .parameters = {device_id()},
                           .request_body = openapi::json_body(Schema::ref("DeviceLocalizeOptions")),
                           .responses = {{"200", openapi::message_response()}}},
             .components =
                 [](NamedSchemas& schemas) {
                     // Again the definition behind the name in Schema::ref, here for the localize
                     // options.
                     schemas.push_back({"DeviceLocalizeOptions", discovery::device_localize_options_schema()});
                     openapi::message_response_component(schemas);
                 }},
            {.method = http::verb::put,
             .path = "/connected/{device_id}",
             .handler = device_connect,
             .operation = {.summary = "Connects to a device device.",
                           .operation_id = "device_connect",
                           .parameters = {device_id()},
                           .responses = {{"200", openapi::message_response()}}},
             .components = openapi::message_response_component},
            {.method = http::verb::delete_,
             .path = "/connected/{device_id}",
             .handler = with_query(parse_disconnect_query, device_disconnect),
             .operation = {.summary = "Disconnects from a device.",
                           .operation_id = "device_disconnect",
                           .parameters = {device_id(),
                                          {.name = "mode",
                                           .in = "query",
                                           .required = true,
                                           .schema = Schema::string_enum(
                                               {kDisconnectModeNames.begin(), kDisconnectModeNames.end()})}},
                           .responses = {{"200", openapi::message_response("Data collection stopped successfully.")},
                                         {"409", openapi::message_response("Device has unsent messages.")}}},
             .components =
                 [](NamedSchemas& schemas) {
                     // One call for each documented answer, 200 and 409, both of which are message
                     // responses.
                     openapi::message_response_component(schemas);
                     openapi::message_response_component(schemas);
                 }},
            {.method = http::verb::put,
             .path = "/favorites/{device_id}",
             .handler = device_add_to_favorites,
             .operation = {.summary = "Adds the device to the list of favorites.",
                           .operation_id = "device_add_to_favorites",
                           .parameters = {device_id()},
                           .responses = {{"200", openapi::message_response()}}},
             .components = openapi::message_response_component},
            {.method = http::verb::delete_,
             .path = "/favorites/{device_id}",
             .handler = device_remove_from_favorites,
             .operation = {.summary = "Removes the device from the list of favorites.",
                           .operation_id = "device_remove_from_favorites",
                           .parameters = {device_id()},
                           .responses = {{"200", openapi::message_response()}}},
             .components = openapi::message_response_component},
        },
    };
}

}  // namespace kestrino::service::web::routes
