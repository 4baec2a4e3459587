#pragma once

#include "service/device/device_key.hpp"
#include "util/error.hpp"

#include <boost/uuid/uuid.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrino::service::tesselo::api {

// Which model of a dataset is asked for.
enum class ModelVariant { PRIMARY, LATEST };

// The upload connection of the account; an empty string means no upload is to run. Holds the
// upload account's password: never logged.
struct ImageUploadDetails {
    std::string kestrino_connection_string;
};

struct GetDevicesResponse {
    std::vector<device::OwnedDeviceKey> items;
};

struct Model {
    boost::uuids::uuid id{};
    std::string name;
    friend bool operator==(const Model&, const Model&) = default;
};

struct Dataset {
    std::string name;
};

// The login of the account; the password never reaches a log line.
struct TesseloCredentials {
    std::string email;
    std::string password;
};

struct TesseloDetails {
    std::string url;
};

// Readers of the cloud's replies. Strict: every field is required, a duplicate key, a wrong type
// (null included) or anything but whitespace after the value fails; unknown keys are skipped; a
// record may also come as an array of its fields in order. The error is the reader's message.
util::Result<ImageUploadDetails> parse_image_upload_details(std::string_view body);
util::Result<GetDevicesResponse> parse_get_devices_response(std::string_view body);
util::Result<Model> parse_model(std::string_view body);
util::Result<Dataset> parse_dataset(std::string_view body);

// 36 characters, lower case, hyphenated.
std::string uuid_text(const boost::uuids::uuid& id);

}  // namespace kestrino::service::tesselo::api
