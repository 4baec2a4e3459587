#pragma once

#include "platform/volumes.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <filesystem>
#include <span>

#include <nlohmann/json.hpp>

namespace kestrino::service::storage {

// The usage of the volume that holds the images folder.
struct StorageServiceStatus {
    std::uint64_t total_space = 0;
    std::uint64_t min_required_space = 0;  // free space below which images are no longer saved
    std::uint64_t occupied_space = 0;
    bool is_above_safety_limit = false;  // the free space is at the limit: images are not saved

    friend bool operator==(const StorageServiceStatus&, const StorageServiceStatus&) = default;
};

// {"totalSpace", "minRequiredSpace", "occupiedSpace", "isAboveSafetyLimit"}, in this order.
void to_json(nlohmann::ordered_json& j, const StorageServiceStatus& status);

// Whether the free-space limit is checked; skipping it reports the limit as reached, so that
// nothing is saved (a way to run the hub without writing images).
enum class StorageCheck { enforce, skip };

// The status of a volume with these figures.
StorageServiceStatus storage_status_of(const platform::Volume& volume, StorageCheck check);

// The status of the volume mounted at `mount_point`, found in `volumes` by equal path.
// Errors: "Failed to get storage service status" over "No such mount".
util::Result<StorageServiceStatus> storage_status_compute(const std::filesystem::path& mount_point,
                                                          std::span<const platform::Volume> volumes,
                                                          StorageCheck check);

// The same over the system's volume list, read afresh.
util::Result<StorageServiceStatus> storage_status_compute(const std::filesystem::path& mount_point,
                                                          StorageCheck check);

}  // namespace kestrino::service::storage
