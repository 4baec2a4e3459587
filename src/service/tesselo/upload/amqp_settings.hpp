#pragma once

#include "util/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrino::service::tesselo::upload {

// What the AMQP client needs to open a connection. Always TLS: the scheme only picks the default
// port. The password is kept here only; it is never printed (see describe()).
struct AmqpOpenArgs {
    std::string host;
    std::uint16_t port = 5671;
    std::string user;
    std::string password;
    std::string vhost = "/";
    std::uint16_t heartbeat = 60;
    std::string server_name;                       // TLS server name: the URL's host
    std::optional<std::filesystem::path> ca_file;  // exactly these roots; the system's roots without it
};

struct AmqpSettings {
    std::string user;
    AmqpOpenArgs open_args;
};

// No settings for an empty string. Errors: "Failed to parse AMQP URL", "Missing user from AMQP
// URL", "Failed to create TLS adaptor for AMQP". Neither the string nor the password ever appears
// in an error: causes name only what is wrong.
util::Result<std::optional<AmqpSettings>> amqp_settings_from_connection_string(
    std::string_view connection_string, const std::optional<std::filesystem::path>& cert_path);

}  // namespace kestrino::service::tesselo::upload
