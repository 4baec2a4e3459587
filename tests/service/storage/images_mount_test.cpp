/*
 * Checks how find_images_mount chooses the volume that holds the images folder: the path is
 * resolved first, then the longest mount point that contains it wins. The table cases lay made-up
 * volume lists over real folders in a temporary root, with one table for matches and one for
 * failures. The remaining cases cover a symbolic link, a folder that does not exist and a call
 * that passes no volume list.
 */
#include "service/storage/images_mount.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrino::service::storage {
namespace {

using testing::ElementsAre;

// Mount points and the expected choice are written relative to a temporary root, so that the
// folders exist and canonicalise; "/" stands for the real root.
struct MountCase {
    const char* name;
    std::vector<std::string> mounts;
    const char* images_dir;
    // Null in kNotFound, whose test does not read it.
    const char* expected;
};
// GoogleTest finds this by its name and prints the case name for a failure instead of the raw
// bytes of the struct.
void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

// A mount point must match whole path components: mnt/data is a text prefix of mnt/database but
// does not hold it. mnt//data and mnt/data/ are both 9 characters long, and the pair is listed in
// both orders so that position, not spelling, decides.
const MountCase kFound[] = {
    {"root_only", {"/"}, "mnt/data/images", "/"},
    {"names_not_text", {"/", "mnt/data"}, "mnt/database/images", "/"},
    {"longer_prefix_wins", {"mnt/data", "/", "mnt"}, "mnt/data/images", "mnt/data"},
    {"mount_at_the_folder_itself", {"mnt", "mnt/data/images", "/"}, "mnt/data/images", "mnt/data/images"},
    // Two spellings of one folder with texts of equal length: the later entry is the mount on top.
    {"equal_length_last_listed", {"mnt//data", "mnt/data/"}, "mnt/data/images", "mnt/data/"},
    {"equal_length_last_listed_swapped", {"mnt/data/", "mnt//data"}, "mnt/data/images", "mnt//data"},
};

// No list here contains "/", which would hold any folder. A mount below the images folder, such as
// its sub folder, does not hold it either.
const MountCase kNotFound[] = {
    {"only_unrelated_mounts", {"mnt/data/images/sub", "mnt/database"}, "mnt/data/images", nullptr},
    {"prefix_by_text_only", {"mnt/data"}, "mnt/database/images", nullptr},
    {"no_volumes", {}, "mnt/data/images", nullptr},
};

class FindImagesMountCase : public testing::TestWithParam<MountCase> {
protected:
    void SetUp() override {
        // The images folder has to exist, since resolving a missing path is an error of its own.
        std::filesystem::create_directories(root() / "mnt/data/images/sub");
        std::filesystem::create_directories(root() / "mnt/database/images");
    }

    const std::filesystem::path& root() const { return dir_.path(); }
    // Joined as plain text, so that a double or trailing slash reaches the volume list as the case
    // spells it.
    std::filesystem::path under_root(const std::string& p) const {
        return p == "/" ? std::filesystem::path{"/"} : std::filesystem::path{root().native() + "/" + p};
    }
    util::Result<std::filesystem::path> find() const {
        std::vector<platform::Volume> volumes;
        // Only the mount point is set, as the choice depends on nothing else.
        for (const auto& m : GetParam().mounts) volumes.push_back({.mount_point = under_root(m)});
        return find_images_mount(root() / GetParam().images_dir, volumes);
    }

    test::TempDir dir_;
};

// Two fixtures, because a TEST_P runs with every table instantiated for its fixture and each table
// here fits one test.
class FindImagesMountFound : public FindImagesMountCase {};
class FindImagesMountNotFound : public FindImagesMountCase {};

// Comparing paths with == would treat repeated separators as one and miss a changed spelling,
// hence native().
TEST_P(FindImagesMountFound, ChoosesTheLongestMountHoldingTheFolder) {
    auto found = find();
    ASSERT_TRUE(found.has_value()) << found.error().chain();
    // Compared as text: the chosen entry keeps its own spelling.
    EXPECT_EQ(found->native(), under_root(GetParam().expected).native());
}

TEST_P(FindImagesMountNotFound, IsMountNotFound) {
    auto found = find();
    ASSERT_TRUE(found.has_error());
    EXPECT_EQ(found.error(), (util::Error{"Failed to find mount point for the image filesystem", {"Mount not found"}}));
}

INSTANTIATE_TEST_SUITE_P(Storage, FindImagesMountFound, testing::ValuesIn(kFound),
                         [](const auto& i) { return std::string{i.param.name}; });
INSTANTIATE_TEST_SUITE_P(Storage, FindImagesMountNotFound, testing::ValuesIn(kNotFound),
                         [](const auto& i) { return std::string{i.param.name}; });

class FindImagesMountTest : public testing::Test {
protected:
    test::TempDir dir_;
};

// The folder is measured where its data really lies, not where a link to it sits.
TEST_F(FindImagesMountTest, FollowsLinksBeforeMatching) {
    std::filesystem::create_directories(dir_.path() / "disk/images");
    std::filesystem::create_directory(dir_.path() / "home");
    std::filesystem::create_directory_symlink(dir_.path() / "disk/images", dir_.path() / "home/images");
    // By its spelling home/images belongs to the home mount. Once the link is resolved it lies
    // under disk, so home must lose although it is listed too.
    const std::vector<platform::Volume> volumes{{.mount_point = "/"}, {.mount_point = dir_.path() / "disk"},
                                                {.mount_point = dir_.path() / "home"}};
    auto found = find_images_mount(dir_.path() / "home/images", volumes);
    ASSERT_TRUE(found.has_value()) << found.error().chain();
    EXPECT_EQ(*found, dir_.path() / "disk");
}

TEST_F(FindImagesMountTest, UnresolvableFolderIsAnErrorWithItsCause) {
    // The root would hold any path, so the error can only come from resolving the folder.
    const std::vector<platform::Volume> volumes{{.mount_point = "/"}};
    auto found = find_images_mount(dir_.path() / "missing", volumes);
    ASSERT_TRUE(found.has_error());
    EXPECT_EQ(found.error().message(), "Failed to find mount point for the image filesystem");
    // Causes run from the outer step to the system's own text.
    EXPECT_THAT(found.error().causes(),
                ElementsAre("Failed to resolve path '" + (dir_.path() / "missing").string() + "'",
                            "No such file or directory"));
}

TEST_F(FindImagesMountTest, FindsAListedMountOfTheRealSystem) {
    auto found = find_images_mount(dir_.path());
    ASSERT_TRUE(found.has_value()) << found.error().chain();
    auto volumes = platform::list_volumes();
    ASSERT_TRUE(volumes.has_value());
    // Which mount holds the temporary folder differs between machines, so the test asks only that
    // the answer is one of the listed volumes.
    EXPECT_NE(std::ranges::find(*volumes, *found, &platform::Volume::mount_point), volumes->end());
}

}  // namespace
}  // namespace kestrino::service::storage
