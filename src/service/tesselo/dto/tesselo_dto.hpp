#pragma once

#include "schema/schema.hpp"
#include "service/tesselo/api/records.hpp"
#include "service/tesselo/tesselo_status.hpp"

#include <nlohmann/json.hpp>

namespace kestrino::service::tesselo::dto {

// JSON forms of the cloud records of the local API: compact, every key always written, in order.
nlohmann::ordered_json tesselo_credentials_to_json(const api::TesseloCredentials& credentials);  // {email, password}
nlohmann::ordered_json tesselo_details_to_json(const api::TesseloDetails& details);              // {url}
nlohmann::ordered_json model_to_json(const api::Model& model);  // {id, name}, id lower-case hyphenated
nlohmann::ordered_json tesselo_service_status_to_json(const TesseloServiceStatus& status);

}  // namespace kestrino::service::tesselo::dto
