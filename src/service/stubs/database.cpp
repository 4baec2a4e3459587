/*
 * Creates a database object without reading the settings, and reports an empty list of upload
 * devices.
 */
#include "service/stubs/database.hpp"

namespace kestrino::service::db {

util::Result<std::shared_ptr<Database>> db_new(const config::ConfigService& /*config*/) {
    return std::make_shared<Database>();
}

std::vector<UploadDevice> upload_device_get_all(Database& /*db*/) { return {}; }

}  // namespace kestrino::service::db
