#include "service/storage/images_mount.hpp"

#include <optional>
#include <utility>

namespace kestrino::service::storage {

namespace {

constexpr const char* kMountFailed = "Failed to find mount point for the image filesystem";

// Whether every name of `prefix` is the name at the same place in `path`. An empty last name (a
// trailing separator) belongs to no folder and is passed over.
bool is_component_prefix(const std::filesystem::path& prefix, const std::filesystem::path& path) {
    auto it = path.begin();
    for (const auto& name : prefix) {
        if (name.empty()) continue;
        if (it == path.end() || *it != name) return false;
        ++it;
    }
    return !prefix.empty();
}

}  // namespace

util::Result<std::filesystem::path> find_images_mount(const std::filesystem::path& images_dir,
                                                      std::span<const platform::Volume> volumes) {
    auto resolved = platform::canonical_path(images_dir);
    if (!resolved) return std::move(resolved.error()).context(kMountFailed);

    std::optional<std::filesystem::path> best;
    for (const auto& volume : volumes) {
        if (!is_component_prefix(volume.mount_point, *resolved)) continue;
        // `>=` lets a later entry of the same length replace an earlier one.
        if (!best || volume.mount_point.native().size() >= best->native().size()) best = volume.mount_point;
    }
    if (!best) return util::Error{"Mount not found"}.context(kMountFailed);
    return util::Result<std::filesystem::path>{boost::system::in_place_value, *std::move(best)};
}

util::Result<std::filesystem::path> find_images_mount(const std::filesystem::path& images_dir) {
    auto volumes = platform::list_volumes();
    if (!volumes) return std::move(volumes.error()).context(kMountFailed);
    return find_images_mount(images_dir, *volumes);
}

}  // namespace kestrino::service::storage
