#include "platform/fs.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace kestrino::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator{dir}, fs::directory_iterator{}));
}

TEST(ReplaceFileDurably, WritesNewFileAndKeepsModeOfReplacedOne) {
    TempDir dir;
    const auto file = dir / "settings.json";
    ASSERT_TRUE(replace_file_durably(file, "first"));
    EXPECT_EQ(test::read_file(file), "first");

    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_TRUE(replace_file_durably(file, "second"));
    EXPECT_EQ(test::read_file(file), "second");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    ASSERT_TRUE(replace_file_durably(file, "third", {.mode = 0600}));
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(entries_in(dir.path()), 1u) << "no temporary file is left behind";
}

TEST(ReplaceFileDurably, FailureLeavesOldContentAndNoTemporaryFile) {
    TempDir dir;
    const auto file = dir / "target";
    test::write_file(file, "old");
    fs::create_directory(dir / "target.d");
    // A folder cannot be replaced by a file: the rename fails after the write.
    auto replaced = replace_file_durably(dir / "target.d", "new");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().kind(), util::ErrorKind::io);
    EXPECT_EQ(test::read_file(file), "old");
    EXPECT_EQ(entries_in(dir.path()), 2u);
}

TEST(TempFile, IsRemovedUnlessCommitted) {
    TempDir dir;
    fs::path abandoned;
    {
        auto temp = TempFile::create(dir.path(), "img-");
        ASSERT_TRUE(temp);
        abandoned = temp->path();
        EXPECT_TRUE(fs::exists(abandoned));
    }
    EXPECT_FALSE(fs::exists(abandoned));

    auto temp = TempFile::create(dir.path(), "img-");
    ASSERT_TRUE(temp);
    ASSERT_TRUE(write_all(temp->fd(), "bytes"));
    auto moved = std::move(*temp);
    ASSERT_TRUE(moved.commit(dir / "final"));
    EXPECT_EQ(test::read_file(dir / "final"), "bytes");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(ReadRegularFile, ReadsFilesAndRefusesWhatCouldHangOrExhaustMemory) {
    TempDir dir;
    test::write_file(dir / "small", "abc");
    auto small = read_regular_file(dir / "small", 3);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->value_or(""), "abc");

    auto missing = read_regular_file(dir / "missing", 3);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    auto large = read_regular_file(dir / "small", 2);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().kind(), util::ErrorKind::invalid_input);

    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto fifo = read_regular_file(dir / "fifo", 1024);  // must not block on the open
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().message(), "not a regular file");

    EXPECT_FALSE(read_regular_file("/dev/zero", 1024));
}

}  // namespace
}  // namespace kestrino::platform
