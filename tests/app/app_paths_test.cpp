/*
 * Tests how the program's folders and file names are worked out, how the folders are created, and
 * how files and temporary folders are removed. The base fixture points the environment and the
 * working directory into a temporary tree, so expected paths can be built from root_.
 * Parameterized tests run the same check for several blocked folders and image formats. The
 * removal fixtures add a logger that writes into a string, where the tests look for messages or
 * for silence.
 */
#include "core/app_paths.hpp"

#include "support/bed_unavailable.hpp"
#include "support/ended_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <boost/uuid/string_generator.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrino::app {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

// A home, XDG folders, a temporary folder and a working directory of the test's own.
class AppPathsTest : public testing::Test {
protected:
    // The folders come first because current_path() needs an existing one. The old working
    // directory is kept so that TearDown() can leave the tree before root_ is destroyed.
    void SetUp() override {
        for (const char* d : {"home", "data", "cache", "tmp", "work/bin"}) fs::create_directories(root_ / d);
        env_.set("HOME", (root_ / "home").string());
        env_.set("XDG_DATA_HOME", (root_ / "data").string());
        env_.set("XDG_CACHE_HOME", (root_ / "cache").string());
        env_.set("TMPDIR", (root_ / "tmp").string());
        old_cwd_ = fs::current_path();
        fs::current_path(root_ / "work/bin");
    }
    void TearDown() override { fs::current_path(old_cwd_); }

    // Works the paths out anew on each call, so a test must change the environment before calling
    // it. An error is thrown, which fails the test with the whole error chain as its text.
    core::AppPaths paths() {
        auto p = core::app_paths_new();
        if (!p) throw std::runtime_error{p.error().chain()};
        return *p;
    }

    // The mask drops the file type and keeps the permission and special bits, so 040700 becomes
    // 0700. A failed stat() gives 0, which matches none of the modes expected here.
    static unsigned mode_of(const fs::path& dir) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }

    // Members are destroyed in reverse order, so env_ goes while root_ still exists.
    test::TempDir root_;
    test::ScopedEnv env_;
    fs::path old_cwd_;
};

TEST_F(AppPathsTest, LaysOutEveryPathBelowTheUserFolders) {
    // A launcher starts the program in any folder: the web root and the translations are found
    // beside the program's own folder (no installed share/kestrino next to this test program).
    const fs::path program_dir = KESTRINO_TEST_PROGRAM_DIR;
    // SetUp() made root_/work/bin the working directory, so paths derived from there instead of
    // from the program's folder would not match.
    const fs::path above = program_dir.parent_path();
    const fs::path data = root_ / "data/kestrino/data";
    // The process id is part of the name, so programs running at the same time get different
    // folders.
    const fs::path temp = root_ / "tmp" / ("kestrino-" + std::to_string(::getpid()));
    const core::AppPaths expected{
        .www_dir = above / "www" / "vantrel",
        .translations_dir = above / "translations_json",
        .data_dir = data,
        .images_dir = data / "images",
        .backups_dir = data / "backups",
        .models_dir = root_ / "cache/kestrino/cache/models",
        .logs_dir = data / "logs",
        .config_file = data / "config.json",
        .db_file = data / "db.sqlite3",
        .cookies_file = data / "cookies.jsonl",
        .temp_dir = temp,
        .temp_db_file = temp / "db.sqlite3",
    };
    EXPECT_EQ(paths(), expected);
    // Written without "..", as the log line of the web root shows it.
    EXPECT_EQ(paths().www_dir.string(), above.string() + "/www/vantrel");
}

// SetUp() gave all three variables usable values, so each is removed or spoiled here. HOME still
// points into root_, which makes the first two fallbacks predictable.
TEST_F(AppPathsTest, FallsBackToTheHomeFolderWithoutUsableXdgVariables) {
    env_.unset("XDG_DATA_HOME");
    env_.set("XDG_CACHE_HOME", "relative/cache");  // relative values are ignored
    env_.unset("TMPDIR");
    const auto p = paths();
    EXPECT_EQ(p.data_dir, root_ / "home/.local/share/kestrino/data");
    EXPECT_EQ(p.models_dir, root_ / "home/.cache/kestrino/cache/models");
    EXPECT_EQ(p.temp_dir.parent_path(), fs::path{"/tmp"});
}

TEST_F(AppPathsTest, CreatesTheFoldersOnceAndAgainWithoutError) {
    const auto p = paths();
    ASSERT_TRUE(core::app_paths_create_dirs(p).has_value());
    ASSERT_TRUE(core::app_paths_create_dirs(p).has_value());  // a second start finds them in place
    for (const auto& dir : {p.data_dir, p.images_dir, p.backups_dir, p.models_dir, p.temp_dir})
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_FALSE(fs::exists(p.logs_dir));  // the log writer makes it
    EXPECT_FALSE(fs::exists(p.www_dir));

    EXPECT_EQ(mode_of(p.temp_dir), 0700U);
}

// The folders hold images, the database and the session cookies: only the user may enter the
// hub's own folders, and missing parents are made the same way; existing parents keep their mode.
TEST_F(AppPathsTest, CreatesTheHubsFoldersPrivateAndLeavesExistingParentsAlone) {
    env_.set("XDG_CACHE_HOME", (root_ / "cache/missing/parent").string());
    // Set explicitly so that the last check does not depend on the umask under which SetUp() made
    // the folder.
    fs::permissions(root_ / "data", fs::perms{0755});
    const auto p = paths();
    ASSERT_TRUE(core::app_paths_create_dirs(p).has_value());
    // The list includes folders in the middle of a path, such as cache/missing, because each newly
    // made level must be private, not just the last one.
    for (const auto& dir : {root_ / "data/kestrino", p.data_dir, p.images_dir, p.backups_dir,
                            root_ / "cache/missing", root_ / "cache/missing/parent/kestrino", p.models_dir})
        EXPECT_EQ(mode_of(dir), 0700U) << dir;
    EXPECT_EQ(mode_of(root_ / "data"), 0755U);
}

// Pairs the word used in the error message with a pointer to the AppPaths member that holds the
// folder.
struct Blocked {
    const char* label;
    fs::path core::AppPaths::*dir;
};

const Blocked kBlocked[] = {
    {"data", &core::AppPaths::data_dir},     {"image", &core::AppPaths::images_dir}, {"backup", &core::AppPaths::backups_dir},
    {"model", &core::AppPaths::models_dir}, {"temp", &core::AppPaths::temp_dir},
};

class AppPathsBlocked : public AppPathsTest, public testing::WithParamInterface<Blocked> {};

// A file where a folder belongs makes its creation fail; the message names the folder.
TEST_P(AppPathsBlocked, NamesTheFolderThatCouldNotBeCreated) {
    const auto p = paths();
    // The member access binds tighter than `.*`, so the pointer is taken from the parameter first
    // and then applied to `p`.
    const fs::path& dir = p.*GetParam().dir;
    // Only the parents are made, which leaves the folder's own name free for the file. For the
    // image case that includes the data folder, so creation gets past it and fails at the images.
    fs::create_directories(dir.parent_path());
    test::write_file(dir, "in the way");

    const auto r = core::app_paths_create_dirs(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), fmt::format("Failed to create {} directory '{}'", GetParam().label, dir.string()));
    // The message names the folder, and the single cause below it carries the reason.
    EXPECT_EQ(r.error().causes().size(), 1U);
}

// The label becomes the test's name suffix. GoogleTest accepts only letters, digits and
// underscores there, and suffixes must be unique, so new labels must keep to that.
INSTANTIATE_TEST_SUITE_P(AppPaths, AppPathsBlocked, testing::ValuesIn(kBlocked),
                         [](const auto& i) { return std::string{i.param.label}; });

// The data folder is blocked, and the model and temporary folders must not appear afterwards. This
// fixes the order too: creating either of them before the data folder would fail the test.
TEST_F(AppPathsTest, StopsAtTheFirstFailure) {
    const auto p = paths();
    fs::create_directories(p.data_dir.parent_path());
    test::write_file(p.data_dir, "in the way");
    ASSERT_FALSE(core::app_paths_create_dirs(p).has_value());
    EXPECT_FALSE(fs::exists(p.models_dir));
    EXPECT_FALSE(fs::exists(p.temp_dir));
}

// Someone else could prepare the predictable name in a shared temporary folder.
TEST_F(AppPathsTest, RefusesATemporaryPathThatIsALink) {
    const auto p = paths();
    fs::create_directories(root_ / "elsewhere");
    // The link leads to a real folder, so a check that follows links would see nothing unusual.
    // The path itself has to be examined.
    fs::create_directory_symlink(root_ / "elsewhere", p.temp_dir);
    const auto r = core::app_paths_create_dirs(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr("Failed to create temp directory"));
    EXPECT_THAT(r.error().causes().front(), HasSubstr("symbolic link"));
}

TEST_F(AppPathsTest, RefusesATemporaryFolderOfAnotherUser) {
    if (::geteuid() != 0) KESTRINO_BED_UNAVAILABLE("needs root to hand a folder to another user");
    const auto p = paths();
    // Made in advance under the expected name, so that creation meets an existing folder and has
    // to look at its owner.
    fs::create_directory(p.temp_dir);
    ASSERT_EQ(::chown(p.temp_dir.c_str(), 65534, 65534), 0);
    const auto r = core::app_paths_create_dirs(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr("Failed to create temp directory"));
    EXPECT_THAT(r.error().causes().front(), HasSubstr("another user"));
}

// One image format number and the file name it must lead to.
struct ImageName {
    int format;
    const char* file;
};

// Formats 0, 1 and 2 have extensions of their own; 7 and -1 try a number above them and one below,
// and both must give "unknown" rather than an error.
const ImageName kImageNames[] = {
    {0, "0123abcd-4567-89ef-0123-456789abcdef.png"},     {1, "0123abcd-4567-89ef-0123-456789abcdef.bmp"},
    {2, "0123abcd-4567-89ef-0123-456789abcdef.jpg"},     {7, "0123abcd-4567-89ef-0123-456789abcdef.unknown"},
    {-1, "0123abcd-4567-89ef-0123-456789abcdef.unknown"},
};

class ImageFilePath : public AppPathsTest, public testing::WithParamInterface<ImageName> {};

TEST_P(ImageFilePath, NamesTheFileByLowerCaseUuidAndFormat) {
    // Parsing turns the upper-case text into plain bytes, so the lower case in the expected name
    // has to come from image_file_path().
    const auto id = boost::uuids::string_generator{}("0123ABCD-4567-89EF-0123-456789ABCDEF");
    const auto p = paths();
    EXPECT_EQ(core::image_file_path(p, id, GetParam().format), p.images_dir / GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(AppPaths, ImageFilePath, testing::ValuesIn(kImageNames));

TEST_F(AppPathsTest, ModelAndArchiveFileNames) {
    const auto id = boost::uuids::string_generator{}("0123ABCD-4567-89EF-0123-456789ABCDEF");
    const auto p = paths();
    EXPECT_EQ(core::model_file_path(p, id), p.models_dir / "0123abcd-4567-89ef-0123-456789abcdef.m3m");
    // The archive lies inside temp_dir, so removing that folder takes it away too.
    EXPECT_EQ(core::temp_archive_path(p, id), p.temp_dir / "kestrino_0123abcd-4567-89ef-0123-456789abcdef.zip");
}

class FileRemovalTest : public AppPathsTest {
protected:
    // Declared before log_, because the sink keeps a reference to this stream and must be
    // destroyed first.
    std::ostringstream lines_;
    spdlog::logger log_{"kestrino::test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_)};
};

TEST_F(FileRemovalTest, RemoveTempDirDeletesItsContents) {
    const auto p = paths();
    ASSERT_TRUE(core::app_paths_create_dirs(p).has_value());
    // A nested folder and a file make the folder non-empty, so removing it has to be recursive.
    fs::create_directories(p.temp_dir / "nested");
    test::write_file(p.temp_db_file, "db");
    core::remove_temp_dir(p, log_);
    EXPECT_FALSE(fs::exists(p.temp_dir));
    // An empty log shows that a successful removal writes no line, not even an informational one.
    EXPECT_EQ(lines_.str(), "");
}

TEST_F(FileRemovalTest, RemoveFileLoggedDeletesAFile) {
    const fs::path file = root_ / "image.png";
    test::write_file(file, "x");
    core::remove_file_logged(file, log_);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(lines_.str(), "");
}

TEST_F(FileRemovalTest, RemoveFileLoggedOnlyLogsWhatItCannotRemove) {
    const fs::path missing = root_ / "gone.png";
    const fs::path folder = root_ / "folder";
    // The folder is empty on purpose: std::filesystem::remove() would delete it, while the
    // function under test must leave it and log a failure.
    fs::create_directory(folder);
    core::remove_file_logged(missing, log_);
    core::remove_file_logged(folder, log_);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_THAT(lines_.str(),
                HasSubstr(fmt::format("Failed to remove '{}': No such file or directory", missing.string())));
    EXPECT_THAT(lines_.str(), HasSubstr(fmt::format("Failed to remove '{}': Is a directory", folder.string())));
}

class LeftoverRemovalTest : public FileRemovalTest {
protected:
    // Puts a file into the folder so that a test can tell an untouched folder from one that was
    // emptied but not removed.
    fs::path leftover(const std::string& name) const {
        const auto dir = root_ / "tmp" / name;
        fs::create_directories(dir);
        test::write_file(dir / "db.sqlite3", "copy");
        return dir;
    }
    // Follows the same pattern as temp_dir, the prefix and then a process id, so that the folder
    // looks like one left by a run with that id.
    static std::string name_of(long pid) { return "kestrino-" + std::to_string(pid); }
};

TEST_F(LeftoverRemovalTest, RemovesFoldersOfEndedRunsAndKeepsItsOwnAndThoseBeingRemoved) {
    const auto p = paths();
    ASSERT_TRUE(core::app_paths_create_dirs(p).has_value());  // this run's own, not claimed here
    // The id belongs to a process that has ended, which is what marks the folder as abandoned.
    const long ended = test::ended_process_id();
    const auto gone = leftover(name_of(ended));
    // Moved aside by a run that is still removing it (this process stands in for it).
    const auto being_removed = leftover(name_of(test::ended_process_id()) + ".stale-" + std::to_string(::getpid()));

    util::CancellationToken stop;
    core::remove_abandoned_temp_dirs(p, log_, stop);
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::is_directory(p.temp_dir));
    EXPECT_TRUE(fs::exists(being_removed / "db.sqlite3"));
    EXPECT_THAT(lines_.str(), HasSubstr("Removed temporary folder '" + gone.string() + "' of an earlier run"));
    // Must come before the second removal below: lines_ collects the output of both calls, and the
    // second one logs a failure.
    EXPECT_THAT(lines_.str(), Not(HasSubstr("Failed")));

    // The one that this run cannot move aside (the name is taken) stays, with a warning.
    const auto blocked = leftover(name_of(ended));
    // This takes the name that the move would use, made of the ended id and this process's own.
    // The folder holds a file, and a rename onto a non-empty folder fails.
    leftover(name_of(ended) + ".stale-" + std::to_string(::getpid()));
    core::remove_abandoned_temp_dirs(p, log_, stop);
    EXPECT_TRUE(fs::exists(blocked / "db.sqlite3"));
    EXPECT_THAT(lines_.str(),
                HasSubstr("Failed to remove temporary folder '" + blocked.string() + "' of an earlier run: rename of"));
}

TEST_F(LeftoverRemovalTest, RemovesNothingOnceTheHubStops) {
    const auto p = paths();
    // The same kind of folder is removed in the test above, so here only the cancelled token can
    // be what keeps it.
    const auto kept = leftover(name_of(test::ended_process_id()));
    util::CancellationToken stop;
    stop.cancel();
    core::remove_abandoned_temp_dirs(p, log_, stop);
    EXPECT_TRUE(fs::exists(kept / "db.sqlite3"));
    EXPECT_EQ(lines_.str(), "");
}

}  // namespace
}  // namespace kestrino::app
