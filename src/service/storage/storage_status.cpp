/*
 * Turns the size figures of one mounted volume into a storage status, and that status into JSON.
 * The overload without a volume list reads the system's list and hands it to the other, which
 * picks the volume by its mount point and leaves the arithmetic to storage_status_of. A failed
 * listing and an unknown mount point both get the same outer message.
 */
#include "service/storage/storage_status.hpp"

#include <algorithm>

namespace kestrino::service::storage {

namespace {

constexpr const char* kStatusFailed = "Failed to get storage service status";
constexpr std::uint64_t kMaxRequiredSpace = 1'000'000'000;  // 10^9 bytes

}  // namespace

void to_json(nlohmann::ordered_json& j, const StorageServiceStatus& status) {
    j = nlohmann::ordered_json{
        {"totalSpace", status.total_space},
        {"minRequiredSpace", status.min_required_space},
        {"occupiedSpace", status.occupied_space},
        {"isAboveSafetyLimit", status.is_above_safety_limit},
    };
}

StorageServiceStatus storage_status_of(const platform::Volume& volume, StorageCheck check) {
    const std::uint64_t total = volume.total_bytes;
    const std::uint64_t available = volume.available_bytes;
    // A tenth of the volume up to the cap: 5 * 10^9 bytes give 500'000'000, while 64 * 10^9 bytes
    // give 1'000'000'000.
    const std::uint64_t min_required = std::min(total / 10, kMaxRequiredSpace);
    // Free space equal to the minimum already counts as the limit, so a volume of zero bytes
    // reports it even under `enforce` (0 <= 0).
    return StorageServiceStatus{
        .total_space = total,
        .min_required_space = min_required,
        // Some file systems report more free than total space; the usage is then none, not a
        // wrapped-around figure.
        .occupied_space = total - std::min(available, total),
        .is_above_safety_limit = available <= min_required || check == StorageCheck::skip,
    };
}

util::Result<StorageServiceStatus> storage_status_compute(const std::filesystem::path& mount_point,
                                                          std::span<const platform::Volume> volumes,
                                                          StorageCheck check) {
    const auto volume = std::ranges::find(volumes, mount_point, &platform::Volume::mount_point);
    if (volume == volumes.end()) return util::Error{"No such mount"}.context(kStatusFailed);
    return storage_status_of(*volume, check);
}

util::Result<StorageServiceStatus> storage_status_compute(const std::filesystem::path& mount_point,
                                                          StorageCheck check) {
    auto volumes = platform::list_volumes();
    if (!volumes) return std::move(volumes.error()).context(kStatusFailed);
    return storage_status_compute(mount_point, *volumes, check);
}

}  // namespace kestrino::service::storage
