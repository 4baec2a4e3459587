#pragma once

#include "util/error.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kestrino::platform {

// One mounted file system.
struct Volume {
    std::filesystem::path mount_point;
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;  // free bytes granted to the calling user (not root's reserve)

    friend bool operator==(const Volume&, const Volume&) = default;
};

// The mount points of a /proc/<pid>/mountinfo text, in its order, with the octal escapes of the
// kernel (\040 for a space, \011, \012, \134) turned back into their characters. Lines that do not
// have the fields of a mount are skipped.
std::vector<std::filesystem::path> parse_mount_points(std::string_view mountinfo);

// The file systems mounted in this process's view, in mount order, with their sizes. A mount whose
// size cannot be read (no permission, a stale network share) is left out rather than failing the
// whole list.
util::Result<std::vector<Volume>> list_volumes();

// The sizes of the file system that holds `path`, read afresh; the volume's mount point is `path`
// as given.
util::Result<Volume> volume_at(const std::filesystem::path& path);

// `path` made absolute with every link, "." and ".." resolved; the path must exist.
util::Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

}  // namespace kestrino::platform
