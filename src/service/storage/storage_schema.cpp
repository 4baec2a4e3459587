/*
 * Describes the storage status as an object with three sizes and a flag, all of them required.
 */
#include "service/storage/storage_schema.hpp"

namespace kestrino::service::storage {

using schema::Required;
using schema::Schema;

Schema storage_service_status_schema() {
    // Builds a separate schema for each size; zero is valid, a negative number is not.
    const auto size = [] { return Schema::integer().format("int64").minimum(0); };
    return Schema::object()
        .property("totalSpace", size(), Required::yes)
        .property("minRequiredSpace", size(), Required::yes)
        .property("occupiedSpace", size(), Required::yes)
        .property("isAboveSafetyLimit", Schema::boolean(), Required::yes);
}

}  // namespace kestrino::service::storage
