#pragma once

#include "platform/volumes.hpp"
#include "util/error.hpp"

#include <filesystem>
#include <span>

namespace kestrino::service::storage {

// The mount point of the volume that holds `images_dir`: among `volumes`, those whose mount point
// is a prefix of the folder's canonical path, compared name by name (/mnt/data holds
// /mnt/data/images but not /mnt/database); the longest wins, and among equally long ones the one
// listed last (the mount on top). Errors: "Failed to find mount point for the image filesystem"
// over the reason (the folder cannot be resolved, or "Mount not found").
util::Result<std::filesystem::path> find_images_mount(const std::filesystem::path& images_dir,
                                                      std::span<const platform::Volume> volumes);

// The same over the system's volume list.
util::Result<std::filesystem::path> find_images_mount(const std::filesystem::path& images_dir);

}  // namespace kestrino::service::storage
