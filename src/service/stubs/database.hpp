#pragma once

#include "service/db/upload_device.hpp"
#include "util/error.hpp"

#include <memory>
#include <vector>

namespace kestrino::service::config {
class ConfigService;
}

namespace kestrino::service::db {

// Placeholder of the database: it opens no file yet.
class Database {};

// Opens the database named by the settings' paths.
util::Result<std::shared_ptr<Database>> db_new(const config::ConfigService& config);

// Every device's upload counters, ordered by article number and serial number; none yet.
std::vector<UploadDevice> upload_device_get_all(Database& db);

}  // namespace kestrino::service::db
