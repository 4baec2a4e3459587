/*
 * Checks the platform's volume and path functions: mount-point parsing runs on a fixed text, while
 * volume listing and path resolution run against the real system and a temporary directory.
 */
#include "platform/volumes.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrino::platform {
namespace {

using testing::ElementsAre;

TEST(ParseMountPoints, ReadsTheFifthFieldAndUndoesTheKernelsEscapes) {
    // Three octal digits after a backslash form one byte: \040 is 32, a space. "\9", "\04e" and a
    // trailing backslash don't fit that pattern and stay as written. The blank line yields
    // nothing, nor does the line ending at its fifth field.
    const std::string_view mountinfo =
        "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "36 27 98:0 /mnt1 /mnt/My\\040Disk rw,noatime master:1 - ext3 /dev/root rw\n"
        "37 27 0:50 / /media/tab\\011new\\012line\\134back rw - tmpfs tmpfs rw\n"
        "38 27 0:51 / /data/not\\9an\\04escape\\ rw - tmpfs tmpfs rw\n"
        "\n"
        "39 27 0:52 / truncated\n"
        "40 27 0:53 / /last rw - tmpfs tmpfs rw";  // no final line break
    EXPECT_THAT(parse_mount_points(mountinfo),
                ElementsAre("/", "/mnt/My Disk", "/media/tab\tnew\nline\\back", "/data/not\\9an\\04escape\\",
                            "/last"));
}

TEST(ListVolumes, HasTheRootWithConsistentSizes) {
    auto volumes = list_volumes();
    ASSERT_TRUE(volumes.has_value()) << volumes.error().chain();
    const auto root = std::ranges::find(*volumes, std::filesystem::path{"/"}, &Volume::mount_point);
    ASSERT_NE(root, volumes->end());
    EXPECT_GT(root->total_bytes, 0u);
    EXPECT_LE(root->available_bytes, root->total_bytes);
}

TEST(CanonicalPath, ResolvesLinksAndDots) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "a" / "b");
    std::filesystem::create_directory_symlink(dir.path() / "a", dir.path() / "link");
    // The link resolves before "..": link/./b becomes a/b, whose parent is a. The comparison below
    // needs the temporary directory's own path to be free of links.
    auto resolved = canonical_path(dir.path() / "link" / "." / "b" / "..");
    ASSERT_TRUE(resolved.has_value()) << resolved.error().chain();
    EXPECT_EQ(*resolved, dir.path() / "a");
}

TEST(CanonicalPath, MissingPathIsAnErrorNamingIt) {
    test::TempDir dir;
    auto resolved = canonical_path(dir.path() / "missing");
    ASSERT_TRUE(resolved.has_error());
    EXPECT_EQ(resolved.error().message(), "Failed to resolve path '" + (dir.path() / "missing").string() + "'");
    // The system's reason is kept as a cause, apart from the message.
    EXPECT_THAT(resolved.error().causes(), ElementsAre("No such file or directory"));
}

}  // namespace
}  // namespace kestrino::platform
