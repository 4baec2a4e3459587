#pragma once

// The service classes by name only, for headers that pass them around as handles: such a header
// need not pull in a service's whole interface, and each name is declared in one place.

namespace kestrino::service::config {
class ConfigService;
}
namespace kestrino::service::db {
class Database;
}
namespace kestrino::service::device {
class DeviceRegistry;
}
namespace kestrino::service::discovery {
class DiscoveryService;
}
namespace kestrino::service::gateway {
class GatewayService;
}
namespace kestrino::service::storage {
class StorageService;
}
namespace kestrino::service::backup {
class BackupService;
}
namespace kestrino::service::tesselo {
class TesseloService;
}
namespace kestrino::service::tesselo::upload {
class UploadService;
}
namespace kestrino::service::status {
class StatusService;
}
namespace kestrino::service::tray {
class TrayService;
}
