/*
 * Writes the status records as JSON objects, replacing what the target held and keeping the keys
 * in the order assigned.
 */
#include "service/tesselo/tesselo_status.hpp"

#include <nlohmann/json.hpp>

namespace kestrino::service::tesselo {

std::string_view tesselo_connection_status_name(TesseloConnectionStatus status) noexcept {
    // Any value other than Connected reads as Disconnected.
    return status == TesseloConnectionStatus::Connected ? "Connected" : "Disconnected";
}

void to_json(nlohmann::ordered_json& j, const TesseloConnection& connection) {
    j = nlohmann::ordered_json::object();
    j["status"] = tesselo_connection_status_name(connection.status);
    j["details"] = connection.details;
}

void to_json(nlohmann::ordered_json& j, const TesseloServiceStatus& status) {
    j = nlohmann::ordered_json::object();
    j["isEnabled"] = status.is_enabled;
    // The nested object is built by the TesseloConnection overload above, which the library finds
    // through the type's namespace.
    j["connection"] = status.connection;
    j["email"] = status.email;
    j["deleteDataAfterUpload"] = status.delete_data_after_upload;
}

}  // namespace kestrino::service::tesselo
