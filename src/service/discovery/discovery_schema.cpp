#include "service/discovery/discovery_schema.hpp"

namespace kestrino::service::discovery {

using web::openapi::Required;
using web::openapi::Schema;

namespace {
constexpr const char* kDateTimeExample = "2022-01-20T13:44:12";
}  // namespace

Schema auto_scanner_status_schema() {
    return Schema::object()
        .property("isActive", Schema::boolean().example(true), Required::yes)
        .property("lastScanTime", Schema::string().example(kDateTimeExample), Required::yes)
        .property("scanIntervalMs", Schema::of_type("integer").example(1000), Required::yes);
}

Schema protocol_state_schema() {
    return Schema::object()
        .property("available", Schema::boolean().example(true), Required::yes)
        .property("details", Schema::string().example("169.254.79.72:33002"), Required::yes);
}

Schema app_notification_schema() {
    return Schema::object()
        .property("creationTime", Schema::string().example(kDateTimeExample), Required::yes)
        .property("message", Schema::string().example("Localizing success"), Required::yes);
}

}  // namespace kestrino::service::discovery
