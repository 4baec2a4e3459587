#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kestrino::service::tesselo {

enum class TesseloConnectionStatus { Connected, Disconnected };

// The connection to the cloud service, with the reason when it is down.
struct TesseloConnection {
    TesseloConnectionStatus status{TesseloConnectionStatus::Disconnected};
    std::string details{};

    friend bool operator==(const TesseloConnection&, const TesseloConnection&) = default;
};

// The cloud service's state as the user interface shows it.
struct TesseloServiceStatus {
    bool is_enabled{false};
    TesseloConnection connection{};
    std::string email{};
    bool delete_data_after_upload{true};

    friend bool operator==(const TesseloServiceStatus&, const TesseloServiceStatus&) = default;
};

// "Connected", "Disconnected".
std::string_view tesselo_connection_status_name(TesseloConnectionStatus status) noexcept;

// {"status", "details"}
void to_json(nlohmann::ordered_json& j, const TesseloConnection& connection);
// {"isEnabled", "connection", "email", "deleteDataAfterUpload"}
void to_json(nlohmann::ordered_json& j, const TesseloServiceStatus& status);

}  // namespace kestrino::service::tesselo
