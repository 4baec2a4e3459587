#include "platform/fs.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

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

// Within an open folder no link is followed and no name taken is overwritten: a file written
// under a backup's folder cannot be steered out of it.
TEST(CallsWithinFolder, NeverFollowLinksNorTakeNamesInUse) {
    TempDir dir;
    fs::create_directory(dir / "sub");
    fs::create_directory_symlink(dir / "sub", dir / "link-to-sub");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    test::write_file(dir / "taken", "old");
    auto root = open_file(dir.path(), OpenFor::read_directory);
    ASSERT_TRUE(root);

    EXPECT_TRUE(open_directory_at(root->get(), "sub"));
    EXPECT_FALSE(open_directory_at(root->get(), "link-to-sub"));
    EXPECT_FALSE(open_directory_at(root->get(), "taken"));

    for (const char* name : {"taken", "dangling", "sub"}) {
        auto created = create_file_at(root->get(), name, 0600);
        ASSERT_TRUE(created) << name;
        EXPECT_FALSE(created->has_value()) << name;
    }
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(test::read_file(dir / "taken"), "old");

    auto fresh = create_file_at(root->get(), "fresh.tmp", 0600);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->has_value());
    ASSERT_TRUE(write_all(fresh->value().get(), "new"));
    ASSERT_TRUE(rename_at(root->get(), "fresh.tmp", "taken"));
    EXPECT_EQ(test::read_file(dir / "taken"), "new");
    ASSERT_TRUE(remove_file_at(root->get(), "taken"));
    EXPECT_FALSE(fs::exists(dir / "taken"));
    EXPECT_FALSE(remove_file_at(root->get(), "sub")) << "a folder is never removed";
}

TEST(OpenReadable, NothingForWhatCannotBeOpenedAtAll) {
    TempDir dir;
    test::write_file(dir / "file", "abc");
    fs::create_symlink(dir / "loop", dir / "loop");
    struct Case {
        const char* name;
        fs::path path;
    };
    for (const auto& c : {Case{"missing", dir / "missing"}, Case{"below a file", dir / "file" / "x"},
                          Case{"link loop", dir / "loop"}}) {
        auto opened = open_readable(c.path);
        ASSERT_TRUE(opened) << c.name;
        EXPECT_FALSE(opened->has_value()) << c.name;
    }
    auto opened = open_readable(dir / "file");
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->has_value());
    auto status = file_status(opened->value().get());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->type, FileType::regular);
    EXPECT_EQ(status->size, 3u);
    EXPECT_EQ(path_status(dir.path())->type, FileType::directory);
    EXPECT_FALSE(path_status(dir / "missing"));
}

TEST(PositionalIo, LeavesTheFilePositionWhereItIs) {
    TempDir dir;
    auto fd = open_file(dir / "data", OpenFor::write_truncate, 0600);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all(fd->get(), "abcdef"));
    ASSERT_TRUE(write_all_at(fd->get(), 1, std::as_bytes(std::span{std::string_view{"XY"}})));
    ASSERT_TRUE(write_all(fd->get(), "g"));
    ASSERT_TRUE(sync_file(fd->get()));
    EXPECT_EQ(test::read_file(dir / "data"), "aXYdefg");

    auto in = open_file(dir / "data", OpenFor::read);
    ASSERT_TRUE(in);
    std::array<std::byte, 3> buf{};
    ASSERT_EQ(read_some_at(in->get(), 4, buf).value(), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 3), "efg");
    ASSERT_EQ(read_some(in->get(), buf).value(), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 3), "aXY");
    EXPECT_EQ(read_some_at(in->get(), 7, buf).value(), 0u) << "0 at the end";
    ASSERT_TRUE(seek_to(in->get(), 6));
    ASSERT_EQ(read_some(in->get(), buf).value(), 1u);

    EXPECT_EQ(open_file(dir / "missing", OpenFor::read).error().kind(), util::ErrorKind::not_found);
}

}  // namespace
}  // namespace kestrino::platform
