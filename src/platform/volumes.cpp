/*
 * Lists mounted file systems with their sizes and resolves paths. The kernel's mount table is read
 * whole, cut into lines and fields, unescaped into mount points, and each point is then measured
 * with statvfs. The parser works on plain text and touches no file, so it can be run on any
 * sample. Nothing is kept between calls.
 */
#include "platform/volumes.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace kestrino::platform {

namespace {

constexpr const char* kMountInfo = "/proc/self/mountinfo";
constexpr std::size_t kMountPointField = 4;  // zero-based; the fields before it never hold spaces

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes space, tab, newline and backslash in a path as a backslash and three octal
// digits; anything else stands for itself.
std::string unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A first digit of at most 3 keeps the value within one byte, \377 being 255. A backslash
        // too near the end to have three digits after it is copied as it is.
        const bool escape = field[i] == '\\' && i + 3 < field.size() && field[i + 1] <= '3' &&
                            is_octal(field[i + 1]) && is_octal(field[i + 2]) && is_octal(field[i + 3]);
        if (!escape) {
            out += field[i];
            continue;
        }
        // Each octal digit gives three bits: \040 is (0 << 6) | (4 << 3) | 0 = 32, a space.
        const int value = ((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0');
        out += static_cast<char>(value);
        i += 3;
    }
    return out;
}

// The `index`-th field of a line whose fields are separated by single spaces, if it has one.
std::string_view field_at(std::string_view line, std::size_t index) {
    // Each round drops one field and its space, so index 4 of "36 35 98:0 / /mnt rw" leaves "/mnt
    // rw", cut to "/mnt" below.
    for (std::size_t i = 0; i < index; ++i) {
        const auto space = line.find(' ');
        if (space == std::string_view::npos) return {};
        line.remove_prefix(space + 1);
    }
    return line.substr(0, line.find(' '));
}

}  // namespace

std::vector<std::filesystem::path> parse_mount_points(std::string_view mountinfo) {
    std::vector<std::filesystem::path> points;
    while (!mountinfo.empty()) {
        const auto end = mountinfo.find('\n');
        const auto line = mountinfo.substr(0, end);
        mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
        // A whole line has the separator field "-" after the optional fields that follow the mount
        // point; paths cannot hold it, since their spaces are escaped.
        const auto field = field_at(line, kMountPointField);
        // The empty test must come first: a missing field is a view with a null pointer, which
        // cannot be subtracted from. The offset starts the search at the mount point.
        if (field.empty() || line.find(" - ", static_cast<std::size_t>(field.data() - line.data())) == line.npos)
            continue;
        points.emplace_back(unescape(field));
    }
    return points;
}

util::Result<std::vector<Volume>> list_volumes() {
    std::ifstream in{kMountInfo, std::ios::binary};
    if (!in) {
        // errno is saved at once, since the formatting below may change it.
        const int err = errno;
        return util::Error::from_errno(err).context(fmt::format("Failed to read {}", kMountInfo));
    }
    const std::string text{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    if (in.bad()) return util::Error{fmt::format("Failed to read {}", kMountInfo)};

    std::vector<Volume> volumes;
    for (auto& point : parse_mount_points(text)) {
        struct statvfs st {};
        if (::statvfs(point.c_str(), &st) != 0) continue;
        // statvfs counts blocks in units of f_frsize, not f_bsize. With 4096-byte units, 1000
        // blocks are 4096000 bytes; the casts make the product 64 bits wide.
        const std::uint64_t block = st.f_frsize;
        volumes.push_back(Volume{.mount_point = std::move(point),
                                 .total_bytes = static_cast<std::uint64_t>(st.f_blocks) * block,
                                 .available_bytes = static_cast<std::uint64_t>(st.f_bavail) * block});
    }
    return volumes;
}

util::Result<Volume> volume_at(const std::filesystem::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) {
        const int err = errno;
        return util::Error::from_errno(err).context(fmt::format("Failed to read the size of '{}'", path.string()));
    }
    const std::uint64_t block = st.f_frsize;
    return Volume{.mount_point = path,
                  .total_bytes = static_cast<std::uint64_t>(st.f_blocks) * block,
                  .available_bytes = static_cast<std::uint64_t>(st.f_bavail) * block};
}

util::Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    // With an error_code, canonical reports a missing path or a link loop here instead of
    // throwing.
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    if (ec) return util::Error::from_system(ec).context(fmt::format("Failed to resolve path '{}'", path.string()));
    return util::Result<std::filesystem::path>{boost::system::in_place_value, std::move(resolved)};
}

}  // namespace kestrino::platform
